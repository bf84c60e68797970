// Publishing-system discovery: every configured program is run once with its
// version option at start-up. Strict: one program that does not answer with
// a version fails the whole discovery.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "util/errors.h"
#include "versioning/installation.h"
#include "zqlog/logger.h"

namespace halyard::scrivel {

class Prober {
 public:
  virtual ~Prober() = default;
  // The installation at path, or nullptr after logging why not.
  virtual versioning::InstallationPtr Probe(const std::string& path) = 0;
};

// Reads the version of the program at path.
using VersionReader =
    std::function<Result<versioning::Version>(zqlog::Logger&, commands::CommandRunner&, const std::string& path)>;

// Reads versions through runner, which must outlive the prober.
std::unique_ptr<Prober> NewProber(zqlog::Logger& logger, commands::CommandRunner& runner,
                                  VersionReader reader = nullptr);

// Runs "path -V" through runner with HOME a new empty directory owned by the
// runner's account, removed again before returning; the output is parsed as
// a version.
[[nodiscard]] Result<versioning::Version> defaultVersionForScrivel(zqlog::Logger& logger,
                                                                    commands::CommandRunner& runner,
                                                                    const std::string& path);

// The installations of the listed programs in holder order; fails "Update or
// remove the configured Scrivel installation(s)" when any probe failed. An
// empty list finds nothing and is no error.
[[nodiscard]] Result<std::vector<versioning::InstallationPtr>> Discover(Prober& prober,
                                                                        const std::vector<std::string>& executables);

}  // namespace halyard::scrivel
