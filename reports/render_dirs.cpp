/*
 * Prepares the directories a report render works in and records where the host and the container
 * find them. The output and source helpers create a temporary directory for the variant, register
 * it with the caller's scope, then derive its host path from the same last path element. The job
 * and overrides helpers take the output directory as an argument, so it has to exist or be known
 * before they run.
 */
#include "reports/render_dirs.h"

#include "apps/runas/permissions.h"
#include "config/configuration.h"
#include "job/jobutil/jobutil.h"
#include "reports/overrides.h"
#include "util/dirtree.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::reports {
namespace {

// The permissions manager follows the current execution mode on each call.
Result<std::string> createTemporary(int64_t appId, int64_t variantId, const std::string& kind,
                                    const job::mounts::Owners& owners) {
  auto cfg = config::Config();
  return apps::runas::NewPermissionsManager(*cfg)->CreateTemporaryRenderingDirectory(appId, variantId, kind, owners);
}

}  // namespace

// Base "/data", app 12 and variant 34 give "/data/v2/12/34"; the result is relative only if the
// base is.
std::string getRelativeVariantOutputDir(int64_t appId, int64_t variantId, std::string_view base) {
  return Sprintf("%s/v2/%d/%d", base, appId, variantId);
}

Status VariantOutputDirHelper::Setup(int64_t appId, int64_t variantId, const job::mounts::Owners& owners,
                                     util::CloseScope& scope, const job::capabilities::Directories& dirs,
                                     std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc) {
  HY_TRY_ASSIGN(std::string local, createTemporary(appId, variantId, "output", owners));
  // Registered straight after creation, so the scope knows of the directory whatever fails later.
  scope.AddDirectory(local);
  // Must come before the call below, which moves local away. Only the last element of local is
  // kept, set under the host's own output directory.
  std::string host = util::JoinPath(getRelativeVariantOutputDir(appId, variantId, dirs.Host->OutputDir()),
                                    util::BasePath(local));
  LocalDirHelper::Setup(std::move(local), std::move(host), dirs.Container->OutputDir(), true, std::move(rc));
  return Ok();
}

Status VariantSourceWorkingDirHelper::Setup(const std::string& appDir, int64_t appId, int64_t variantId,
                                            const job::mounts::Owners& owners, util::CloseScope& scope,
                                            const job::capabilities::Directories& dirs,
                                            std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc) {
  HY_TRY_ASSIGN(std::string local, createTemporary(appId, variantId, "source", owners));
  scope.AddDirectory(local);
  // The render gets a copy of the content. If copying fails, localDir_ is not set.
  HY_TRY(util::CopyTree(appDir, local));
  localDir_ = local;
  WorkingDirHelper::Setup(util::JoinPath(getRelativeVariantOutputDir(appId, variantId, dirs.Host->OutputDir()),
                                         util::BasePath(local)),
                          dirs, std::move(rc));
  return Ok();
}

Status JobDirHelper::Setup(int64_t appId, const std::string& outputDir, const job::mounts::Owners& owners,
                           const job::capabilities::Directories& dirs,
                           std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc) {
  // Has to come first, since the attachment is written into the LocalDir() this sets up.
  HY_TRY(job::capabilities::JobDirHelper::Setup(appId, owners, dirs, std::move(rc)));
  const reportJobState state{outputDir};
  return job::jobutil::WriteAttachment(LocalDir(), nlohmann::json{{"output_dir", state.OutputDir}});
}

Status VariantOverridesHelper::Setup(job::jogger::SimpleLogger& logger, int64_t variantId,
                                     const std::string& outputDir, const job::mounts::Owners& owners) {
  const OverridesManager manager = VariantOverridesManager();
  const std::string id = std::to_string(variantId);
  HY_TRY_ASSIGN(const bool present, manager.Has(id));
  // A variant without overrides is a success that writes nothing, not even a log line.
  if (!present) return Ok();
  logger.Infof("Writing variant overrides to output directory");
  return manager.Export(id, outputDir, static_cast<uid_t>(owners.ProcessUser.Id),
                        static_cast<gid_t>(owners.ProcessGroup.Gid));
}

}  // namespace halyard::reports
