/*
 * Flattens the JSON object an issuer sends into a map of texts, then reads single claims back
 * under the names the configuration binds to each kind. DecodeClaims builds the map and
 * GetClaimValue looks up in it. Flattening keeps an array as its compact JSON text, so the role
 * and groups readers parse that text a second time to get a list. resolveRole takes those two
 * lists and lets usersupport pick the role. Settings are fetched inside each call that needs them,
 * so a configuration published between two calls applies to the second.
 */
#include "auth/providers/oauth2/claims.h"

#include <charconv>
#include <cmath>

#include "auth/providers/baseprovider/baseprovider.h"
#include "auth/providers/groupmanagement/groupmanagement.h"
#include "auth/providers/usersupport/usersupport.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::providers::oauth2 {

std::string_view UserClaimName(UserClaim kind) {
  switch (kind) {
    case UserClaim::UniqueId: return "UniqueId";
    case UserClaim::Email: return "Email";
    case UserClaim::Username: return "Username";
    case UserClaim::FirstName: return "FirstName";
    case UserClaim::LastName: return "LastName";
    case UserClaim::Role: return "Role";
    case UserClaim::Groups: return "Groups";
    case UserClaim::PosixUsername: return "PosixUsername";
    case UserClaim::PosixUID: return "PosixUID";
  }
  return "";
}

const std::string& ClaimSetting(const config::Configuration& cfg, UserClaim kind) {
  const auto& o = cfg.OAuth2;
  switch (kind) {
    case UserClaim::UniqueId: return o.UniqueIdClaim;
    case UserClaim::Email: return o.EmailClaim;
    case UserClaim::Username: return o.UsernameClaim;
    case UserClaim::FirstName: return o.FirstNameClaim;
    case UserClaim::LastName: return o.LastNameClaim;
    case UserClaim::Role: return o.RoleClaim;
    case UserClaim::Groups: return o.GroupsClaim;
    case UserClaim::PosixUsername: return o.PosixUsernameClaim;
    case UserClaim::PosixUID: return o.PosixUIDClaim;
  }
  return o.UniqueIdClaim;
}

Result<std::string> GetClaimValue(const Claims& claims, UserClaim kind) {
  auto cfg = baseprovider::Settings();
  const std::string name = ClaimSetting(*cfg, kind);
  // An unset name is an empty success, which a caller cannot tell from a claim that is present but
  // empty. getGroupsClaimValue needs that difference and so tests the setting itself first.
  if (name.empty()) return std::string();
  auto it = claims.find(name);
  if (it == claims.end()) return Unexpected(Errorf("could not find claim '%s' to use as %s", name, UserClaimName(kind)));
  return it->second;
}

}  // namespace halyard::auth::providers::oauth2

