// The frame the database tools share (migrate, hlxadmin, usagereport):
// status mapping, usage output, the root check, configuration loading, the
// proof that the server is stopped and the confirmation question.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/fd_closer.h"
#include "zqlog/logger.h"

namespace halyard::migrate {

// "use when commands have already produced on-exit output": status 2.
extern const Error ErrSilent;
// A usage asked for with -h: status 0.
extern const Error ErrHelpShown;

// Help and no error: 0; ErrSilent: 2; any other error: "Error: %s" through
// the logger and 1.
int ExitStatus(zqlog::Logger& lgr, const Status& s);

// To standard error, as usage texts go.
void PrintUsageError(std::string_view text);
// To standard output.
void Print(std::string_view text);

// "Current user is not root" unless the user id is 0.
[[nodiscard]] Status EnforceRoot();

// The texts a tool's configuration failures read with.
struct ConfigTexts {
  std::string missingDefault =
      "The %s configuration file does not exist. Specify a different location with the '-config=<file>' argument.";
  std::string defaults = "Unable to initialize the default configuration: %w";
  std::string load = "Unable to load the configuration: %w";
  std::string apply = "Unable to apply the configuration: %w";
};

// Loads and resolves the server's configuration files (the default file
// when neither -config nor KELBROOK_HALYARD_CONFIG names one) and
// installs the result process-wide with lgr as its logger. The tasks of
// resolution are not run.
[[nodiscard]] Status InitializeConfiguration(std::shared_ptr<zqlog::Logger> lgr, const std::string& configFile,
                                             const ConfigTexts& texts = {});
[[nodiscard]] inline Status InitializeConfiguration(zqlog::Logger& lgr, const std::string& configFile) {
  return InitializeConfiguration(std::shared_ptr<zqlog::Logger>(&lgr, [](zqlog::Logger*) {}), configFile);
}

// The server's two listen addresses, bound for as long as this lives.
struct Listeners {
  std::unique_ptr<util::FdCloser> http;
  std::unique_ptr<util::FdCloser> https;
};

// Binds HTTP.Listen and HTTPS.Listen, logging checking before and success
// after; a busy address fails with listenFailure (of the address and the
// cause).
[[nodiscard]] Result<Listeners> CheckServerDown(
    zqlog::Logger& lgr, std::string_view checking = "Checking that Halyard isn't running...",
    std::string_view listenFailure = "Please stop Halyard if it is running: Cannot listen on %s: %w");

// Asks question on standard output and reads the answer from standard
// input: whether it is yes.
[[nodiscard]] Result<bool> Confirm(std::string_view question);

}  // namespace halyard::migrate
