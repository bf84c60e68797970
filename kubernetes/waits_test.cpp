/*
 * Exercises the wait, signal, input, log and exit code helpers in three settings: JSON objects
 * handed straight to the functions, a fake cluster whose objects the tests write themselves, and
 * one started with --kubelet that runs the commands of created Jobs. The fixture builds a client
 * without starting its caches, so a test chooses what exists before Run. Blocking waits run in
 * std::async while the test body changes the cluster under them.
 */
#include "kubernetes/waits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kubernetes/errors.h"
#include "kubernetes/resources.h"
#include "kubernetes/testing/fake_cluster.h"
#include "logger/debug/regions.h"
#include "util/fmt.h"
#include "util/testing/fs.h"
#include "zqlog/debug_logger.h"

namespace halyard::kubernetes {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// The job-name label ties the pod to its Job, and the status fields are what a condition judges.
// It carries no name: a test sets one itself or passes it to the cluster's Put.
json pod(const std::string& job, const std::string& phase, json containerStatuses = json::array(), json conditions = json::array()) {
  return json{{"metadata", {{"labels", {{"batch.kubernetes.io/job-name", job}}}}},
              {"spec", {{"nodeName", "node-a"}}},
              {"status", {{"phase", phase}, {"containerStatuses", containerStatuses}, {"conditions", conditions}}}};
}
json waiting(const std::string& container, const std::string& reason) {
  return json{{"name", container}, {"state", {{"waiting", {{"reason", reason}, {"message", "Back-off pulling image"}}}}}};
}

// Check has three outcomes: met, not yet met, or an error that ends the wait. Container and reason
// both count: ImagePullBackOff on halyard-content is an error, on sidecar it is merely not met,
// and so is ContainerCreating on halyard-content.
TEST(KubernetesWaits, PodPhaseConditionEndsEarlyOnlyForTheContentContainer) {
  struct Case {
    std::string name;
    std::vector<std::string> phases;
    json pod;
    bool met;
    std::string err;
  } cases[] = {
      {"running", {"Running"}, pod("j", "Running"), true, ""},
      {"pending", {"Running"}, pod("j", "Pending"), false, ""},
      {"finished", {"Succeeded", "Failed"}, pod("j", "Failed"), true, ""},
      {"content pull back-off", {"Running"}, pod("j", "Pending", {waiting("halyard-content", "ImagePullBackOff")}), false,
       "failed while waiting for content container: (ImagePullBackOff) Back-off pulling image"},
      {"side container back-off", {"Running"}, pod("j", "Pending", {waiting("sidecar", "ImagePullBackOff")}), false, ""},
      {"other waiting reason", {"Running"}, pod("j", "Pending", {waiting("halyard-content", "ContainerCreating")}), false, ""},
      {"missing claim", {"Running"},
       pod("j", "Pending", json::array(),
           {{{"reason", "Unschedulable"}, {"message", "persistentvolumeclaim \"data\" not found"}}}),
       false, "failed while waiting for content pod: (Unschedulable) persistentvolumeclaim \"data\" not found"},
      {"ended unseen", {"Running"}, pod("j", "Succeeded"), false, "pod p ended in phase Succeeded before it ran"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.pod["metadata"]["name"] = "p";
    auto r = JobPodPhaseCondition("j", c.phases).Check(c.pod);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.met);
    }
  }
}

