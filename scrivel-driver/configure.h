// The driver's command line: the options, their checks, and the error that
// carries an exit status up to main.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scrivel-driver/logger.h"
#include "util/errors.h"

namespace halyard::scriveldriver {

// The parsed command line, read everywhere after Configure.
struct Configuration {
  std::string ScrivelBinary;
  std::string RBinary;
  std::string RVersion;
  std::string RPackageManager;
  std::string PythonBinary;
  std::string PythonVersion;
  std::string PythonEnvironmentManager;
  bool InPlace = false;
  std::string OutputDir;
  std::vector<std::string> Filenames;
  std::string HalyardVersion;
};

// A failure that ends the process with Code; its text is "exit code: %d".
class ExitCodeError : public ErrorDetail {
 public:
  explicit ExitCodeError(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Message() const override;

 private:
  int code_;
};

Error NewExitCodeError(int code);
// The status err carries when it is (or wraps) an ExitCodeError.
const ExitCodeError* AsExitCode(const Error& err);

// Parses args (without the program name). Help gives ExitCodeError 0, a parse
// failure ExitCodeError 1 after the message and the usage text on standard
// error; the option checks give plain errors. Without -v debug is silenced.
[[nodiscard]] Result<Configuration> Configure(Logger& logger, Logger& debug, std::string_view program,
                                              const std::vector<std::string>& args);

}  // namespace halyard::scriveldriver
