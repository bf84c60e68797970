#include "api/groups/v1/name_check.h"

#include "api/api_error.h"
#include "store/groups.h"

namespace halyard::api::groups::v1 {

namespace {
constexpr size_t kMaxGroupNameBytes = 4096;
}  // namespace

Status ValidateGroupName(store::StatementRunner& db, std::string_view name, bool enforceUniqueness) {
  if (name.empty()) return Unexpected(NewApiUserErrorWithCustomMessage(14, "Group name cannot be empty."));
  if (name.size() > kMaxGroupNameBytes) return Unexpected(NewApiUserError(14));
  if (!enforceUniqueness) return Ok();
  HY_TRY_ASSIGN(bool available, store::IsGroupNameAvailable(db, name));
  if (!available) return Unexpected(NewApiUserError(15));
  return Ok();
}

}  // namespace halyard::api::groups::v1
