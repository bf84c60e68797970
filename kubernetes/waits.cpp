/*
 * Waits for cluster objects to reach a state and works with a job's pods: finding the service
 * address, writing stdin, following logs, sending signals and deriving an exit code.
 * WaitForCondition is the core: it puts a handler on the shared informer, reads the informer's
 * cache, then sleeps until the handler, the caller's context or the end of the informer wakes it.
 * A condition supplies the resource type, the filter and the test. The waits for pods and services
 * each pick a condition and use the object that met it.
 */
#include "kubernetes/waits.h"

#include <condition_variable>
#include <mutex>

#include "kubernetes/errors.h"
#include "kubernetes/resources.h"
#include "util/fmt.h"
#include "util/io.h"
#include "zqlog/debug_logger.h"

namespace halyard::kubernetes {

// Waiting reasons on which JobPodPhaseCondition gives up instead of waiting on.
const std::vector<std::string> UnrecoverableContainerStatus = {"ImagePullBackOff", "InvalidImageName"};
// Searched for anywhere in a condition's message, so 'persistentvolumeclaim "data" not found'
// matches.
const std::vector<std::regex> UnrecoverablePodConditions = {std::regex("persistentvolumeclaim.*not found")};
const Error InvalidWaitConditionError =
    errors::New("invalid wait condition: wait condition must specify either a resource name or label selector");

namespace {

constexpr std::string_view kServiceNameLabel = "kubernetes.io/service-name";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Walks path and returns a reference into obj, or a shared empty array when a step is missing or
// the end is no array, so callers can loop without checks. obj must outlive the result; a
// temporary would leave it dangling.
const Object& arrayAt(const Object& obj, std::initializer_list<std::string_view> path) {
  static const Object kEmpty = Object::array();
  const Object* cur = &obj;
  for (std::string_view step : path) {
    if (!cur->is_object()) return kEmpty;
    auto it = cur->find(step);
    if (it == cur->end()) return kEmpty;
    cur = &*it;
  }
  return cur->is_array() ? *cur : kEmpty;
}

class serviceExistsCondition final : public WaitCondition {
 public:
  explicit serviceExistsCondition(std::string name) { options_.ByName = std::move(name); }
  const ResourceType& Type() const override { return kServices; }
  // The name filter has already picked the service, so its mere presence meets the condition.
  Result<bool> Check(const Object&) const override { return true; }
  const WaitOptions& Options() const override { return options_; }

 private:
  WaitOptions options_;
};

// A missing conditions object or ready field counts as not ready.
bool endpointReady(const Object& ep) {
  return ep.is_object() && ep.contains("conditions") && ep["conditions"].is_object() &&
         ep["conditions"].value("ready", false) == true;
}

class endpointSliceReadyCondition final : public WaitCondition {
 public:
  explicit endpointSliceReadyCondition(const std::string& service) {
    // Slices are found by the label that names their service, as their own names are usually
    // generated.
    options_.ByLabel = LabelSelector::FromMap({{std::string(kServiceNameLabel), service}});
  }
  const ResourceType& Type() const override { return kEndpointSlices; }
  Result<bool> Check(const Object& slice) const override {
    for (const Object& ep : arrayAt(slice, {"endpoints"})) {
      if (endpointReady(ep)) return true;
    }
    return false;
  }
  const WaitOptions& Options() const override { return options_; }

 private:
  WaitOptions options_;
};

// What the handlers hand the waiting thread: the first result or error
// wins; later offers are dropped, since the waiter takes one item only.
// Handlers run under mu, so once over is set none touches the condition.
struct waitState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Object> result;
  std::optional<Error> err;
  bool over = false;
};

}  // namespace

// The name outranks the label, and options with neither watch nothing. The cache read in
// WaitForCondition tests ByLabel first, so a condition should set just one of the two.
bool WaitOptions::IsWatchedObject(const Object& obj) const {
  if (!HasMetadata(obj)) return false;
  if (!ByName.empty()) return Name(obj) == ByName;
  if (ByLabel) return ByLabel->Matches(Labels(obj));
  return false;
}

