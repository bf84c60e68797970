/*
 * Turns a targeting name, given directly or as a query parameter, into its enum value by an exact
 * search of one table.
 */
#include "reports/targeting/targeting.h"

#include <array>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "util/fmt.h"

namespace halyard::reports::targeting {
namespace {

// The size has to equal the number of names: a spare slot would hold an empty name with kInvalid,
// and empty text would then match it.
constexpr std::array<std::pair<std::string_view, EmailTargeting>, 6> kNames = {{
    {"none", EmailTargeting::kNone},
    {"me", EmailTargeting::kMe},
    {"collaborators", EmailTargeting::kCollaborators},
    {"collaborators_viewers", EmailTargeting::kCollaboratorsViewers},
    {"all", EmailTargeting::kAll},
    {"subscribers", EmailTargeting::kSubscribers},
}};

}  // namespace

Result<EmailTargeting> EmailTargetingFromString(std::string_view text) {
  for (const auto& [name, value] : kNames) {
    if (name == text) return value;
  }
  return Unexpected(Errorf("unsupported email targeting: %s", text));
}

Result<EmailTargeting> EmailTargetingFromContext(const Context& ctx, std::string_view name) {
  HY_TRY_ASSIGN(auto values, api::apicontext::QueryValues(ctx));
  auto it = values.find(std::string(name));
  // An empty first value counts as missing even when a later one is filled.
  if (it == values.end() || it->second.empty() || it->second.front().empty()) {
    return Unexpected(api::NewApiUserError(12));
  }
  return EmailTargetingFromString(it->second.front());
}

}  // namespace halyard::reports::targeting
