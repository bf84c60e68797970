// What a job learns besides its directories and command line: inherited and
// added variables, its per-job secret, labels, resource limits, TLS
// material, telemetry settings and configured volumes. No helper here
// touches the server's own process environment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/jogger/listening_logger.h"
#include "launcher/job.h"
#include "store/storetypes/ids.h"
#include "store/user_record.h"
#include "util/close_scope.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/io.h"
#include "versioning/version.h"

namespace halyard::apps::apikey {
class Provisioner;
}
namespace halyard::auth::jwt {
class ContentSessionTokenCreator;
}
namespace halyard::config {
class Configuration;
}
namespace halyard::store {
class Store;
class StatementRunner;
struct VolumeRecord;
}  // namespace halyard::store
namespace halyard::util::crypt {
class SessionTLSProvider;
}
namespace halyard::worker::appspec {
struct AppSpec;
}

namespace halyard::job::capabilities {

using EnvironmentValues = std::vector<launcher::EnvironmentValue>;
using CapabilitiesLogger = jogger::SimpleLogger;

// Product identity, server address, the job's ephemeral API key, content
// identity and session token; nothing in the engine edition.
class ProgrammerHelper {
 public:
  // The key's closer joins scope before the key is made, so a key is never
  // left behind.
  [[nodiscard]] Status Setup(apps::apikey::Provisioner& provisioner,
                             auth::jwt::ContentSessionTokenCreator* tokenCreator, util::CloseScope& scope,
                             int64_t contentId, const std::string& contentGUID,
                             const store::storetypes::JobKey& jobKey);
  void SetSessionTokenFile(const config::Configuration& cfg, const std::string& containerJobDir);
  // For the builders' own additions.
  void Append(std::string name, std::string value) { values_.push_back({std::move(name), std::move(value)}); }
  const EnvironmentValues& Values() const { return values_; }

 private:
  EnvironmentValues values_;
};

// The server's own environment, less its "HALYARD_" and standard variables;
// nothing inherited in a pod.
class BaseEnvironmentHelper {
 public:
  [[nodiscard]] Status Setup(bool kubernetes);
  // The same rules over a given environment, for tests and callers that
  // hold one.
  [[nodiscard]] Status SetupFrom(bool kubernetes, const std::vector<std::string>& serverEnvironment);
  const EnvironmentValues& Values() const { return values_; }

 private:
  EnvironmentValues values_;
};

// A random secret for the job, stored sealed while the job lives.
class JobSecretHelper final : public io::Closer {
 public:
  [[nodiscard]] Status Setup(std::shared_ptr<store::Store> cstore, int64_t appId,
                             const store::storetypes::JobKey& jobKey, util::CloseScope& scope);
  const store::storetypes::JobSecret& Secret() const { return secret_; }
  // Deletes the row; nothing in the engine edition.
  Status Close() override;

 private:
  std::shared_ptr<store::Store> cstore_;
  int64_t appId_ = 0;
  store::storetypes::JobKey jobKey_;
  store::storetypes::JobSecret secret_;
};

// SESSION_TLS_KEY and SESSION_TLS_CERT when the provider issues any.
class TLSCertHelper {
 public:
  [[nodiscard]] Status Setup(const util::crypt::SessionTLSProvider& provider);
  const EnvironmentValues& Values() const { return values_; }

 private:
  EnvironmentValues values_;
};

struct ContentOTelSetupInput {
  std::string AppGUID;
  bool TraceCollectionEnabled = false;
  // The container view of the job directory.
  std::string JobDir;
};

// The collector variables, or the trace-file variables, or none.
class ContentOTelHelper {
 public:
  void Setup(const config::Configuration& cfg, const ContentOTelSetupInput& input);
  const EnvironmentValues& Values() const { return values_; }

 private:
  EnvironmentValues values_;
};

struct RelIDs {
  std::string ContentGUID;
  int64_t ContentId = 0;
  int64_t BundleId = 0;
  int64_t VariantId = 0;
};

// The settings of the tracing helper Python content loads.
class PythonOTelHelper {
 public:
  void Setup(const Context& ctx, const store::storetypes::JobKey& jobKey, const RelIDs& ids);
  const EnvironmentValues& Values() const { return values_; }