JobPodPhaseCondition::JobPodPhaseCondition(const std::string& jobName, std::vector<std::string> phases)
    : phases_(std::move(phases)) {
  options_.ByLabel = LabelSelector::FromMap({{std::string(kJobNameLabel), jobName}});
}

JobPodPhaseCondition::JobPodPhaseCondition(const std::string& jobName, const std::string& podName,
                                           std::vector<std::string> phases)
    : JobPodPhaseCondition(jobName, std::move(phases)) {
  options_.ByName = podName;
  // With the label left in place, the cache read would accept any pod of the job.
  options_.ByLabel.reset();
}

// Failures are looked for before the phase, so a pod held up by a missing volume claim or a bad
// image ends the wait with an error although its phase may still be "Pending".
Result<bool> JobPodPhaseCondition::Check(const Object& pod) const {
  for (const Object& c : arrayAt(pod, {"status", "conditions"})) {
    const std::string message = c.is_object() ? c.value("message", "") : "";
    for (const std::regex& re : UnrecoverablePodConditions) {
      if (std::regex_search(message, re)) {
        // c is an object here: other elements have an empty message, which the pattern cannot
        // match.
        return Unexpected(errors::New(Sprintf("failed while waiting for content pod: (%s) %s", c.value("reason", ""), message)));
      }
    }
  }
  for (const Object& cs : arrayAt(pod, {"status", "containerStatuses"})) {
    // Trouble in the pod's other containers does not end the wait.
    if (!cs.is_object() || cs.value("name", "") != kContentContainerName) continue;
    const std::string reason = StringAt(cs, {"state", "waiting", "reason"});
    if (!reason.empty() && contains(UnrecoverableContainerStatus, reason)) {
      return Unexpected(errors::New(Sprintf("failed while waiting for content container: (%s) %s", reason,
                                            StringAt(cs, {"state", "waiting", "message"}))));
    }
  }
  const std::string phase = StringAt(pod, {"status", "phase"});
  // Tested before the check below, so a caller asking for "Running" and "Succeeded" gets a pod
  // that has already succeeded, not an error.
  if (contains(phases_, phase)) return true;
  // A pod that finished before anyone saw it run never reaches "Running".
  if (contains(phases_, "Running") && (phase == "Succeeded" || phase == "Failed")) {
    return Unexpected(errors::New(Sprintf("pod %s ended in phase %s before it ran", Name(pod), phase)));
  }
  return false;
}

