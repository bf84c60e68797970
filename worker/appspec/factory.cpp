/*
 * Stored content records become app specs in two layers. NewRoutingAppSpecForUser copies the
 * identity, runtime and run-as data, and NewAppSpecForUser wraps that with the scheduler settings
 * from NewSchedOpts and the access and build state. AppRecordsToAppSpecs does this for a batch,
 * with user id 0 and the defaults of each record's mode. A failing run-as lookup passes up through
 * both single-record methods as an error, and only the batch method absorbs it.
 */
#include "worker/appspec/factory.h"

#include <algorithm>
#include <set>

#include "config/configuration.h"
#include "config/scheduler.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::worker::appspec {
namespace {

using apptypes::AppMode;

// The fields are set by the constructor and no method changes them, so one call leaves nothing
// behind in the factory for the next.
class appSpecFactory final : public Factory {
 public:
  appSpecFactory(std::shared_ptr<zqlog::Logger> logger, apps::runas::GetRunAsFn getRunAs,
                 std::set<std::string> prohibited, bool serviceAccountsEnabled)
      : logger_(std::move(logger)),
        getRunAs_(std::move(getRunAs)),
        prohibited_(std::move(prohibited)),
        serviceAccountsEnabled_(serviceAccountsEnabled) {}

  std::vector<AppSpec> AppRecordsToAppSpecs(const std::vector<store::AppRecord>& records) override {
    std::vector<AppSpec> specs;
    // Fetched once before the loop, so the whole batch is built from the same configuration even
    // if another one is installed meanwhile.
    auto cfg = config::Config();
    for (const store::AppRecord& record : records) {
      store::AppRecord app = record;
      config::SchedulerConfig defaults;
      // Without a configuration the record's settings are applied over a default-constructed
      // SchedulerConfig.
      if (cfg != nullptr) defaults = config::GetSchedulerDefaults(*cfg, app.AppMode);
      auto spec = NewAppSpecForUser(app, 0, defaults);
      if (!spec) {
        // One bad record must not cost the others their specs, so the result can be shorter than
        // the input and positions in the two lists need not match.
        logger_->Errorf("Unable to get application spec for %d: %s", app.Id, spec.error().Message());
        continue;
      }
      specs.push_back(std::move(*spec));
    }
    return specs;
  }

  Result<AppSpec> NewAppSpecForUser(const store::AppRecord& app, int64_t userId,
                                    const config::SchedulerConfig& defaults) override {
    config::SchedulerConfig opts = NewSchedOpts(defaults, app);
    auto routing = NewRoutingAppSpecForUser(app, userId);
    if (!routing) return Unexpected(routing.error());
    // Done after NewSchedOpts so that it overrides the minimum from both the defaults and the
    // record: a record asking for 3 processes still gets 0 here. It also has to read the flag
    // before routing is moved from below.
    if (routing->RunningAsCurrentUser) opts.MinProcesses = 0;
    AppSpec spec;
    // Replaces the routing part as a whole, so a routing field set on spec before this point would
    // be lost.
    spec.Routing() = std::move(*routing);
    spec.ShortName = app.Name;
    spec.Prefix = "/content/" + std::to_string(app.Id);
    spec.SchedOpts = opts;
    spec.AccessType = app.AccessType;
    spec.OwnerPrincipalId = app.PrincipalId;
    spec.Locked = app.Locked;
    spec.LockedMessage = app.LockedMessage;
    spec.BuildStatus = app.BuildStatus;
    // The spec has this field besides the one in its routing part; both are filled from the same
    // record column and should stay equal.
    spec.MetricsCollectionEnabled = app.MetricsCollectionEnabled;
    return spec;
  }

