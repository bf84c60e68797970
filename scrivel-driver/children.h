// The outside programs the driver runs: each in the working directory with
// the driver's current environment (so settings made earlier reach it), no
// standard input, and SIGKILL as its parent-death signal.
#pragma once

#include <string>
#include <vector>

#include "util/errors.h"

namespace halyard::scriveldriver {

// Where a captured child's standard error goes.
enum class ErrorOutput { kDiscard, kDriver, kCombined };

struct ChildOutput {
  Status status;  // Ok, the start failure or the util::ExitError
  std::string output;
};

// Runs program (searched in PATH when it has no "/") with args to its end,
// capturing standard output, and standard error as errors says.
ChildOutput RunOutput(const std::string& program, const std::vector<std::string>& args, ErrorOutput errors);

// Runs program with the driver's own standard output and error.
Status RunForeground(const std::string& program, const std::vector<std::string>& args);

// Go's strings.TrimSpace.
std::string TrimSpace(std::string_view text);

}  // namespace halyard::scriveldriver
