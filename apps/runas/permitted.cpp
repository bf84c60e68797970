/*
 * Decides whether one Unix account may run content, answering from the host's user and group
 * databases. IsRunAsPermitted tests the name, the passwd entry, the group list and the shared
 * group in that order, and the first refusal ends it. The small constructors above it give each
 * refusal the type that callers tell it apart by.
 */
#include "apps/runas/permitted.h"

#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <vector>

#include "util/fmt.h"

namespace halyard::apps::runas {

Error NewRunAsSystemError(std::string message) { return errors::Make<RunAsSystemError>(std::move(message)); }
Error NewRunAsUserError(std::string message) { return errors::Make<RunAsUserError>(std::move(message)); }
Error NewRunAsGroupError(std::string message) { return errors::Make<RunAsGroupError>(std::move(message)); }
Error NewRunAsInternalError(std::string message) { return errors::Make<RunAsInternalError>(std::move(message)); }

namespace {

const char kProhibited[] = "Attempted use of a prohibited Unix account.";

}  // namespace

Status IsRunAsPermitted(std::string_view defaultRunAs, std::string_view appRunAs, std::string_view sharedGroup) {
  const std::string account(appRunAs.empty() ? defaultRunAs : appRunAs);
  if (account == "root") return Unexpected(NewRunAsSystemError(kProhibited));

  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Unexpected(NewRunAsUserError(Sprintf(
        "Account %s does not reference a valid Unix account; unable to assign permissions to run content on the "
        "server.",
        account)));
  }
  if (pw.pw_uid == 0) return Unexpected(NewRunAsSystemError(kProhibited));

  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  int tries = 0;
  // getgrouplist takes the capacity in n and, when that is too small, returns -1 with the needed
  // count in n. An account in 70 groups fails at 64, gets a vector of 70 and passes on the second
  // call. A failure that asks for no more room, or a ninth one, ends in the internal error.
  while (::getgrouplist(account.c_str(), pw.pw_gid, groups.data(), &n) < 0) {
    if (++tries > 8 || n <= static_cast<int>(groups.size())) {
      return Unexpected(NewRunAsInternalError(Sprintf("Could not determine group membership for Applications.RunAs user %s: %s",
                                                      account, "group list too long")));
    }
    groups.resize(static_cast<size_t>(n));
  }
  // On success n is the count really written; without this cut, leftover zero entries would read
  // as gid 0.
  groups.resize(static_cast<size_t>(n));

  struct group gr {};
  struct group* grFound = nullptr;
  std::vector<char> gbuf(65536);
  const std::string groupName(sharedGroup);
  int rc = ::getgrnam_r(groupName.c_str(), &gr, gbuf.data(), gbuf.size(), &grFound);
  if (rc != 0 || grFound == nullptr) {
    std::string cause = rc != 0 ? std::strerror(rc) : "group: unknown group " + groupName;
    return Unexpected(NewRunAsInternalError(Sprintf(
        "Could not lookup the group configured by Applications.SharedRunAsUnixGroup %s: %s", groupName, cause)));
  }
  // The list includes pw.pw_gid, so an account whose primary group is the shared one passes as
  // well.
  for (gid_t g : groups) {
    if (g == gr.gr_gid) return Ok();
  }
  return Unexpected(NewRunAsGroupError(Sprintf(
      "Unix account %s is not a member of the group %s and therefore is ineligible to run content on the server.",
      account, groupName)));
}

}  // namespace halyard::apps::runas
