// Command-line helpers shared by sandboxed processes: the helper's mount
// flags, supervisor words and one shell text for a word list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "job/mounts/mounts.h"
#include "launcher/job.h"
#include "util/errors.h"

namespace halyard::job::common_proc {

// "-M" and "SRC:DST", with ":ro" for a read-only mount, per mount in order.
// The helper splits at ":", so a path holding ":" or a line break cannot be
// passed and is refused before anything starts.
[[nodiscard]] Result<std::vector<std::string>> MountsToSandboxArgs(const std::vector<launcher::Mount>& mounts);
// The same for a process's own mount list, in the order added.
[[nodiscard]] Result<std::vector<std::string>> MountsToSandboxArgs(const mounts::MountManager& mounts);

// The supervisor command's words (shell rules, no expansion); its first word
// must be an absolute path. An empty or blank command gives no words.
[[nodiscard]] Result<std::vector<std::string>> ParseSupervisorArguments(std::string_view supervisor);

// The words joined by blanks, each one that is not plain letters, digits,
// "-", "/", "_" and "." in single quotes.
std::string UnparseCommand(const std::vector<std::string>& args);

}  // namespace halyard::job::common_proc
