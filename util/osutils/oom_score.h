// Out-of-memory score adjustment of this process and of started children.
// Failures are the file system's, unchanged (lowering one's own score needs
// privilege); callers decide whether to warn and go on.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/errors.h"

namespace halyard::util::osutils {

// The own score file and the base of per-process directories; tests point
// them elsewhere before calling the functions below.
inline std::string oomScoreAdjPath = "/proc/self/oom_score_adj";
inline std::string procBasePath = "/proc";

// Writes score as decimal text to the own score file (created with mode
// 0644 when missing, else truncated).
[[nodiscard]] Status WriteOOMScoreAdj(int score);

// The same for "<procBasePath>/<pid>/oom_score_adj".
[[nodiscard]] Status WriteProcessOOMScoreAdj(pid_t pid, int score);

// The own score, surrounding white space ignored; read and parse failures
// are returned.
[[nodiscard]] Result<int> ReadOOMScoreAdj();

}  // namespace halyard::util::osutils
