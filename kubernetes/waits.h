// Driving a content Job's pod once it exists: waits on the shared watch
// caches (pod phases, the Service and its ready endpoint), the one standard
// input attachment, the log followed into the job's output, signals to the
// content process and the exit code of the finished pod.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kubernetes/context.h"
#include "kubernetes/objects.h"
#include "kubernetes/selector.h"
#include "launcher/wait.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::kubernetes {

// Waiting reasons of the content container that end a pod wait at once.
extern const std::vector<std::string> UnrecoverableContainerStatus;
// Patterns of pod-condition messages that end a pod wait at once.
extern const std::vector<std::regex> UnrecoverablePodConditions;
// "invalid wait condition: wait condition must specify either a resource
// name or label selector".
extern const Error InvalidWaitConditionError;

// Which objects a wait watches: by exact name, else by label selector.
struct WaitOptions {
  std::string ByName;
  std::optional<LabelSelector> ByLabel;

  bool IsWatchedObject(const Object& obj) const;
};

class WaitCondition {
 public:
  virtual ~WaitCondition() = default;
  virtual const ResourceType& Type() const = 0;
  // Met or not; an error ends the wait with it.
  [[nodiscard]] virtual Result<bool> Check(const Object& obj) const = 0;
  virtual const WaitOptions& Options() const = 0;
  // For waits by name on an object known to exist: its absence from the
  // cache means it was deleted before the wait began.
  virtual bool AbsentMeansDeleted() const { return false; }
};

// The pod of a Job (by its job-name label) reaching one of phases.
class JobPodPhaseCondition final : public WaitCondition {
 public:
  JobPodPhaseCondition(const std::string& jobName, std::vector<std::string> phases);
  // The one pod named podName, which must still exist.
  JobPodPhaseCondition(const std::string& jobName, const std::string& podName, std::vector<std::string> phases);
  bool AbsentMeansDeleted() const override { return !options_.ByName.empty(); }
  const ResourceType& Type() const override { return kPods; }
  // Fails at once on an unrecoverable condition or container state, and
  // when waiting for "Running" alone on a pod that finished unseen ("pod %s
  // ended in phase %s before it ran").
  Result<bool> Check(const Object& pod) const override;
  const WaitOptions& Options() const override { return options_; }

 private:
  WaitOptions options_;
  std::vector<std::string> phases_;
};

// The first watched object that meets cond, as a private copy; cancellation
// and deadlines give the context's error. "shared informer factory is not
// initialized" before Run; "the %T was deleted while waiting".
[[nodiscard]] Result<Object> WaitForCondition(const halyard::Context& ctx, const Context& k8s, const WaitCondition& cond);

// The named pod of job once it has finished ("Succeeded" or "Failed"); a pod
// already gone gives "the %T was deleted while waiting" at once.
[[nodiscard]] Result<Object> WaitForPodToFinish(const halyard::Context& ctx, const Context& k8s, const Object& job,
                                                const std::string& pod);

// The Job's pod once it is in one of phases.
[[nodiscard]] Result<Object> WaitForJobPodCondition(const halyard::Context& ctx, const Context& k8s, const Object& job,
                                                    const std::vector<std::string>& phases);

// Where to dial the Job's Service once it has a ready endpoint: the pod's
// address and targetPort for ClusterIP, a node's InternalIP and the node
// port for NodePort.
[[nodiscard]] Result<std::pair<std::string, int>> WaitForJobService(const halyard::Context& ctx, const Context& k8s,
                                                                    const std::string& jobName, int targetPort);

// Sends text to the content container's standard input, which then ends.
[[nodiscard]] Status WriteContentPodStdin(const halyard::Context& ctx, const Context& k8s, const std::string& pod,
                                          const std::string& text);

// Copies the content container's log, as "stdout", into tracer until the
// log ends or ctx does.
[[nodiscard]] Status TracePodLogs(const halyard::Context& ctx, const Context& k8s, const std::string& pod,
                                  launcher::JobOutputTracer& tracer);

// Runs "kill -N 1" in the content container of the Job's one pod; "failed
// to find pod for job: %s" without exactly one pod.
[[nodiscard]] Status SendJobPodSignal(const halyard::Context& ctx, const Context& k8s, const Object& job, int signal);
// The same for a Job read by name; a missing Job gives the API's not found.
[[nodiscard]] Status SendJobPodSignalByJobName(const halyard::Context& ctx, const Context& k8s, const std::string& jobName,
                                               int signal);

// The exit code of a finished pod and whether there is one: 258 for a
// cancelled wait, 256 for another failed wait or a failed pod without a
// terminated state, the content container's own code, 0 for success.
std::pair<int, bool> GetExitCode(const std::optional<Object>& pod, const Status& waitErr);

}  // namespace halyard::kubernetes
