// The one way to start a child process: every fork happens on one long-lived
// spawner thread, so a parent-death signal only fires when the process ends.
// The child gets exactly the descriptors it is given, an empty signal mask and
// default signal dispositions, whatever the caller's thread had.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/child_process.h"
#include "util/errors.h"

namespace halyard::util {

// The descriptors of a child. A negative standard descriptor reads from or
// writes to /dev/null; extra[i] becomes descriptor 3 + i. Nothing else is
// inherited. The caller keeps ownership of every descriptor given.
struct SpawnFiles {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::vector<int> extra;
};

// "executable file not found in $PATH"; wrapped as `exec: "name": ...`.
extern const Error ErrNotFound;

// Where file would be run from: file itself when it contains a "/", else the
// first executable regular file of that name in the colon-separated list
// path_list (an empty entry is the working directory). Fails with
// ErrNotFound, or with the stat failure of a file named with a "/".
[[nodiscard]] Result<std::string> LookPathIn(std::string_view file, std::string_view path_list);
// LookPathIn with this process's PATH.
[[nodiscard]] Result<std::string> LookPath(std::string_view file);

// The open-file soft limit every child starts with from now on, where this
// process runs with a higher one (0: this process's own): a server that
// raised its own limit leaves its children the one they would have had.
void SetChildOpenFileLimit(uint64_t soft);

// Starts cmd and returns the child's process id once the program has been
// executed. cmd.path without a "/" is searched in this process's PATH first;
// cmd.args is the whole argument vector (argv[0] included; an empty list
// gives argv[0] = cmd.path); cmd.env is the entire environment;
// cmd.sys_proc_attr is applied in the child (util/child_process.h). A failed
// exec or attribute change is "fork/exec PATH: REASON" carrying its errno
// (ErrnoOf); nothing is left running then.
[[nodiscard]] Result<pid_t> Spawn(const Command& cmd, const SpawnFiles& files);

// Waits for the child pid to end: Ok for exit status 0, otherwise an
// ExitError (util/exit_status.h) with the wait status. A failed waitpid is
// "wait PID: REASON" carrying its errno.
[[nodiscard]] Status Wait(pid_t pid);

}  // namespace halyard::util