TEST(KubernetesWaits, ExitCodeTable) {
  // Cancelled up front to obtain the context's real error. The first case wraps it with %w, so
  // GetExitCode must find the cancellation through the wrapping to give 258 and not 256.
  auto [cancelled, cancel] = WithCancel(halyard::Context::Background());
  cancel();
  const json terminated137 = json{{"name", "halyard-content"}, {"state", {{"terminated", {{"exitCode", 137}}}}}};
  // The 9 belongs to an earlier run of the container, under lastState, while state says running.
  // It must not be taken for the pod's code, so this Failed pod gives 256.
  const json lastOnly = json{{"name", "halyard-content"},
                             {"state", {{"running", json::object()}}},
                             {"lastState", {{"terminated", {{"exitCode", 9}}}}}};
  // present tells a real 0 from no code at all: a succeeded pod gives {0, true}, a running one {0,
  // false}. Reading code alone would take a running pod for a success.
  struct Case {
    std::string name;
    std::optional<json> pod;
    Status err;
    int code;
    bool present;
  } cases[] = {
      {"cancelled", std::nullopt, Unexpected(Errorf("wait: %w", *cancelled.Err())), 258, true},
      {"failed wait", pod("j", "Running"), Unexpected(ErrDeadlineExceeded), 256, true},
      {"killed for memory", pod("j", "Failed", {terminated137}), Ok(), 137, true},
      {"succeeded", pod("j", "Succeeded"), Ok(), 0, true},
      {"failed without state", pod("j", "Failed", {lastOnly}), Ok(), 256, true},
      {"still running", pod("j", "Running"), Ok(), 0, false},
      {"no pod", std::nullopt, Ok(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetExitCode(c.pod, c.err), std::make_pair(c.code, c.present));
  }
}

// SetUp leaves the caches unstarted, because one test needs a wait before Run and another stores a
// pod first so that it arrives with the initial list. Each test therefore starts them itself.
class KubernetesWaitsCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = NewContext(zqlog::NewDebugLogger(logger::debug::Kubernetes), fake_.WriteKubeconfig(), "ns1", "",
                        std::chrono::minutes(3), "");
    ASSERT_TRUE(k);
    k8s_ = *k;
  }
  void run() { ASSERT_TRUE(k8s_->Run(halyard::Context::Background())); }
  Object job(const std::string& name) { return json{{"metadata", {{"name", name}}}}; }
  // A pod waited for by name was first seen in the cache, as the server's
  // waits learn the names; absent, it counts as deleted.
  void putSeen(const std::string& name, Object p) {
    fake_.Put("pods", "ns1", name, std::move(p));
    for (int i = 0; i < 400 && !k8s_->InformerFactory()->Lookup(kPods)->Get(name); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(k8s_->InformerFactory()->Lookup(kPods)->Get(name)) << name << " never reached the cache";
  }

  // Members are built in this order and destroyed in reverse: fake_ needs dir_ for its directory,
  // and k8s_ gives up its context before the fake cluster goes.
  util::testing::TempDir dir_;
  testing::FakeCluster fake_{dir_ / "fake"};
  std::shared_ptr<Context> k8s_;
};

TEST_F(KubernetesWaitsCluster, RefusesWaitsItCannotServe) {
  auto early = WaitForJobPodCondition(halyard::Context::Background(), *k8s_, job("j"), {"Running"});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "shared informer factory is not initialized");
  run();
  struct nodeCondition final : WaitCondition {
    WaitOptions o{"n", std::nullopt};
    const ResourceType& Type() const override { return kNodes; }
    Result<bool> Check(const Object&) const override { return true; }
    const WaitOptions& Options() const override { return o; }
  } nodes;
  EXPECT_EQ(WaitForCondition(halyard::Context::Background(), *k8s_, nodes).error().Message(),
            "unsupported resource type: *v1.Node");
  // The resource type is still the unsupported one, yet the error is now about the options, so a
  // wait has to check its options before its type.
  nodes.o.ByName.clear();
  EXPECT_TRUE(errors::Is(WaitForCondition(halyard::Context::Background(), *k8s_, nodes).error(), InvalidWaitConditionError));
}