Result<Object> WaitForCondition(const halyard::Context& ctx, const Context& k8s, const WaitCondition& cond) {
  SharedInformerFactory* factory = k8s.InformerFactory();
  if (factory == nullptr) return Unexpected(errors::New("shared informer factory is not initialized"));
  const WaitOptions& opts = cond.Options();
  if (opts.ByName.empty() && !opts.ByLabel) return Unexpected(InvalidWaitConditionError);
  const ResourceType& type = cond.Type();
  Informer* informer = nullptr;
  // Types are compared by Path and Plural, not by address; one outside this list leaves informer
  // null.
  for (const ResourceType* t : {&kJobs, &kPods, &kServices, &kEndpointSlices}) {
    if (t->Path == type.Path && t->Plural == type.Plural) informer = factory->Lookup(type);
  }
  if (informer == nullptr) return Unexpected(errors::New(Sprintf("unsupported resource type: %s", type.TypeName)));

  auto state = std::make_shared<waitState>();
  // The handler holds the condition by pointer: it is removed before this
  // call returns, and a run already under way finds the wait over.
  const WaitCondition* c = &cond;
  // The state, the options and the type name are captured by value, so a run that outlasts this
  // call still has them; only the condition is borrowed.
  auto handler = [state, c, opts, typeName = std::string(type.TypeName)](EventKind kind, const Object& obj) {
    if (!opts.IsWatchedObject(obj)) return;
    // Held through Check, so cleanup cannot set over until a running check has finished.
    std::unique_lock lock(state->mu);
    if (state->over || state->result || state->err) return;
    if (kind == EventKind::kDeleted) {
      state->err = errors::New(Sprintf("the %s was deleted while waiting", typeName));
    } else if (auto met = c->Check(obj); !met) {
      state->err = met.error();
    } else if (*met) {
      state->result = obj;
    } else {
      return;
    }
    // Released first so that the woken thread can take mu at once.
    lock.unlock();
    state->cv.notify_all();
  };
  const uint64_t id = informer->AddEventHandler(handler);
  // The destructor runs on every return below, including the early ones from HY_TRY_ASSIGN.
  struct cleanup {
    Informer* informer;
    uint64_t id;
    std::shared_ptr<waitState> state;
    const Context& k8s;
    ~cleanup() {
      {
        // Locked in a scope of its own, so mu is free while the handler is removed and a run
        // blocked on it can go on and see over.
        std::lock_guard lock(state->mu);
        state->over = true;
      }
      if (auto s = informer->RemoveEventHandler(id); !s) k8s.Logger->Debugf("Failed to remove event handler: %v", s.error());
    }
  } done{informer, id, state, k8s};

  // The cache is read after the handler is in place, so no change between
  // the two is lost.
  if (opts.ByLabel) {
    // The first cached object that meets the condition wins; an error from Check on one before it
    // ends the wait.
    for (const auto& obj : informer->List(*opts.ByLabel)) {
      HY_TRY_ASSIGN(const bool met, cond.Check(*obj));
      if (met) {
        k8s.Logger->Debugf("Condition already met in cache for %s %s", type.TypeName, Name(*obj));
        return Object(*obj);
      }
    }
  } else if (auto obj = informer->Get(opts.ByName)) {
    HY_TRY_ASSIGN(const bool met, cond.Check(*obj));
    if (met) {
      k8s.Logger->Debugf("Condition already met in cache for %s %s", type.TypeName, Name(*obj));
      return Object(*obj);
    }
  } else if (cond.AbsentMeansDeleted()) {
    // Where AbsentMeansDeleted is false, a named object missing from the cache is simply waited
    // for.
    return Unexpected(errors::New(Sprintf("the %s was deleted while waiting", type.TypeName)));
  }

  // mu is taken although nothing is written: without it the wake could fall between the waiter's
  // test of its predicate and its sleep, and be lost.
  auto notify = [state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  };
  const uint64_t wake = ctx.OnDone(notify);
  // A cache that stopped following the cluster would never end the wait.
  const halyard::Context watching = informer->Lifetime();
  const uint64_t gone = watching.OnDone(notify);
  std::unique_lock lock(state->mu);
  // The predicate is tested before sleeping, so an event or a cancellation that came earlier is
  // seen at once.
  state->cv.wait(lock, [&] { return state->result || state->err || ctx.Done() || watching.Done(); });
  Result<Object> out = Object();
  // An object that met the condition counts even if ctx has ended in the meantime.
  if (state->result) {
    out = std::move(*state->result);
  } else if (state->err) {
    out = Unexpected(*state->err);
  } else if (ctx.Done()) {
    out = Unexpected(ctx.Err().value_or(ErrCanceled));
  } else {
    out = Unexpected(errors::Wrap(Sprintf("the %s watch stopped while waiting", type.TypeName), ErrCanceled));
  }
  // notify needs mu, so a callback already under way could not finish while it is held here.
  lock.unlock();
  ctx.RemoveOnDone(wake);
  watching.RemoveOnDone(gone);
  return out;
}

Result<Object> WaitForJobPodCondition(const halyard::Context& ctx, const Context& k8s, const Object& job,
                                      const std::vector<std::string>& phases) {
  const std::string jobName = Name(job);
  k8s.Logger->Debugf("Waiting for pod of job %s to reach phases: %v", jobName, phases);
  JobPodPhaseCondition cond(jobName, phases);
  HY_TRY_ASSIGN(Object pod, WaitForCondition(ctx, k8s, cond));
  k8s.Logger->Debugf("Pod %s of job %s reached phase: %s", Name(pod), jobName, StringAt(pod, {"status", "phase"}));
  return pod;
}

// Waits by pod name, so another pod of the same job cannot end the wait. The phase "Failed" is a
// result here, not an error; GetExitCode turns the returned pod into a code.
Result<Object> WaitForPodToFinish(const halyard::Context& ctx, const Context& k8s, const Object& job, const std::string& pod) {
  const std::string jobName = Name(job);
  k8s.Logger->Debugf("Waiting for pod %s of job %s to finish", pod, jobName);
  JobPodPhaseCondition cond(jobName, pod, {"Succeeded", "Failed"});
  HY_TRY_ASSIGN(Object finished, WaitForCondition(ctx, k8s, cond));
  k8s.Logger->Debugf("Pod %s of job %s reached phase: %s", pod, jobName, StringAt(finished, {"status", "phase"}));
  return finished;
}