  Result<RoutingAppSpec> NewRoutingAppSpecForUser(const store::AppRecord& app, int64_t userId) override {
    RoutingAppSpec s;
    if (app.EnvironmentGuid.Valid) s.EnvironmentGuid = app.EnvironmentGuid.GUID.String();
    s.AppGUID = app.Guid.String();
    s.Id = app.Id;
    // Content without a bundle gets bundle id 0 instead of an error.
    s.BundleId = store::storetypes::BundleId(app.BundleId.Valid ? app.BundleId.Int64 : 0);
    s.Mode = app.AppMode;
    s.AppDir = app.AppDir().String;
    s.HasParameters = app.HasParameters;
    s.IsSite = app.ContentCategory == "site";
    s.ClusterName = app.ClusterName.String;
    s.ImageName = app.ImageName.String;
    s.IsContainer = app.IsContainer.Valid && app.IsContainer.Bool;
    s.RVersion = app.RVersion.String;
    s.PyVersion = app.PyVersion.String;
    s.ScrivelVersion = app.ScrivelVersion.String;
    s.REnvironmentManagement = app.REnvironmentManagement;
    s.PyEnvironmentManagement = app.PyEnvironmentManagement;
    // With the feature off, a name stored in the record is ignored and the spec's field keeps its
    // initial value.
    if (serviceAccountsEnabled_) s.ServiceAccountName = app.ServiceAccountName.String;
    // The only step here that can fail. On error the partly filled spec is dropped and the caller
    // gets just the error.
    auto runAs = getRunAs_(app, userId);
    if (!runAs) return Unexpected(runAs.error());
    s.ContentRunAs = runAs->ContentRunAs;
    s.EffectiveRunAs = runAs->EffectiveRunAs;
    s.RunningAsCurrentUser = runAs->IsCurrentUser;
    // A null column becomes an empty JSON object, so code that parses this text finds an object
    // with no entries.
    s.EnvironmentJson = app.EnvironmentJson.Valid ? app.EnvironmentJson.String : "{}";
    s.MetricsCollectionEnabled = app.MetricsCollectionEnabled;
    s.TraceCollectionEnabled = app.TraceCollectionEnabled;
    return s;
  }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  apps::runas::GetRunAsFn getRunAs_;
  // Kept for the job assembly, which filters with the configured list.
  std::set<std::string> prohibited_;
  bool serviceAccountsEnabled_;
};

// v unless a non-zero maximum is below it.
template <class T>
T capByNonZero(T v, T max) {
  // T{} is zero for the integer and floating types used here, and a zero maximum means no cap: (8,
  // 4) gives 4, (8, 0) gives 8 and (2, 4) gives 2.
  return (max != T{} && max < v) ? max : v;
}

}  // namespace

std::shared_ptr<Factory> NewFactory(std::shared_ptr<zqlog::Logger> logger, apps::runas::GetRunAsFn getRunAs,
                                    const std::vector<std::string>& prohibitedEnvironment,
                                    bool serviceAccountsEnabled) {
  return std::make_shared<appSpecFactory>(
      std::move(logger), std::move(getRunAs),
      std::set<std::string>(prohibitedEnvironment.begin(), prohibitedEnvironment.end()), serviceAccountsEnabled);
}

config::SchedulerConfig NewSchedOpts(const config::SchedulerConfig& defaults, const store::AppRecord& app) {
  config::SchedulerConfig o = defaults;
  // Only the record's value is capped; a null column keeps the default as it stands. With a limit
  // of 20, a record asking for 50 gets 20.
  if (app.MaxProcesses.Valid) o.MaxProcesses = std::min(app.MaxProcesses.Int64, defaults.MaxProcessesLimit);
  if (app.MinProcesses.Valid) o.MinProcesses = std::min(app.MinProcesses.Int64, defaults.MinProcessesLimit);
  // Connections, load factor and the timeouts below have no upper limit applied: the record's
  // value simply replaces the default.
  if (app.MaxConnsPerProcess.Valid) o.MaxConnsPerProcess = app.MaxConnsPerProcess.Int64;
  if (app.LoadFactor.Valid) o.LoadFactor = app.LoadFactor.Float64;
  if (app.InitTimeout.Valid) o.InitTimeout = config::Duration(halyard::Duration(app.InitTimeout.Int64));
  if (app.IdleTimeout.Valid) o.IdleTimeout = config::Duration(halyard::Duration(app.IdleTimeout.Int64));
  if (app.ConnectionTimeout.Valid)
    o.ConnectionTimeout = config::Duration(halyard::Duration(app.ConnectionTimeout.Int64));
  if (app.ReadTimeout.Valid) o.ReadTimeout = config::Duration(halyard::Duration(app.ReadTimeout.Int64));
  if (app.MemoryRequest.Valid)
    o.MemoryRequest = config::ByteSize(capByNonZero(app.MemoryRequest.Int64, defaults.MaxMemoryRequest.Get()));
  if (app.MemoryLimit.Valid)
    o.MemoryLimit = config::ByteSize(capByNonZero(app.MemoryLimit.Int64, defaults.MaxMemoryLimit.Get()));
  if (app.CPURequest.Valid) o.CPURequest = capByNonZero(app.CPURequest.Float64, defaults.MaxCPURequest);
  if (app.CPULimit.Valid) o.CPULimit = capByNonZero(app.CPULimit.Float64, defaults.MaxCPULimit);
  // Plain min on purpose differs from the memory and CPU rule: a limit of 0 turns a request for 2
  // GPUs into 0, where capByNonZero would have let it through.
  if (app.AMDGPULimit.Valid) o.AMDGPULimit = std::min(app.AMDGPULimit.Int64, defaults.MaxAMDGPULimit);
  if (app.NvidiaGPULimit.Valid) o.NvidiaGPULimit = std::min(app.NvidiaGPULimit.Int64, defaults.MaxNvidiaGPULimit);
  // Must stay last, because it replaces whatever the defaults and the record have set for these
  // four values.
  if (app.HasParameters && app.AppMode == AppMode::XdmStatic) {
    o.MaxProcesses = 1;
    o.MinProcesses = 0;
    o.MaxConnsPerProcess = 1;
    o.LoadFactor = 0.5;
  }
  return o;
}

}  // namespace halyard::worker::appspec
