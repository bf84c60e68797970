#include "engine/manager.h"

#include <signal.h>

#include "engine/null_mounts.h"
#include "engine/raw_job.h"
#include "job/signal.h"
#include "util/nlohmann_json.h"

namespace halyard::engine {

namespace {

class engineManager final : public job::Manager {
 public:
  explicit engineManager(std::shared_ptr<zqlog::Logger> logger) : logger_(std::move(logger)) {}

  Result<job::JobDetails> GetAppJob(int64_t, std::string_view) override {
    return Unexpected(errors::New("app jobs are unsupported"));
  }
  Result<job::JobFiles> GetAppJobFiles(int64_t, std::string_view) override {
    return Unexpected(errors::New("app job files are unsupported"));
  }
  Result<std::string> GetAppJobDir(int64_t, std::string_view) override {
    return Unexpected(errors::New("app job directories are unsupported"));
  }
  std::unique_ptr<job::mounts::MountManager> GetMounts() override { return NewNullMounts(); }

  Result<std::shared_ptr<job::Job>> Launch(const std::string&, int64_t appId, store::storetypes::VariantId variantId,
                                           store::storetypes::BundleId bundleId,
                                           const store::storetypes::JobKey& jobKey,
                                           const store::storetypes::JobSecret&, const std::string&,
                                           const std::string&, const job::jobtag::Tag& tag,
                                           const std::optional<nlohmann::json>& attachment,
                                           const launcher::Job& theJob, std::shared_ptr<io::Writer> stdout,
                                           std::shared_ptr<io::Writer> stderr,
                                           const std::vector<job::Option>&) override {
    auto j = launchRawJob(jobKey, appId, variantId, bundleId, tag, attachment, theJob, std::move(stdout),
                          std::move(stderr));
    if (!j) return Unexpected(j.error());
    return std::shared_ptr<job::Job>(std::move(*j));
  }

  void Terminate(int64_t ppid, int64_t pid, int64_t appId, store::storetypes::VariantId variantId,
                 store::storetypes::BundleId bundleId) override {
    logger_
        ->WithFields({{"ppid", Value(ppid)},
                      {"pid", Value(pid)},
                      {"app_id", Value(appId)},
                      {"variant_id", Value(variantId.Int64())},
                      {"bundle_id", Value(bundleId.Int64())}})
        ->Infof("Killing job");
    (void)job::SignalPid(pid, SIGKILL);
  }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
};

}  // namespace

std::shared_ptr<job::Manager> NewEngineManager(std::shared_ptr<zqlog::Logger> logger) {
  return std::make_shared<engineManager>(std::move(logger));
}

}  // namespace halyard::engine
