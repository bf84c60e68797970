// The two runners that start jobs on this host as children of the server:
// the native runner through the sandbox helper, the unmounted runner as the
// job's own account without a sandbox.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "job/runners/runner.h"
#include "job/sandbox/profile.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::job::runners {

// How long a start waits for the content process id before it kills what
// it started; tests shorten it.
extern Duration contentPidLimit;

std::shared_ptr<ProcessRunner> NewNativeRunner(std::shared_ptr<store::Store> store,
                                               std::shared_ptr<util::crypt::CA> ca,
                                               std::shared_ptr<auth::passcache::PassGetter> passGetter,
                                               std::shared_ptr<zqlog::DebugLogger> debugLogger);
std::shared_ptr<ProcessRunner> NewUnmountedRunner(std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<util::crypt::CA> ca,
                                                  std::shared_ptr<zqlog::DebugLogger> debugLogger);

// The sandbox helper's command line for job (helper, -U, -G, -W, --userns,
// -M per mount, -P, "--", program, arguments) and its profile. Errors:
// "mount source is not a host mount"; a mount path the helper cannot take;
// the 403 log-in-again error when the authenticated PAM session has no
// cached password.
[[nodiscard]] Result<std::pair<std::vector<std::string>, sandbox::SandboxProfile>> buildCellwardenCommand(
    const config::Configuration& cfg, auth::passcache::PassGetter* passGetter, const std::string& sharedGroup,
    const launcher::Job& job);

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The account's ids and all its groups, from the system's user database.
[[nodiscard]] Result<UserIds> getUserIdAndGroups(const std::string& user);

}  // namespace halyard::job::runners
