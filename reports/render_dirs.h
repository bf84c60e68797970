// The directories of one render job, prepared by the report runners: a
// private working copy of the bundle, a private output directory, the job
// directory whose attachment names that output, and the variant's
// overrides exported into the output. Each render gets its own uniquely
// named directories inside the variant's output directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "job/capabilities/directories.h"
#include "job/jogger/listening_logger.h"
#include "job/mounts/mounts.h"
#include "util/close_scope.h"
#include "util/errors.h"

namespace halyard::reports {

// "<base>/v2/<appId>/<variantId>", for the host-side base of a job.
std::string getRelativeVariantOutputDir(int64_t appId, int64_t variantId, std::string_view base);

// The render job's attachment: the output directory the abandoned-report
// cleaner removes when it finds the job left over.
struct reportJobState {
  std::string OutputDir;
};

// The private output directory ("temp.output.*", 0700, the process user's),
// removed with the scope unless it has become a rendering by then.
class VariantOutputDirHelper : public job::capabilities::LocalDirHelper {
 public:
  [[nodiscard]] Status Setup(int64_t appId, int64_t variantId, const job::mounts::Owners& owners,
                             util::CloseScope& scope, const job::capabilities::Directories& dirs,
                             std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc);
};

// A private copy of the bundle ("temp.source.*"), where the render works;
// removed with the scope.
class VariantSourceWorkingDirHelper : public job::capabilities::WorkingDirHelper {
 public:
  [[nodiscard]] Status Setup(const std::string& appDir, int64_t appId, int64_t variantId,
                             const job::mounts::Owners& owners, util::CloseScope& scope,
                             const job::capabilities::Directories& dirs,
                             std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc);
  const std::string& LocalDir() const { return localDir_; }

 private:
  std::string localDir_;
};

// The job directory, with an attachment naming outputDir (the render's
// local output directory; a site's working copy).
class JobDirHelper : public job::capabilities::JobDirHelper {
 public:
  [[nodiscard]] Status Setup(int64_t appId, const std::string& outputDir, const job::mounts::Owners& owners,
                             const job::capabilities::Directories& dirs,
                             std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc);
};

// Exports the variant's overrides, when it has any, into outputDir, owned by
// the process user and group.
class VariantOverridesHelper {
 public:
  [[nodiscard]] Status Setup(job::jogger::SimpleLogger& logger, int64_t variantId, const std::string& outputDir,
                             const job::mounts::Owners& owners);
};

}  // namespace halyard::reports
