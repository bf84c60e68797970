/*
 * Turns a root process into the job's account and strips the privilege that is left. For a
 * root-owned user namespace, two processes talk in single bytes over link: the init sends U once
 * it is inside, the root process writes the maps and answers Y, and only then do the ids exist
 * that becomeAccount switches to. dropCapabilities has to follow that switch, which itself needs
 * capabilities.
 */
#include "libexec/cellwarden/identity.h"

#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "libexec/cellwarden/common.h"

namespace cellwarden {

bool enterJobUserNamespace(int link) {
  if (::unshare(CLONE_NEWUSER) != 0) {
    // Off on this host (max_user_namespaces 0, or a policy that refuses it).
    if (errno != ENOSPC && errno != EPERM && errno != EINVAL && errno != EUSERS) dieErrno("cannot create a user namespace");
    // The root process is blocked reading link; N lets it return without writing maps.
    if (::write(link, "N", 1) != 1) dieErrno("cannot reach the root process");
    return false;
  }
  if (::write(link, "U", 1) != 1) dieErrno("cannot reach the root process");
  char mapped = 0;
  if (::read(link, &mapped, 1) != 1 || mapped != 'Y') die(kExitOwn, "cannot map the account in the job's user namespace");
  return true;
}

void mapJobUserNamespace(int link, pid_t init, uid_t uid, const std::vector<gid_t>& groups) {
  char asked = 0;
  if (::read(link, &asked, 1) != 1 || asked != 'U') return;
  const std::string base = "/proc/" + std::to_string(init);
  std::string gids;
  // Groups 100 and 27 give the lines "100 100 1" and "27 27 1": id inside, id outside, length.
  for (gid_t g : groups) gids += std::to_string(g) + " " + std::to_string(g) + " 1\n";
  writeFile((base + "/uid_map").c_str(), std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  writeFile((base + "/gid_map").c_str(), gids);
  if (::write(link, "Y", 1) != 1) dieErrno("cannot answer the init");
}

void becomeAccount(uid_t uid, gid_t group, const std::vector<gid_t>& groups) {
  // Groups go before the uid, since leaving uid 0 can take away the capability that setting them
  // needs.
  if (::setgroups(groups.size(), groups.data()) != 0) dieErrno("cannot set groups");
  if (::setresgid(group, group, group) != 0) dieErrno("cannot set group");
  if (::setresuid(uid, uid, uid) != 0) dieErrno("cannot set user");
  if (::getuid() != uid || ::geteuid() != uid) die(kExitOwn, "user change did not hold");
}

void dropCapabilities() {
  // The read fails at the first number past the kernel's last capability, which ends the loop.
  // This precedes capset because dropping from the bounding set needs a capability that capset
  // clears.
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) dieErrno("cannot drop a capability");
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    dieErrno("cannot clear the ambient capabilities");
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) dieErrno("cannot drop the capabilities");
}

void noNewPrivileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) dieErrno("cannot set no-new-privileges");
}

void enterUserNamespace(uid_t uid, gid_t gid) {
  // The credential change made us undumpable, which hands our /proc files to
  // root; the maps below are written through them.
  if (::prctl(PR_SET_DUMPABLE, 1) != 0) dieErrno("cannot set dumpable");
  if (::unshare(CLONE_NEWUSER) != 0) dieErrno("cannot create a user namespace");
  writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  // Without privilege in the parent namespace, the kernel refuses gid_map until setgroups is
  // denied.
  writeFile("/proc/self/setgroups", "deny\n");
  writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

}  // namespace cellwarden
