// What every /__api__/variants endpoint shares: the variant a path names
// (by id or by key, as Server.VariantURIType admits), the caller, and the
// content-rights check on the variant's item.
#pragma once

#include <memory>
#include <string>

#include "api/apicontext/apicontext.h"
#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "auth/privileges.h"
#include "store/store.h"
#include "store/variants.h"
#include "util/errors.h"

namespace halyard::api::variants {

// The services every variant endpoint is built over, read once with the
// route table.
struct VariantServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<permissions::PermissionChecker> pc;
  // "ID_ONLY", "KEY_ONLY" or "ID_AND_KEY".
  std::string variantURIType;
};

// The variant the addressing record names, by key when it holds one (none
// is API error 4), else by id (API error 4 from the store); afterwards both
// Id and Key of target name it. Store failures pass through.
[[nodiscard]] Result<store::Variant> LoadVariant(store::StatementRunner& db, apicontext::DemandsTargetIdOrKey& target);

// The caller, the addressing record and the loaded variant, in that
// order (API errors 22 or 24, 12 or 25, then 4); subclasses check rights
// with CheckRights and do their work in Handle.
class VariantEndpoint : public router::invoker::Invoker {
 public:
  explicit VariantEndpoint(VariantServices services);
  Status Setup(const Context& ctx) override;

 protected:
  // CheckAppPermissions on the variant's item with the variant itself, so
  // a non-public variant of another owner is refused (as 19, which the
  // route answers as 4).
  [[nodiscard]] Status CheckRights(auth::AuthPrivilege override, auth::authroles::AppRole minRole,
                                   ApiErrorCode code) const;

  VariantServices services_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetIdOrKey target_;
  store::Variant variant_;
};

// An answer that is the error.
ApiResult Failed(Error err);
// 200 with the variant's record.
ApiResult VariantAnswer(const store::Variant& variant);

}  // namespace halyard::api::variants
