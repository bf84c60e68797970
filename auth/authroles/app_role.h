// A principal's role on one content item. A smaller number grants more, so
// callers compare roles by number: owner (0) > editor (1) > viewer (2) > none (3).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyard::auth::authroles {

enum class AppRole : int {
  Owner = 0,
  Editor = 1,
  Viewer = 2,
  None = 3,
};

// The number of "owner", "editor", "viewer" or "none", compared exactly;
// nullopt for any other text (the caller decides what that means).
std::optional<AppRole> AppRoleFromString(std::string_view name);

// The text of a content role; empty for a number outside 0 to 3.
std::string AppRoleAsString(AppRole role);

// The texts of every role at least as strong as role, from role itself down
// to "owner": viewer gives "viewer", "editor", "owner". Empty for a number
// outside 0 to 3.
std::vector<std::string> MinRoleInclusionList(AppRole role);

}  // namespace halyard::auth::authroles