namespace halyard::auth::providers::oauth2 {

namespace {

using json = nlohmann::json;

// Every JSON number is read as a double, so 1234567 and 1234567.0 give
// the same text.
std::string numberText(double d) {
  // The scientific form is made first just to learn the exponent. 999999 gives "9.99999e+05",
  // exponent 5, and is printed again as "999999"; 1000000 gives "1e+06", exponent 6, and is
  // returned as it stands. Fixed form is thus limited to exponents -4 to 5, whose shortest digits
  // fit the buffer.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const size_t e = s.find('e');
  // stoi takes the sign and the leading zero: "+06" is 6 and "-05" is -5.
  const int exp = std::stoi(s.substr(e + 1));
  if (d != 0 && (exp < -4 || exp >= 6)) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string claimText(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
    case json::value_t::array: return v.dump();
    // Unquoted, unlike dump(). A string claim holding the text of a JSON array therefore reads
    // later just like a real array.
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::null: return "<nil>";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return numberText(v.get<double>());
    default: return v.dump();
  }
}

// A JSON array whose elements are all strings, or none.
std::optional<std::vector<std::string>> stringArray(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which is no array and so
  // ends as nullopt on the next line.
  json v = json::parse(text, nullptr, false);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : v) {
    // One element of another type rejects the whole list, so "[1,2]" is no list; "[]" passes and
    // gives an empty one.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Result<Claims> DecodeClaims(std::string_view jsonObject) {
  json doc = json::parse(jsonObject, nullptr, false);
  // Malformed text is refused here too, since a discarded value is not an object.
  if (!doc.is_object()) return Unexpected(Errorf("cannot decode claims: %s", jsonObject));
  Claims out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out[it.key()] = claimText(it.value());
  return out;
}

Result<std::optional<std::vector<std::string>>> arrayClaimToSlice(std::string_view value) {
  json v = json::parse(value, nullptr, false);
  // Tells the JSON literal null from text that does not parse; the latter goes on to stringArray
  // and comes back as the error.
  if (v.is_null() && !v.is_discarded()) return std::optional<std::vector<std::string>>();
  auto list = stringArray(value);
  if (!list) return Unexpected(Errorf("unknown array format: %s", value));
  return list;
}

std::optional<std::vector<std::string>> getRoleClaimValue(const zqlog::DebugLogger& debug, const Claims& claims) {
  auto text = GetClaimValue(claims, UserClaim::Role);
  if (!text) {
    debug.Debugf("Could not parse OAuth2.RoleClaim value: %s", text.error().Message());
    return std::nullopt;
  }
  if (auto list = stringArray(*text)) {
    debug.Debugf("Role claim value arrived as JSON.");
    return list;
  }
  debug.Debugf("Role claim value arrived as raw string.");
  // An unset role setting and an empty claim both arrive here as one empty string. resolveRole
  // filters it out and falls back to the default role.
  return std::vector<std::string>{*text};
}

std::optional<std::vector<std::string>> getGroupsClaimValue(const zqlog::DebugLogger& debug, const Claims& claims) {
  auto cfg = baseprovider::Settings();
  const std::string separator = cfg->OAuth2.GroupsSeparator;
  debug.Debugf("OAuth2.GroupsSeparator is '%s'", separator);
  // Tested before the lookup, because an unset name would read as empty text and become an empty
  // list. The login callback skips group updates for nullopt but passes an empty list on to the
  // provisioner.
  if (cfg->OAuth2.GroupsClaim.empty()) return std::nullopt;
  auto text = GetClaimValue(claims, UserClaim::Groups);
  if (!text) {
    debug.Debugf("Groups are configured but not present: %s", text.error().Message());
    return std::nullopt;
  }
  if (text->empty()) return std::vector<std::string>{};
  // JSON goes before the separator, so the commas of ["a b","c"] do not split it when the
  // separator is a comma.
  if (auto list = stringArray(*text)) {
    debug.Debugf("Groups arrived as JSON.");
    return list;
  }
  if (!separator.empty()) {
    debug.Debugf("Groups arrived as delimited list.");
    return groupmanagement::ToGroupNameList(*text, separator);
  }
  debug.Debugf("Group arrived as raw string.");
  return std::vector<std::string>{*text};
}

// Keeps the order, which matters because resolveRole may take the front value alone.
std::vector<std::string> filterEmptyStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

std::pair<std::string, bool> resolveRole(const zqlog::DebugLogger& debug,
                                         const std::optional<std::vector<std::string>>& roleValues,
                                         const std::optional<std::vector<std::string>>& groups) {
  auto cfg = baseprovider::Settings();
  const std::vector<std::string> values = roleValues ? filterEmptyStrings(*roleValues) : std::vector<std::string>{};
  std::pair<authroles::AuthRole, bool> picked;
  // Group mapping outranks the role values: they are ignored even when present, and missing groups
  // count as an empty list.
  if (cfg->Authorization.UserRoleGroupMapping) {
    picked = usersupport::MapUserGroupRoles(groups.value_or(std::vector<std::string>{}), debug);
  } else if (!values.empty()) {
    // Without role mapping just the first non-empty value is matched, so ["publisher","viewer"]
    // gives publisher. With it, the whole list goes to the mapping.
    picked = cfg->Authorization.UserRoleMapping ? usersupport::MapUserRole(values, debug)
                                                : usersupport::MatchUserRole(values.front(), debug);
  } else {
    // The false tells the caller that no claim chose this role.
    return {cfg->Authorization.DefaultUserRole.String(), false};
  }
  return {picked.first.String(), picked.second};
}

}  // namespace halyard::auth::providers::oauth2
