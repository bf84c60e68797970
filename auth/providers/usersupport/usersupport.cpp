/*
 * Derives a local user name and a role from what an identity provider sends. A name starts as the
 * e-mail's local part, is cleaned and fitted to the length limits, and is then offered to the
 * validator and checker, with rising numbers added until one passes or the configured limit is
 * reached. Received values and group names go through one shared search of the configured role
 * lists, in which a later match replaces an earlier one, so the order of the lists decides who
 * wins. The flag returned beside a role tells a chosen role from the fallback.
 */
#include "auth/providers/usersupport/usersupport.h"

#include <re2/re2.h>

#include "auth/providers/baseprovider/baseprovider.h"
#include "util/fmt.h"
#include "util/random.h"
#include "util/text_helpers.h"

namespace halyard::auth::providers::usersupport {

namespace {

constexpr size_t kMaxUsername = 64;
constexpr size_t kMinUsername = 3;

// The 30 characters an e-mail's local part may hold that no name may.
const RE2& invalidUsernameCharsInEmail() {
  // A local static is compiled on the first call and reused afterwards, even when several threads
  // arrive at once.
  static const RE2 re(R"re([!#$%&'*+\-/=?^{|}~(),:;<>@\[\]`\\"])re");
  return re;
}

const RE2& invalidUsernameNumberFirst() {
  static const RE2 re("^[0-9].*$");
  return re;
}

using baseprovider::Settings;

authroles::AuthRole defaultRole() { return Settings()->Authorization.DefaultUserRole.AuthRole(); }

std::string joined(const std::vector<std::string>& values, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += sep;
    out += values[i];
  }
  return out;
}

// Does not stop at the first match. If the viewer list holds staff and the administrator list
// holds admins, the values staff and admins first give viewer and then administrator; in the
// reversed order the result is viewer. Texts are compared exactly, case included.
std::pair<authroles::AuthRole, bool> findUserRoleMapping(const std::vector<std::string>& values,
                                                         const zqlog::DebugLogger& debug) {
  authroles::AuthRole result = defaultRole();
  bool found = false;
  for (const Mapping& m : GetUserRoleMapping()) {
    for (const std::string& match : m.Matches) {
      if (std::find(values.begin(), values.end(), match) == values.end()) continue;
      if (!found) {
        debug.Debugf("Matched '%s' as role (%s)", match, m.Role.String());
      } else {
        debug.Debugf("Matched '%s' as new role (%s), replacing (%s)", match, m.Role.String(), result.String());
      }
      result = m.Role;
      found = true;
    }
  }
  return {result, found};
}

}  // namespace

Result<std::string> DeriveUsernameFromEmail(std::string_view email, const users::usernames::UsernameValidator& validator,
                                            users::usernames::UsernameAvailabilityChecker& checker) {
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos) return Unexpected(Errorf("not an email address: %s", std::string(email)));
  std::string local(email.substr(0, at));
  while (!local.empty() && local.front() == '"') local.erase(0, 1);
  while (!local.empty() && local.back() == '"') local.pop_back();
  // Must come before the replacement below, which would turn "+" into "_": first.last+news becomes
  // first.last and not first.last_news.
  if (size_t plus = local.rfind('+'); plus != std::string::npos) local.resize(plus);
  RE2::GlobalReplace(&local, invalidUsernameCharsInEmail(), "_");
  // Done before the length is fitted, so that the added letter counts towards the 64.
  if (RE2::FullMatch(local, invalidUsernameNumberFirst())) {
    local.insert(local.begin(), static_cast<char>('a' + util::RandInt(0, 25)));
  }
  // Fitted to the field by bytes, as the length rules count them.
  if (local.size() > kMaxUsername) local.resize(kMaxUsername);
  // Pads with blanks, which the next loop turns into "_" together with blanks from the address
  // itself: ab becomes ab_, and an empty local part becomes three underscores.
  if (local.size() < kMinUsername) local.append(kMinUsername - local.size(), ' ');
  for (char& ch : local) {
    if (ch == ' ') ch = '_';
  }
  const std::string& base = local;

  auto accepted = [&](const std::string& candidate) {
    return static_cast<bool>(users::usernames::ValidateUsername(checker, validator, candidate, true));
  };
  if (accepted(base)) return base;
  const int64_t limit = Settings()->Authorization.MaxIncrementalUsername;
  // The length kept from base, which only shrinks as numbers grow longer. A taken 64-character
  // name is cut to 63 for 1 to 9 and to 62 from 10 on; bob keeps all its letters and becomes bob1,
  // bob2.
  size_t n = base.size();
  for (int64_t counter = 1; counter <= limit; ++counter) {
    const std::string number = std::to_string(counter);
    if (n + number.size() > kMaxUsername) n = kMaxUsername - number.size();
    const std::string candidate = base.substr(0, n) + number;
    if (accepted(candidate)) return candidate;
  }
  // A limit of 0 skips the loop, so only the plain name was tried. The message shows base as
  // shortened for the last number.
  return Unexpected(
      Errorf("reached the maximum incremental username of %d for '%s'", limit, base.substr(0, n)));
}

std::vector<Mapping> GetUserRoleMapping() {
  auto cfg = Settings();
  std::vector<Mapping> out = {{authroles::AuthRoleViewer, cfg->Authorization.ViewerRoleMapping},
                              {authroles::AuthRolePublisher, cfg->Authorization.PublisherRoleMapping},
                              {authroles::AuthRoleAdministrator, cfg->Authorization.AdministratorRoleMapping}};
  // As the last match wins in findUserRoleMapping, reversing the list makes the least privileged
  // match win.
  if (cfg->Authorization.UserRoleMappingRestrictive) std::reverse(out.begin(), out.end());
  return out;
}

std::pair<authroles::AuthRole, bool> MatchUserRole(std::string_view value, const zqlog::DebugLogger& debug) {
  // Handled ahead of the loop so that an empty text is a chosen viewer role and does not fall to
  // the configured default.
  if (value.empty()) return {authroles::AuthRoleViewer, true};
  for (const authroles::AuthRole& role :
       {authroles::AuthRoleViewer, authroles::AuthRolePublisher, authroles::AuthRoleAdministrator}) {
    if (role.String() == value) return {role, true};
  }
  authroles::AuthRole fallback = defaultRole();
  debug.Debugf("Given role '%s' is not a valid role. Retains the current role or applies the default (%s) for new users",
               std::string(value), fallback.String());
  return {fallback, false};
}

std::pair<authroles::AuthRole, bool> MapUserRole(const std::vector<std::string>& values,
                                                 const zqlog::DebugLogger& debug) {
  auto found = findUserRoleMapping(values, debug);
  if (!found.second) {
    // The separator closes one quote and opens the next, so a and b are logged as 'a', 'b' within
    // the quotes of the format.
    debug.Debugf("No mapping matches the value '%s'. Retains the current role or applies the default (%s) for new users",
                 joined(values, "', '"), found.first.String());
  }
  return found;
}

std::pair<authroles::AuthRole, bool> MapUserGroupRoles(const std::vector<std::string>& groups,
                                                       const zqlog::DebugLogger& debug) {
  auto found = findUserRoleMapping(groups, debug);
  if (!found.second) {
    debug.Debugf(
        "No mapping matches the values: '%s'. Retains the current role or applies the default (%s) for new users",
        joined(groups, "', '"), found.first.String());
  }
  return found;
}

}  // namespace halyard::auth::providers::usersupport