namespace {

// Pairs the InternalIP of the endpoint's node with the service's nodePort: for targetPort 8080 and
// an entry with port 8080 and nodePort 30080, the port returned is 30080.
Result<std::pair<std::string, int>> resolveNodePortServiceAddress(const halyard::Context& ctx, const Context& k8s,
                                                                  const Object& service, int targetPort, const Object& endpoint) {
  const std::string nodeName = endpoint.is_object() ? endpoint.value("nodeName", "") : "";
  for (const Object& p : arrayAt(service, {"spec", "ports"})) {
    // A missing port reads as -1, which equals no real port. An endpoint without a nodeName skips
    // every entry and ends in the error after the loop.
    if (!p.is_object() || p.value("port", -1) != targetPort || nodeName.empty()) continue;
    auto node = k8s.Client->GetNode(ctx, nodeName);
    if (!node) return Unexpected(Errorf("failed to lookup kubernetes cluster node: %w", node.error()));
    for (const Object& a : arrayAt(*node, {"status", "addresses"})) {
      if (a.is_object() && a.value("type", "") == "InternalIP") return std::pair{a.value("address", ""), p.value("nodePort", 0)};
    }
    return Unexpected(errors::New(Sprintf("node %s has no InternalIP address", Name(*node))));
  }
  return Unexpected(errors::New("unable to resolve NodePort service address"));
}

// The slice supplies the endpoint and, for ClusterIP, the port to compare; the service supplies
// the type and, for NodePort, the port mapping.
Result<std::pair<std::string, int>> resolveServiceAddress(const halyard::Context& ctx, const Context& k8s, const Object& service,
                                                          const Object& slice, int targetPort) {
  const Object* ready = nullptr;
  for (const Object& ep : arrayAt(slice, {"endpoints"})) {
    if (endpointReady(ep)) {
      ready = &ep;
      break;
    }
  }
  if (ready == nullptr) return Unexpected(errors::New(Sprintf("no ready endpoints found for service %s", Name(service))));
  const std::string type = StringAt(service, {"spec", "type"});
  if (type == "ClusterIP") {
    // The pod is dialled directly, not the service's cluster address.
    const Object& addresses = arrayAt(*ready, {"addresses"});
    for (const Object& p : arrayAt(slice, {"ports"})) {
      // targetPort is compared with the slice's port, the one on the pod, while the NodePort case
      // compares it with the service's own port.
      if (p.is_object() && p.value("port", -1) == targetPort && !addresses.empty() && addresses[0].is_string()) {
        return std::pair{addresses[0].get<std::string>(), targetPort};
      }
    }
    return Unexpected(errors::New("unable to resolve ClusterIP service address"));
  }
  if (type == "NodePort") return resolveNodePortServiceAddress(ctx, k8s, service, targetPort, *ready);
  return Unexpected(errors::New(Sprintf("%s is not a supported service type", type)));
}

}  // namespace

// Two waits in turn under the same ctx: the service by name, then a slice with a ready endpoint.
// The address is worked out from the copies those waits returned.
Result<std::pair<std::string, int>> WaitForJobService(const halyard::Context& ctx, const Context& k8s, const std::string& jobName,
                                                      int targetPort) {
  k8s.Logger->Debugf("Waiting for job %s service to become ready", jobName);
  const std::string name = Sprintf(kServiceNamePattern, jobName);
  HY_TRY_ASSIGN(Object service, WaitForCondition(ctx, k8s, serviceExistsCondition(name)));
  HY_TRY_ASSIGN(Object slice, WaitForCondition(ctx, k8s, endpointSliceReadyCondition(name)));
  return resolveServiceAddress(ctx, k8s, service, slice, targetPort);
}