TEST_F(KubernetesWaitsCluster, PodWaitsReadTheCacheThenFollowChanges) {
  fake_.Put("pods", "ns1", "ready-pod", pod("ready", "Running"));
  run();
  // The informer's own watch starts after its list, maybe after Run returns.
  for (int i = 0; i < 200 && fake_.Requests("watch pods") == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Counted only after the informer's own watch has been seen. Taken earlier, that late watch
  // would make the comparison below fail although the waits opened none.
  const int watches = fake_.Requests("watch pods");
  ASSERT_GT(watches, 0);
  auto ready = WaitForJobPodCondition(halyard::Context::Background(), *k8s_, job("ready"), {"Running"});
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(Name(*ready), "ready-pod");
  // A private copy: changing it leaves the cache alone.
  (*ready)["status"]["phase"] = "Changed";
  EXPECT_EQ(StringAt(*k8s_->InformerFactory()->Lookup(kPods)->Get("ready-pod"), {"status", "phase"}), "Running");

  fake_.Put("pods", "ns1", "later-pod", pod("later", "Pending"));
  auto waiter = std::async(std::launch::async, [&] {
    return WaitForJobPodCondition(halyard::Context::Background(), *k8s_, job("later"), {"Succeeded", "Failed"});
  });
  // Lets the waiter find the Pending pod and settle, so that the next writes reach it as changes.
  // Running is not among its phases and must not end it; Failed does, and the terminated state
  // then yields code 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fake_.Put("pods", "ns1", "later-pod", pod("later", "Running"));
  fake_.Put("pods", "ns1", "later-pod",
            pod("later", "Failed", {{{"name", "halyard-content"}, {"state", {{"terminated", {{"exitCode", 3}}}}}}}));
  auto done = waiter.get();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(GetExitCode(*done, Ok()), std::make_pair(3, true));
  EXPECT_EQ(fake_.Requests("watch pods"), watches);  // no watch of its own
  // A pod that ran and is gone before the wait for its end began ends it.
  EXPECT_EQ(WaitForPodToFinish(halyard::Context::Background(), *k8s_, job("later"), "removed-pod").error().Message(),
            "the *v1.Pod was deleted while waiting");
  auto byName = WaitForPodToFinish(halyard::Context::Background(), *k8s_, job("later"), "later-pod");
  ASSERT_TRUE(byName);
  EXPECT_EQ(Name(*byName), "later-pod");

  // A cancelled wait and one past its deadline must return different errors, as they map to 258
  // and 256. The Job named never has no pod, so nothing else can end these two waits.
  auto [ctx, cancel] = WithCancel(halyard::Context::Background());
  auto cancelled = std::async(std::launch::async, [&, c = ctx] {
    return WaitForJobPodCondition(c, *k8s_, job("never"), {"Running"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(GetExitCode(std::nullopt, Unexpected(r.error())).first, 258);
  auto [short_, stop] = WithTimeout(halyard::Context::Background(), std::chrono::milliseconds(100));
  auto late = WaitForJobPodCondition(short_, *k8s_, job("never"), {"Running"});
  stop();
  ASSERT_FALSE(late);
  EXPECT_EQ(GetExitCode(std::nullopt, Unexpected(late.error())).first, 256);
}

TEST_F(KubernetesWaitsCluster, CachesOutliveTheStartUpContextAndAStopEndsTheWaitsOnThem) {
  auto [startup, endStartup] = WithCancel(halyard::Context::Background());
  auto [lifetime, endLifetime] = WithCancel(halyard::Context::Background());
  // The first context covers only the start-up and the second the life of the caches. stopping-pod
  // is first written after endStartup, so its arrival already shows that the watch goes on.
  ASSERT_TRUE(k8s_->Run(startup, lifetime));
  // The server's own context ends first; its jobs' waits still hear the
  // cluster while they are stopped.
  endStartup();
  putSeen("stopping-pod", pod("stopping", "Running"));
  auto ends = std::async(std::launch::async, [&] {
    return WaitForPodToFinish(halyard::Context::Background(), *k8s_, job("stopping"), "stopping-pod");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fake_.Put("pods", "ns1", "stopping-pod", pod("stopping", "Succeeded"));
  ASSERT_EQ(ends.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ended = ends.get();
  ASSERT_TRUE(ended) << ended.error().Message();

  // This pod stays Running, so only the end of the caches can finish the wait. The error must
  // count as a cancellation although the wait's own context is still live, and its text names the
  // stopped watch, not a deleted pod.
  putSeen("stuck-pod", pod("stuck", "Running"));
  auto stuck = std::async(std::launch::async, [&] {
    return WaitForPodToFinish(halyard::Context::Background(), *k8s_, job("stuck"), "stuck-pod");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  endLifetime();
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto cut = stuck.get();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(errors::Is(cut.error(), ErrCanceled));
  EXPECT_EQ(cut.error().Message(), "the *v1.Pod watch stopped while waiting");
  // A wait begun after the stop ends at once; Stop joins and may be repeated.
  k8s_->Stop();
  k8s_->Stop();
  auto late = WaitForPodToFinish(halyard::Context::Background(), *k8s_, job("stuck"), "stuck-pod");
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrCanceled));
}

TEST_F(KubernetesWaitsCluster, ServiceWaitsResolveTheAddressToDial) {
  run();
  // The stored name is the one a wait looks for: Job cip has cip-service. port and nodePort
  // differ, so a result shows which of the two was used.
  auto svc = [&](const std::string& name, const std::string& type) {
    fake_.Put("services", "ns1", name + "-service",
              json{{"spec", {{"type", type}, {"clusterIP", "10.96.0.9"}, {"ports", {{{"port", 8080}, {"nodePort", 31000}}}}}}});
  };
  // The service-name label links the slice to its service; the slice's own name, such as cip-abc,
  // does not matter for that.
  auto slice = [&](const std::string& name, bool ready) {
    fake_.Put("endpointslices", "ns1", name + "-abc",
              json{{"metadata", {{"labels", {{"kubernetes.io/service-name", name + "-service"}}}}},
                   {"endpoints", {{{"addresses", {"10.1.2.3"}}, {"nodeName", "node-a"}, {"conditions", {{"ready", ready}}}}}},
                   {"ports", {{{"port", 8080}}}}});
  };
  // Nodes belong to no namespace, hence the empty one. Hostname is listed first, so simply taking
  // the first address would give "a" and fail the NodePort case.
  fake_.Put("nodes", "", "node-a",
            json{{"status", {{"addresses", {{{"type", "Hostname"}, {"address", "a"}}, {{"type", "InternalIP"}, {"address", "192.168.5.5"}}}}}}});
  svc("cip", "ClusterIP");
  slice("cip", true);
  svc("np", "NodePort");
  slice("np", true);
  svc("lb", "LoadBalancer");
  slice("lb", true);
  struct Case {
    std::string job;
    int port;
    std::string host;
    int wantPort;
    std::string err;
  } cases[] = {
      {"cip", 8080, "10.1.2.3", 8080, ""},  // the pod, not the cluster address
      {"cip", 9999, "", 0, "unable to resolve ClusterIP service address"},
      {"np", 8080, "192.168.5.5", 31000, ""},
      {"np", 9999, "", 0, "unable to resolve NodePort service address"},
      {"lb", 8080, "", 0, "LoadBalancer is not a supported service type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job + ":" + std::to_string(c.port));
    auto [ctx, cancel] = WithTimeout(halyard::Context::Background(), std::chrono::seconds(5));
    auto r = WaitForJobService(ctx, *k8s_, c.job, c.port);
    cancel();
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, std::make_pair(c.host, c.wantPort));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }

  // A wait whose service goes away ends at once.
  svc("gone", "ClusterIP");
  // With the endpoint not ready the wait has a slice to watch but no address to return, so it is
  // still blocked when the slice is removed.
  slice("gone", false);
  auto waiter = std::async(std::launch::async, [&] { return WaitForJobService(halyard::Context::Background(), *k8s_, "gone", 8080); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fake_.Remove("endpointslices", "ns1", "gone-abc");
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the *v1.EndpointSlice was deleted while waiting");
}

TEST_F(KubernetesWaitsCluster, SignalsNeedExactlyOnePod) {
  run();
  const json j = json{{"metadata", {{"name", "sig"}}}, {"spec", {{"selector", {{"matchLabels", {{"batch.kubernetes.io/job-name", "sig"}}}}}}}};
  fake_.Put("jobs", "ns1", "sig", j);
  // The Job exists without a pod, so the message is about the pod. The last call names a Job that
  // does not exist and gets the API's not found instead.
  EXPECT_EQ(SendJobPodSignalByJobName(halyard::Context::Background(), *k8s_, "sig", 2).error().Message(),
            "failed to find pod for job: sig");
  fake_.Put("pods", "ns1", "sig-1", pod("sig", "Running"));
  EXPECT_TRUE(SendJobPodSignalByJobName(halyard::Context::Background(), *k8s_, "sig", 2));
  EXPECT_EQ(fake_.Requests("exec kill -2 1"), 1);
  fake_.Put("pods", "ns1", "sig-2", pod("sig", "Running"));
  EXPECT_EQ(SendJobPodSignal(halyard::Context::Background(), *k8s_, j, 2).error().Message(), "failed to find pod for job: sig");
  auto missing = SendJobPodSignalByJobName(halyard::Context::Background(), *k8s_, "nope", 9);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// Gathers traced output under a mutex. The test reads text and types without the lock, after
// TracePodLogs has returned.
class collect final : public launcher::JobOutputTracer {
 public:
  void Close() override {}
  void Trace(const launcher::JobOutput& o) override {
    std::lock_guard lock(mu);
    text += o.Output;
    types.insert(o.OutputType);
  }
  std::mutex mu;
  std::string text;
  std::set<std::string> types;
};

TEST(KubernetesWaitsKubelet, InputGoesInOnceLogsComeOutAndSignalsReachTheProcess) {
  util::testing::TempDir dir;
  testing::FakeCluster fake(dir / "fake", {"--kubelet"});
  auto k = NewContext(zqlog::NewDebugLogger(logger::debug::Kubernetes), fake.WriteKubeconfig(), "ns1", "", std::chrono::minutes(3), "");
  ASSERT_TRUE(k);
  ASSERT_TRUE((*k)->Run(halyard::Context::Background()));
  // Creates a Job that runs script. EXPECT is used because GoogleTest's ASSERT macros cannot stand
  // in a lambda that returns a value.
  auto start = [&](const std::string& script) {
    launcher::Job j = launcher::NewJob("t", "Kubernetes", "img", "root");
    j.Exe = "/bin/sh";
    j.Args = std::vector<std::string>{"-c", script};
    auto made = CreateJobAndService(halyard::Context::Background(), **k, "root", j);
    EXPECT_TRUE(made) << made.error().Message();
    return made->Job;
  };

  // The first read takes "hello" from the single attachment. The second meets the end of input and
  // leaves rest empty, hence "rest=."; with the input left open the script would block there and
  // the log would not end. The stderr line lands in the same log, and 3 is the code checked
  // afterwards.
  const Object echo = start("read line; echo \"got $line\"; echo to-stderr >&2; read rest; echo \"rest=$rest.\"; exit 3");
  auto running = WaitForJobPodCondition(halyard::Context::Background(), **k, echo, {"Running"});
  ASSERT_TRUE(running) << running.error().Message();
  ASSERT_TRUE(WriteContentPodStdin(halyard::Context::Background(), **k, Name(*running), "hello\n"));
  collect out;
  ASSERT_TRUE(TracePodLogs(halyard::Context::Background(), **k, Name(*running), out));
  EXPECT_EQ(out.text, "got hello\nto-stderr\nrest=.\n");  // input ended after the one attachment
  EXPECT_EQ(out.types, std::set<std::string>{"stdout"});
  auto finished = WaitForJobPodCondition(halyard::Context::Background(), **k, echo, {"Succeeded", "Failed"});
  ASSERT_TRUE(finished);
  EXPECT_EQ(GetExitCode(*finished, Ok()), std::make_pair(3, true));

  // exec puts sleep in the shell's place, so the signal reaches sleep itself. Death by SIGTERM is
  // reported as 128 + 15 = 143, whereas a lost signal would let it end with 0 after 30 seconds.
  const Object sleeper = start("exec sleep 30");
  ASSERT_TRUE(WaitForJobPodCondition(halyard::Context::Background(), **k, sleeper, {"Running"}));
  ASSERT_TRUE(SendJobPodSignal(halyard::Context::Background(), **k, sleeper, 15));
  auto ended = WaitForJobPodCondition(halyard::Context::Background(), **k, sleeper, {"Succeeded", "Failed"});
  ASSERT_TRUE(ended);
  EXPECT_EQ(GetExitCode(*ended, Ok()), std::make_pair(143, true));
}

}  // namespace
}  // namespace halyard::kubernetes
