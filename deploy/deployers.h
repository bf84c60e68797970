// How each content mode is built and brought into service after a
// deployment: one deployer per mode, held as a table. A row without a
// deployer is a mode this build cannot deploy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builders/builders.h"
#include "job/jogger/jogger.h"
#include "manifest/manifest.h"
#include "store/app_record.h"
#include "store/bundle_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "worker/apptypes/app_mode.h"
#include "zqlog/logger.h"

namespace halyard::deploy {

class Deployer {
 public:
  virtual ~Deployer() = default;
  // Writes the build results into bundle.
  [[nodiscard]] virtual Status Build(const builders::JobLog& jobLog, const builders::BuildMetadata& meta,
                                     const manifest::Manifest& manifest, store::BundleRecord& bundle) = 0;
  [[nodiscard]] virtual Status Launch(const builders::JobLog& jobLog, int64_t userId, const store::AppRecord& content,
                                      const store::BundleRecord& bundle, bool activate) = 0;
};

class Deployers {
 public:
  virtual ~Deployers() = default;
  virtual std::shared_ptr<Deployer> Get(worker::apptypes::AppMode mode) const = 0;
};

// The deployer kinds of the mode table.
enum class DeployerKind {
  Brisca,
  BriscaDocument,
  RenderedContent,
  Static,
  PipewrightAPI,
  TensorFlow,
  PythonAPI,
  PythonApp,
  Proxied,
};

struct DeployerRow {
  worker::apptypes::AppMode mode;
  DeployerKind kind;
};
// The 19 modes; mode 0 has no row.
const std::vector<DeployerRow>& DeployerRows();

// Static sites: no environment, every file touched and the build marked
// complete.
std::shared_ptr<Deployer> NewStaticDeployer(std::shared_ptr<store::Store> db);

// The table with the deployers this build has; logs "Not built yet:
// deployer for %s content" for every other mode.
std::shared_ptr<Deployers> NewDeployers(std::shared_ptr<store::Store> db, zqlog::Logger& logger);

}  // namespace halyard::deploy
