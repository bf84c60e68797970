// Model-server discovery: the one configured program is asked its version
// at start-up through the start-up command runner. Strict: a program that
// does not answer with a version fails the discovery.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "util/errors.h"
#include "versioning/installation.h"
#include "zqlog/logger.h"

namespace halyard::tensorflow {

class Prober {
 public:
  virtual ~Prober() = default;
  // The installation at path, or nullptr after logging why not.
  virtual versioning::InstallationPtr Probe(const std::string& path) = 0;
};

// Runs "<path> --version" through runner, which must outlive the prober.
std::unique_ptr<Prober> NewProber(zqlog::Logger& logger, commands::CommandRunner& runner);

// The installations of executables in holder order; any failed probe fails
// with "Update or remove the configured TensorFlow installation".
[[nodiscard]] Result<std::vector<versioning::InstallationPtr>> Discover(Prober& prober,
                                                                        const std::vector<std::string>& executables);

}  // namespace halyard::tensorflow
