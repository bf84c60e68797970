/*
 * Turns access type names into canonical values and compares those by openness. Parse alone knows
 * the aliases; IsAllowed and Allowed match canonical text exactly, so outside input has to pass
 * through Parse first.
 */
#include "auth/accesstypes/access_types.h"

#include <array>
#include <cctype>

#include "util/fmt.h"

namespace halyard::auth::accesstypes {

namespace {

// Openness rank of a canonical type, -1 for anything else.
int openness(std::string_view t) {
  if (t == ACL) return 0;
  if (t == LoggedIn) return 1;
  if (t == All) return 2;
  return -1;
}

}  // namespace

Result<std::string> Parse(std::string_view in) {
  std::string lower(in);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "acl" || lower == "list" || lower == "access-control-list") return std::string(ACL);
  if (lower == "all" || lower == "anyone" || lower == "everyone") return std::string(All);
  if (lower == "logged-in" || lower == "logged_in") return std::string(LoggedIn);
  return Unexpected(Errorf("'%s' is not a known access type", in));
}

bool IsAllowed(std::string_view most, std::string_view accessType) {
  const int m = openness(most);
  const int t = openness(accessType);
  // Both ranks must be known, since an unknown type's -1 would otherwise pass t <= m. With most
  // "logged_in" (1), "acl" (0) passes and "all" (2) does not.
  return m >= 0 && t >= 0 && t <= m;
}

std::vector<std::string> Allowed(std::string_view most) {
  // The loop only filters, so this order is the order of the result.
  static constexpr std::array<std::string_view, 3> kMostOpenFirst = {All, LoggedIn, ACL};
  std::vector<std::string> out;
  for (std::string_view t : kMostOpenFirst) {
    if (IsAllowed(most, t)) out.emplace_back(t);
  }
  return out;
}

}  // namespace halyard::auth::accesstypes