 private:
  EnvironmentValues values_;
};
EnvironmentValues pythonOTelResourceAttributes(const RelIDs& ids, const store::storetypes::JobKey& jobKey);

// A runtime installation's version, where the job uses that runtime.
using OptionalVersion = std::optional<versioning::Version>;

class RuntimeLabelHelper {
 public:
  // Never fails.
  [[nodiscard]] Status Setup(const worker::appspec::AppSpec& spec, const store::UserRecord* owner,
                             const std::string& nodeName, const store::storetypes::JobKey& jobKey,
                             const std::string& jobTag, const OptionalVersion& r, const OptionalVersion& python,
                             const OptionalVersion& scrivel, const OptionalVersion& tensorflow,
                             const std::map<std::string, std::string>* extraLabels);
  const std::map<std::string, std::string>& Labels() const { return labels_; }

 private:
  std::map<std::string, std::string> labels_;
};

class BuildLabelHelper {
 public:
  [[nodiscard]] Status Setup(int64_t contentId, const std::string& contentGUID, int64_t bundleId,
                             const std::string& nodeName, const store::storetypes::JobKey& jobKey,
                             const std::string& jobTag, const OptionalVersion& r, const OptionalVersion& python,
                             const OptionalVersion& scrivel, const OptionalVersion& tensorflow);
  const std::map<std::string, std::string>& Labels() const { return labels_; }

 private:
  std::map<std::string, std::string> labels_;
};

struct AnnotationHelper {
  std::map<std::string, std::string> annotations;
};

// Set directly by builders; zero means not set.
struct ResourceConstraintHelper {
  int64_t memoryRequest = 0;
  int64_t memoryLimit = 0;
  double cpuRequest = 0;
  double cpuLimit = 0;
  int64_t gpuLimitAMD = 0;
  int64_t gpuLimitNvidia = 0;

  // One limit per set field, in a fixed order.
  std::vector<launcher::ResourceLimit> ResourceLimits() const;
};

// A volume provider: the chosen execution environment.
class VolumeProvider {
 public:
  virtual ~VolumeProvider() = default;
  virtual std::vector<store::VolumeRecord> Volumes() const = 0;
};

class VolumeHelper {
 public:
  VolumeHelper() = default;
  VolumeHelper(std::shared_ptr<const config::Configuration> cfg, std::shared_ptr<const VolumeProvider> provider)
      : cfg_(std::move(cfg)), provider_(std::move(provider)) {}
  // Off host with EarlyAccess.ExecutionEnvironmentsVolumeMounts only; the
  // first unsupported volume fails the whole list.
  [[nodiscard]] Result<std::vector<launcher::Mount>> Mounts() const;

 private:
  std::shared_ptr<const config::Configuration> cfg_;
  std::shared_ptr<const VolumeProvider> provider_;
};
[[nodiscard]] Result<launcher::Mount> toMount(const store::VolumeRecord& volume);

// The buildpack build input as JSON.
class stringer {
 public:
  virtual ~stringer() = default;
  [[nodiscard]] virtual Result<std::string> JSON() const = 0;
};

inline constexpr std::string_view kBuildConfigFileName = ".orvane-halyard-build.json";

class BuildConfigFileHelper {
 public:
  explicit BuildConfigFileHelper(std::shared_ptr<const stringer> config) : config_(std::move(config)) {}
  // Writes workingDir/.orvane-halyard-build.json with mode 0644 as a new
  // file renamed into place; a link standing there is replaced, never
  // followed.
  [[nodiscard]] Status WriteToBundle(const std::string& workingDir) const;

 private:
  std::shared_ptr<const stringer> config_;
};

// The content owner may use the execution environment; only off host with
// EarlyAccess.ExecutionEnvironmentsAccessControl, never in a system check.
class EnvironmentPermissionsHelper {
 public:
  // A refusal is logged and becomes a rebuild request.
  [[nodiscard]] Status Setup(store::StatementRunner& db, CapabilitiesLogger& logger, const std::string& environmentId,
                             const store::UserRecord* owner, bool systemCheck);
};

// Credentials of the public git services for restores and builds.
class GitCredentialsHelper {
 public:
  [[nodiscard]] Status Setup();
  const EnvironmentValues& Values() const { return values_; }

 private:
  EnvironmentValues values_;
};

// "name=value" into the builder's job variables.
EnvironmentValues Concat(std::initializer_list<const EnvironmentValues*> lists);

}  // namespace halyard::job::capabilities
