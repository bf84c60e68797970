/*
 * Fills in the process attributes of a Command, applies them in the forked child, and filters
 * environment lists. The Cmd helpers write through Attrs, which creates the optional attributes on
 * first use, so each leaves the fields it does not set as they were. ApplyProcAttrInChild stops at
 * the first call that fails, so earlier steps stay applied.
 */
#include "util/child_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace halyard::util {
namespace {

ProcAttr& Attrs(Command& cmd) {
  if (!cmd.sys_proc_attr) cmd.sys_proc_attr.emplace();
  return *cmd.sys_proc_attr;
}

// The names of standardEnvVarsRegex "^(USER|USERNAME|LOGNAME|HOME|TMPDIR)=".
constexpr std::array<std::string_view, 5> kStandardVars = {"USER", "USERNAME", "LOGNAME", "HOME",
                                                           "TMPDIR"};

bool IsStandardVar(std::string_view entry) {
  for (std::string_view name : kStandardVars) {
    // The length test keeps entry[name.size()] in range. "USERNAME=b" fails against USER, since an
    // 'N' follows, and matches the next name; "USER=" matches with its empty value.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

void CmdKillOnExit(Command& cmd, int deathsig) { Attrs(cmd).pdeathsig = deathsig; }

void CmdOwnProcessGroup(Command& cmd) { Attrs(cmd).new_process_group = true; }

void CmdAsUser(Command& cmd, uid_t uid, gid_t gid) { CmdAsUserWithGroups(cmd, uid, gid, {gid}); }

void SafeCmdAsUser(Command& cmd, uid_t uid, gid_t gid) {
  if (uid == getuid() && gid == getgid()) return;
  CmdAsUser(cmd, uid, gid);
}

void CmdAsUserWithGroups(Command& cmd, uid_t uid, gid_t gid, std::vector<gid_t> supplementals) {
  Attrs(cmd).credential = Credential{uid, gid, std::move(supplementals)};
}

int ApplyProcAttrInChild(const ProcAttr& attr, pid_t parent) noexcept {
  if (attr.new_process_group && setpgid(0, 0) != 0) return errno;
  if (attr.credential) {
    const Credential& c = *attr.credential;
    // The user id goes last: once setuid has given up root, setgroups and setgid would fail with
    // EPERM.
    if (setgroups(c.groups.size(), c.groups.data()) != 0) return errno;
    if (setgid(c.gid) != 0) return errno;
    if (setuid(c.uid) != 0) return errno;
  }
  if (attr.pdeathsig != 0) {
    if (prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(attr.pdeathsig), 0, 0, 0) != 0) return errno;
    // The parent may have gone between fork and prctl; nobody would signal us then.
    if (parent > 0 && getppid() != parent) kill(getpid(), attr.pdeathsig);
  }
  return 0;
}

std::vector<std::string> RemoveStandardEnvVars(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& e : env) {
    if (!IsStandardVar(e)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> RemoveHalyardEnvVars(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& e : env) {
    if (!e.starts_with("HALYARD_")) out.push_back(e);
  }
  return out;
}

}  // namespace halyard::util
