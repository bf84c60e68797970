// The description of a child process to start, its Linux process attributes
// (credentials, parent-death signal), and the cleaning of the environment it
// receives. Whoever forks applies the attributes with ApplyProcAttrInChild.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyard::util {

// Who the child runs as; groups are the supplementary groups, in order.
struct Credential {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct ProcAttr {
  std::optional<Credential> credential;
  // Signal sent to the child when the forking thread ends; 0 for none.
  int pdeathsig = 0;
  // The child leads a process group of its own, so that a terminal's or a
  // supervisor's signals to the server's group do not reach it.
  bool new_process_group = false;
};

// A request to start a program: path, arguments (argv[0] included),
// environment as NAME=value entries, working directory (empty: inherited).
struct Command {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  std::optional<ProcAttr> sys_proc_attr;
};

// Sets the child's parent-death signal, creating the attributes if needed.
void CmdKillOnExit(Command& cmd, int deathsig);

// The child leads a process group of its own (ProcAttr::new_process_group),
// so that its children can be ended with it.
void CmdOwnProcessGroup(Command& cmd);

// The child runs as uid and gid with gid as its only supplementary group.
void CmdAsUser(Command& cmd, uid_t uid, gid_t gid);

// As CmdAsUser, but leaves cmd unchanged when uid and gid are the server's
// own real ids, so that an unprivileged server can still start children.
void SafeCmdAsUser(Command& cmd, uid_t uid, gid_t gid);

// The child runs as uid and gid with exactly the given supplementary groups
// (gid is not added).
void CmdAsUserWithGroups(Command& cmd, uid_t uid, gid_t gid, std::vector<gid_t> supplementals);

// Applies attr in a freshly forked child: the process group, supplementary groups, group, user,
// then the parent-death signal (credential changes clear it, so it comes
// last). When parent is given and the child has already been re-parented,
// the child kills itself with the death signal, as it would have received it.
// Only async-signal-safe calls are made. Returns 0 or the errno of the
// failed call; the child should then report it and _exit.
int ApplyProcAttrInChild(const ProcAttr& attr, pid_t parent) noexcept;

// env without the USER, USERNAME, LOGNAME, HOME and TMPDIR entries;
// HOMEDIR=x is kept (the name must be followed by '='). Order is kept.
std::vector<std::string> RemoveStandardEnvVars(const std::vector<std::string>& env);

// env without the entries whose names begin with "HALYARD_" (that case
// only). Order is kept.
std::vector<std::string> RemoveHalyardEnvVars(const std::vector<std::string>& env);

}  // namespace halyard::util