Status WriteContentPodStdin(const halyard::Context& ctx, const Context& k8s, const std::string& pod, const std::string& text) {
  k8s.Logger->Debugf("Writing stdin to pod: %s", pod);
  io::StringReader in(text);
  return k8s.Client->AttachToPod(ctx, pod, std::string(kContentContainerName), in);
}

Status TracePodLogs(const halyard::Context& ctx, const Context& k8s, const std::string& pod, launcher::JobOutputTracer& tracer) {
  k8s.Logger->Debugf("Tracing logs for pod: %s", pod);
  auto stream = k8s.Client->GetPodLogs(ctx, pod, LogOptions{std::string(kContentContainerName), true});
  if (!stream) return Unexpected(Errorf("failed to stream container logs: %w", stream.error()));
  std::unique_ptr<httpclient::Response> resp = std::move(*stream);
  char buf[32 << 10];
  for (;;) {
    // A read may bring bytes and an error together, so the bytes are traced before the error is
    // looked at; otherwise the last chunk could be lost.
    io::IOResult r = resp->Body().Read(std::span<char>(buf, sizeof buf));
    // Chunks are handed on as they come; the tracer puts lines together.
    if (r.n > 0) tracer.Trace(launcher::JobOutput{std::string(buf, r.n), "stdout"});
    if (r.err) {
      resp->Close();
      // The end of the stream is the normal end of the log; other errors are passed on.
      if (errors::Is(*r.err, io::ErrEOF)) return Ok();
      return Unexpected(Errorf("failed to trace container logs: %w", *r.err));
    }
  }
}

// Finds the pod through the job's own selector and runs kill in its content container: signal 15
// becomes "kill -15 1", aimed at process 1 there.
Status SendJobPodSignal(const halyard::Context& ctx, const Context& k8s, const Object& job, int signal) {
  const std::string jobName = Name(job);
  k8s.Logger->Debugf("Sending signal %d to pod for job: %s", signal, jobName);
  HY_TRY_ASSIGN(LabelSelector selector, LabelSelector::FromObject(job.is_object() && job.contains("spec")
                                                                       ? job["spec"].value("selector", Object::object())
                                                                       : Object::object()));
  HY_TRY_ASSIGN(Object pods, k8s.Client->ListPods(ctx, ListOptions{selector.String(), ""}));
  const Object& items = arrayAt(pods, {"items"});
  // No pod and several pods fail alike, since the signal is meant for exactly one.
  if (items.size() != 1) return Unexpected(errors::New(Sprintf("failed to find pod for job: %s", jobName)));
  const std::vector<std::string> command = {"kill", Sprintf("-%d", signal), "1"};
  return k8s.Client->ExecInPod(ctx, Name(items[0]), std::string(kContentContainerName), command).Err;
}

Status SendJobPodSignalByJobName(const halyard::Context& ctx, const Context& k8s, const std::string& jobName, int signal) {
  HY_TRY_ASSIGN(Object job, k8s.Client->GetJob(ctx, jobName));
  return SendJobPodSignal(ctx, k8s, job, signal);
}

// The flag tells whether the code is known. A wait error decides first, with 258 for cancellation
// and 256 for the rest, both above the 0 to 255 of a Linux exit status. A content container that
// ended with 137 gives {137, true}; a pod still running gives {0, false}, where the 0 carries no
// meaning.
std::pair<int, bool> GetExitCode(const std::optional<Object>& pod, const Status& waitErr) {
  if (!waitErr) {
    if (errors::Is(waitErr.error(), ErrCanceled)) return {258, true};
    return {256, true};
  }
  if (!pod) return {0, false};
  for (const Object& cs : arrayAt(*pod, {"status", "containerStatuses"})) {
    if (!cs.is_object() || cs.value("name", "") != kContentContainerName) continue;
    const Object& state = cs.contains("state") ? cs["state"] : Object();
    if (state.is_object() && state.contains("terminated") && state["terminated"].is_object()) {
      return {static_cast<int32_t>(state["terminated"].value("exitCode", 0)), true};
    }
    // The content container was found but has no terminated state, so the pod's phase decides.
    break;
  }
  const std::string phase = StringAt(*pod, {"status", "phase"});
  if (phase == "Succeeded") return {0, true};
  if (phase == "Failed") return {256, true};
  return {0, false};
}

}  // namespace halyard::kubernetes
