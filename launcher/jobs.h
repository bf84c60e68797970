// Submitting jobs to the job launcher, reading them back, and controlling
// them: every request through the signed Client, under a background
// context, only 200 accepted; failures are launcher Errors.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "launcher/client.h"
#include "launcher/context.h"
#include "launcher/job.h"
#include "util/errors.h"

namespace halyard::job::jogger {
class SimpleLogger;
}

namespace halyard::launcher {

struct NetworkInfo {
  std::string Host;
  std::vector<std::string> IpAddresses;
  std::vector<std::string> Endpoints;
};

using JobControlOperation = std::string;
inline constexpr std::string_view OperationCancel = "Cancel";
inline constexpr std::string_view OperationStop = "Stop";
inline constexpr std::string_view OperationKill = "Kill";

struct JobControlStatus {
  std::string StatusMessage;
  bool OperationComplete = false;
};

// "job not found" and "job state conflict", in the chain of a control
// answered 404 or 409.
extern const halyard::Error JobNotFound;
extern const halyard::Error JobConflictError;

// Submits a copy of job completed with the run-as user's ids, the default
// service account and the job information (metadata or tags); returns the
// accepted job. Errors are launcher Errors ("Cannot lookup target user",
// "Post was not OK", ...) except the plain "Cannot use an empty string as a
// service account".
[[nodiscard]] Result<Job> CreateJob(job::jogger::SimpleLogger& logger, const Config& cfg, Client& client, Job job,
                                    const std::string& sharedGroup);
// The launcher's current record of the job.
[[nodiscard]] Result<Job> GetJob(const Config& cfg, Client& client, const std::string& jobId);
[[nodiscard]] Result<NetworkInfo> GetNetworkInfo(const Config& cfg, Client& client, const std::string& jobId);

// One control operation; 404 and 409 carry JobNotFound and JobConflictError.
[[nodiscard]] Result<JobControlStatus> Control(const Config& cfg, Client& client, const std::string& jobId,
                                               std::string_view operation);
// Cancel, and when that fails Stop (Kill): the status of the operation that
// succeeded, else "failed to cancel or stop launcher job: %w" ("... or kill
// ...") wrapping the second failure.
[[nodiscard]] Result<JobControlStatus> CancelOrStop(const Config& cfg, Client& client, const std::string& jobId);
[[nodiscard]] Result<JobControlStatus> CancelOrKill(const Config& cfg, Client& client, const std::string& jobId);

// Polls the job every delay until its exposed targetPort is published and an
// endpoint on that port is listed: (host, port). Ends with the deadline
// (ErrDeadlineExceeded); a fetch failure ends it at once.
[[nodiscard]] Result<std::pair<std::string, int>> WaitForKubernetesService(const Config& cfg, Client& client,
                                                                           const std::string& jobId, int targetPort,
                                                                           std::chrono::system_clock::time_point deadline,
                                                                           Duration delay);

// An endpoint "host:port", "[v6]:port" or "v6:port" split at its last ":",
// brackets dropped.
[[nodiscard]] Result<std::pair<std::string, int>> SplitEndpoint(std::string_view endpoint);

}  // namespace halyard::launcher
