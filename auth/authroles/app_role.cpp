/*
 * Converts roles to names and back by using the role's number as an index into one table, so the
 * table's order must match the numbering of AppRole.
 */
#include "auth/authroles/app_role.h"

#include <array>

namespace halyard::auth::authroles {

namespace {

constexpr std::array<std::string_view, 4> kAppRoleNames = {"owner", "editor", "viewer", "none"};

// Guards the table lookups against numbers cast to AppRole that name no entry.
bool inRange(AppRole role) {
  const int n = static_cast<int>(role);
  return n >= 0 && n < static_cast<int>(kAppRoleNames.size());
}

}  // namespace

std::optional<AppRole> AppRoleFromString(std::string_view name) {
  for (std::size_t i = 0; i < kAppRoleNames.size(); ++i) {
    if (kAppRoleNames[i] == name) return static_cast<AppRole>(i);
  }
  return std::nullopt;
}

std::string AppRoleAsString(AppRole role) {
  if (!inRange(role)) return {};
  return std::string(kAppRoleNames[static_cast<int>(role)]);
}

std::vector<std::string> MinRoleInclusionList(AppRole role) {
  std::vector<std::string> out;
  if (!inRange(role)) return out;
  // Counts down to index 0: "viewer" (2) gives viewer, editor, owner.
  for (int n = static_cast<int>(role); n >= 0; --n) {
    out.emplace_back(kAppRoleNames[n]);
  }
  return out;
}

}  // namespace halyard::auth::authroles
