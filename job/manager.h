// The job manager: starts one content or build process on this host behind
// the in-session helper as a job row, and reports a job's details and
// output files by its content id and key. Built once by the entry point.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <chrono>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/record_gen.h"
#include "job/details.h"
#include "job/jobtag/jobtag.h"
#include "job/mounts/mounts.h"
#include "job/native_job.h"
#include "launcher/job.h"
#include "store/store.h"
#include "store/storetypes/ids.h"
#include "util/errors.h"
#include "util/io_adaptors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::util::crypt {
class CA;
}

namespace halyard::job {

extern const Error ErrInvalidJobIdentifier;  // "Invalid job identifier."

class Terminator {
 public:
  virtual ~Terminator() = default;
  // SIGKILL to pid, while ppid is a process of this server and pid descends
  // from it; the outcome is not reported.
  virtual void Terminate(int64_t ppid, int64_t pid, int64_t appId, store::storetypes::VariantId variantId,
                         store::storetypes::BundleId bundleId) = 0;
};

// The argument the in-session helper's command line replaces.
inline constexpr std::string_view kSessionPlaceholder = "HALYARD_SESSION_PLACEHOLDER";

// What launches read from the configuration, with the defaults of the
// settings; tests shorten the time limits.
struct ManagerSettings {
  std::string NodeName;  // Server.NodeName
  // The helper's idle, grace, input-wait, verbose and start-time options.
  config::ApplicationConfig Applications;
  int OOMScoreAdj = 1;
  Duration PingFrequency = std::chrono::seconds(10);       // Applications.RuntimeSessionPingFrequency
  Duration IdleTimeout = std::chrono::minutes(5);          // Applications.ContentSessionUnavailableTimeout
  Duration InitTimeout = std::chrono::minutes(5);          // Applications.RuntimeSessionInitTimeout
  bool SessionTLS = false;                                  // Applications.ContentSessionTLS
  Duration PidWait = std::chrono::seconds(60);             // for the content process id
  std::string InstallRoot;                                  // empty: the installation root
  std::string SessionPayloadKey;                            // 32 bytes
};

// The settings from the configuration's Server and Applications sections
// and the session payload key.
ManagerSettings NewManagerSettings(const config::ServerConfig& server, const config::ApplicationConfig& applications,
                                   std::string sessionPayloadKey);

struct JobFiles {
  std::shared_ptr<util::ReadSeekCloser> Stdout;
  std::shared_ptr<util::ReadSeekCloser> Stderr;
  // Which file did not exist (and reads as empty), for followers that
  // open it again once the job has made it.
  bool StdoutMissing = false;
  bool StderrMissing = false;
};

class Manager : public Terminator {
 public:
  // The key must be 16 ASCII letters or digits: ErrInvalidJobIdentifier
  // otherwise, before anything is read.
  [[nodiscard]] virtual Result<JobDetails> GetAppJob(int64_t appId, std::string_view key) = 0;
  // "job.stdout" and "job.stderr" opened without following links or
  // waiting on a FIFO; a missing file is an empty stream, anything but a
  // regular file an error.
  [[nodiscard]] virtual Result<JobFiles> GetAppJobFiles(int64_t appId, std::string_view key) = 0;
  // The job's directory, for readers of the other files content leaves
  // there; ErrInvalidJobIdentifier for a key that is not one.
  [[nodiscard]] virtual Result<std::string> GetAppJobDir(int64_t appId, std::string_view key) = 0;
  virtual std::unique_ptr<mounts::MountManager> GetMounts() = 0;
  // Starts theJob (whose arguments hold kSessionPlaceholder) behind the
  // in-session helper and records it as a job row: see Job. A launch that
  // fails once the row exists finalizes the row with the error and removes
  // jobDir. Failures of the identifier hand-off kill the process but still
  // return the job, whose Wait then reports the kill.
  [[nodiscard]] virtual Result<std::shared_ptr<Job>> Launch(
      const std::string& appGUID, int64_t appId, store::storetypes::VariantId variantId,
      store::storetypes::BundleId bundleId, const store::storetypes::JobKey& jobKey,
      const store::storetypes::JobSecret& jobSecret, const std::string& jobDir, const std::string& jobDirMounted,
      const jobtag::Tag& tag, const std::optional<nlohmann::json>& attachment, const launcher::Job& theJob,
      std::shared_ptr<io::Writer> stdout, std::shared_ptr<io::Writer> stderr, const std::vector<Option>& options) = 0;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
                                    std::string jobsDir, ManagerSettings settings = {},
                                    std::shared_ptr<zqlog::Logger> logger = nullptr);

// Whether key has the form of a job key.
bool IsJobKey(std::string_view key);

}  // namespace halyard::job
