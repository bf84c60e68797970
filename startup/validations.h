// Start-up checks that the host can run content and tidy-ups of stored
// settings, run once by the entry point before the listeners open. Each
// returns an error; the entry point decides what is fatal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "config/configuration.h"
#include "store/store.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::startup {

// Runs a tiny program created in directory as the run-as account, so that a
// noexec mount or unreachable directory is found at start rather than at the
// first deployment. The program is removed afterwards.
[[nodiscard]] Status VerifyExecutableDir(zqlog::Logger& logger, commands::CommandRunner& runner,
                                         std::string_view setting, const std::string& directory);

// Warns about stored groups of the kind the LDAP provider does not manage.
[[nodiscard]] Status CheckHybridGroupsForLDAP(zqlog::Logger& logger, const config::Configuration& cfg,
                                              store::Store& groups);

// Switches mailing all users off on every variant, with an audit entry
// each; the number of variants changed.
[[nodiscard]] Result<int64_t> ClearEmailAllForVariants(zqlog::Logger& logger, store::Store& db);

struct ProductSupport {
  std::chrono::sys_days endOfSupport;
  bool supported = false;
};

// Support ends on the last day of the 18th month after the release month
// (the version's first two numbers), in UTC.
[[nodiscard]] Result<ProductSupport> GetProductSupport(std::string_view version,
                                                       std::chrono::system_clock::time_point now);
// Logs the end-of-support date, as a warning once it has passed.
[[nodiscard]] Status ReportProductSupport(zqlog::Logger& logger, std::string_view version,
                                          std::chrono::system_clock::time_point now);

}  // namespace halyard::startup
