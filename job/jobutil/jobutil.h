// Where a job's directory lies, job keys, the run-as user's home, the
// server's configuration directories and the masks that hide the server's
// own directories from content, and the job attachment file.
// The job directory belongs to the job's account, which can plant links in
// it: files the server opens there are opened without following links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "launcher/job.h"
#include "util/errors.h"
#include "util/fd_closer.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::job::jobutil {

// jobsDir / contentId / key.
std::string GetJobDir(std::string_view jobsDir, int64_t contentId, std::string_view key);

// Sixteen random letters and digits, a letter first.
std::string CreateJobKey();

struct UserHome {
  std::string Dir;
  bool Exists = false;
};
// The user's home directory and whether it is there. A failed lookup is
// returned; no home directory gives an empty path; a status failure other
// than a missing directory comes back with the path, as an error.
[[nodiscard]] Result<UserHome> GetUserHomeDir(std::string_view user);

// "/etc/kelbrook-halyard" and the installation's "config" directory, those
// whose status can be read, in that order.
std::vector<std::string> FindConfigDirectories();

// A read-only mount of the empty directory over each protected location:
// SQLite.Dir, Server.DataDir, the workspaces directory, then the
// configuration directories.
std::vector<launcher::Mount> GetHalyardMounts(const config::Configuration& c);

// A descriptor (the caller closes it) of name in dir, opened with flags (and mode when creating)
// without following a link in dir or at name; a link is refused with
// "refusing to open %s: it is a symbolic link".
[[nodiscard]] Result<int> OpenInJobDir(std::string_view dir, std::string_view name, int flags,
                                                 unsigned mode = 0);

// Writes attachment as JSON to dir/"attachment" (0600); none writes nothing.
[[nodiscard]] Status WriteAttachment(std::string_view jobDir, const std::optional<nlohmann::json>& attachment);
// The JSON of dir/"attachment"; a missing file is the system's error.
[[nodiscard]] Result<nlohmann::json> ReadAttachment(std::string_view jobDir);

}  // namespace halyard::job::jobutil
