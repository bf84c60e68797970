// Fills in the package lists of active bundles from the files their builds
// left behind, in batches, once per server start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/bundle_record.h"
#include "store/packages.h"
#include "store/store.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::config {
struct ApplicationConfig;
}

namespace halyard::builders {

class PackageMigrator {
 public:
  virtual ~PackageMigrator() = default;
  // Migrates one bundle and records the outcome on it.
  [[nodiscard]] virtual Status MigrateBundlePackages(store::BundleRecord bundle) = 0;
};

// pyEnvMountDir: the shared environment directory as content sees it.
std::shared_ptr<PackageMigrator> NewPackageMigrator(std::shared_ptr<store::Store> cstore, std::string pyEnvMountDir,
                                                    std::shared_ptr<zqlog::Logger> logger);

void MigratePackagesToStore(std::shared_ptr<store::Store> cstore, const std::string& pyEnvMountDir,
                            const config::ApplicationConfig& settings, std::shared_ptr<zqlog::Logger> logger);

// Rows of a freeze or lock file, sorted by name; a later line of a name wins.
[[nodiscard]] Result<std::vector<store::PackageRecord>> parsePythonPackages(std::string_view text);
// Rows of the R lock file: every paragraph after the header.
std::vector<store::PackageRecord> parseRLock(std::string_view text);

}  // namespace halyard::builders
