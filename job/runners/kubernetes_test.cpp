#include "job/runners/kubernetes.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
// Before the runner context, whose name would hide the context type in it.
#include "job/runners/testing/job_log.h"
#include "job/runners/context.h"
#include "job/runners/errors.h"
#include "job/sandbox/testing/install_root.h"
#include "kubernetes/context.h"
#include "kubernetes/errors.h"
#include "kubernetes/testing/fake_cluster.h"
#include "logger/debug/regions.h"
#include "store/jobs.h"
#include "store/testing/job_test_fixture.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"
#include "util/testing/ports.h"
#include "zqlog/debug_logger.h"

namespace halyard::job::runners {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::jobLog;

const std::string kPayloadKey = "0123456789abcdef0123456789ABCDEF";
constexpr const char* kPayload = R"({"Environment":null,"Stdin":""})";

// A site's job base: a field of its own, a side container, and the content
// container with variables of its own.
constexpr const char* kJobBase = R"(
metadata:
  annotations: {site.example/owner: data-team}
spec:
  activeDeadlineSeconds: 3600
  template:
    spec:
      priorityClassName: content
      containers:
      - name: halyard-content
        env: [{name: A, value: "1"}, {name: B, value: "2"}]
)";

class KubernetesJob : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    root_ = sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    fake_ = std::make_unique<kubernetes::testing::FakeCluster>(dir_ / "fake", std::vector<std::string>{"--kubelet"});
    util::testing::WriteFile(dir_ / "job-base.yaml", kJobBase);
    auto k = kubernetes::NewContext(zqlog::NewDebugLogger(logger::debug::Kubernetes), fake_->WriteKubeconfig(), "content",
                                    dir_ / "job-base.yaml", std::chrono::minutes(3), "");
    ASSERT_TRUE(k) << k.error().Message();
    ASSERT_TRUE((*k)->Run(halyard::Context::Background()));
    k8s_ = *k;
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    (*cfg)->Server.DataDir = dir_ / "data";
    (*cfg)->Server.jobsDir = dir_ / "data/jobs";
    (*cfg)->Server.NodeName = "node-k";
    (*cfg)->Kubernetes.Enabled = true;
    (*cfg)->Applications.RuntimeSessionInitTimeout = config::Duration(halyard::Duration(3s));
    (*cfg)->Applications.RuntimeSessionPingFrequency = config::Duration(halyard::Duration(200ms));
    (*cfg)->SetSessionPayloadKey(kPayloadKey);
    cfg_ = *cfg;
    previous_ = config::Config();
    config::SetConfig(cfg_);
    appId_ = MakeApp("kube-app");
  }
  void TearDown() override {
    config::SetConfig(previous_);
    fake_.reset();
    JobStoreTest::TearDown();
  }

  JobIdentity identity(const std::string& key) {
    JobIdentity id;
    id.AppId = appId_;
    id.AppGuid = "c0ffee00-0000-4000-8000-0000000000bb";
    id.SharedGroup = "root";
    id.JobKey = store::storetypes::JobKey(key);
    id.Tag = jobtag::Tag("run_app");
    return id;
  }

  // A content job as the capabilities assemble it off host: the in-session
  // helper reading its key from standard input, running a shell script.
  launcher::Job sessionJob(const std::string& script, int sessionPort = 0) {
    const std::string dir = dir_ / "job";
    std::filesystem::create_directories(dir);
    launcher::Job job = launcher::NewJob("kube-test", "Kubernetes", "content-image:1", "root");
    job.WorkingDirectory = dir;
    job.Exe = root_ + "/ext/halyard-session";
    const std::string listen = "127.0.0.1:" + std::to_string(sessionPort);
    job.Args = std::vector<std::string>{"-d", dir, "-key-fd", "0", "-a", listen, "/bin/sh", "-c", script};
    if (sessionPort != 0) job.ExposedPorts = std::vector<launcher::ExposedPort>{{sessionPort, 0}};
    job.Environment.values = std::vector<launcher::EnvironmentValue>{{"PATH", "/usr/bin:/bin"}, {"B", "3"}, {"C", "4"}};
    job.ResourceLimits = std::vector<launcher::ResourceLimit>{{"memory", "2", "", ""}};
    job.Mounts = std::vector<launcher::Mount>{
        launcher::NewMountNFS("files.example", "/export/data", "/data", launcher::ManagerType::kApplication),
        launcher::NewMountNFSReadOnly("files.example", "/export/data", "/data-ro", launcher::ManagerType::kApplication)};
    job.Stdin = kPayload;
    return job;
  }

  std::shared_ptr<ProcessRunner> runner() { return NewKubernetesRunner(store_, nullptr, k8s_); }

  store::JobRecord row(int64_t jobId) {
    auto r = store::GetJob(*store_, jobId);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : store::JobRecord{};
  }
  json pods(const std::string& jobName) {
    return fake_->Call("GET", "/api/v1/namespaces/content/pods?labelSelector=batch.kubernetes.io/job-name=" + jobName)["items"];
  }
  void awaitPodRunning(const std::string& jobName) {
    for (int i = 0; i < 200; i++) {
      json p = pods(jobName);
      if (p.size() == 1 && p[0]["status"]["phase"] == "Running") return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "pod of " << jobName << " never ran";
  }
  // Until the runner has written the job's data to the pod's attachment:
  // from then on it waits for the pod to complete.
  void awaitJobData(const std::string& jobName) {
    for (int i = 0; i < 200; i++) {
      json p = pods(jobName);
      if (p.size() == 1 && !fake_->Attached(p[0]["metadata"]["name"]).empty()) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "job " << jobName << " never received its data";
  }

  util::testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<kubernetes::testing::FakeCluster> fake_;
  std::shared_ptr<kubernetes::Context> k8s_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  int64_t appId_ = 0;
};

TEST_P(KubernetesJob, ExitCodesOutputTheKeyHandoverAndTheStoredObjects) {
  struct Case {
    std::string key, script;
    int code;
    std::string err;
  } cases[] = {
      {"kaaaaaaaaaaaaaa0", "echo hi; printf 'no newline'", 0, ""},
      {"kaaaaaaaaaaaaaa1", "echo failing >&2; exit 1", 1, "error during kubernetes job execution"},
      {"kaaaaaaaaaaaa137", "kill -9 $$", 137, "error during kubernetes job execution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    jobLog log;
    auto proc = runner()->Start(log.log, identity(c.key), sessionJob(c.script), {});
    ASSERT_TRUE(proc) << proc.error().Message();
    ASSERT_TRUE((*proc)->WaitDone(30s));
    EXPECT_EQ((*proc)->ExitCode(), c.code);
    EXPECT_EQ((*proc)->Error() ? (*proc)->Error()->Message() : "", c.err);

    const std::string name = (*proc)->RemoteId;
    EXPECT_THAT(name, ::testing::MatchesRegex("kube-test-[a-z0-9]{5}"));
    store::JobRecord r = row((*proc)->JobId);
    EXPECT_EQ(r.RemoteId, (store::NullString{name, true}));
    EXPECT_EQ(r.Status, store::JobStatus::JobStatusFinalized);
    EXPECT_EQ(r.ExitCode, (store::NullInt64{c.code, true}));
    EXPECT_EQ(r.Cluster, (store::NullString{"Kubernetes", true}));
    EXPECT_EQ(r.Image, (store::NullString{"content-image:1", true}));

    // The key went ahead of the payload through the attachment, and into
    // no object.
    const json p = pods(name);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(fake_->Attached(p[0]["metadata"]["name"]), kPayloadKey + kPayload);
    const json stored = fake_->Get("jobs", "content", name);
    EXPECT_EQ(stored.dump().find(kPayloadKey), std::string::npos);

    ASSERT_TRUE(log.completion());
    std::vector<std::string> lines;
    for (const auto& e : log.entries(log.output)) lines.push_back(e.message);
    SCOPED_TRACE(::testing::PrintToString(lines));
    auto has = [&](std::string_view end) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(end); });
    };
    if (c.code == 0) {
      EXPECT_TRUE(has("hi"));
      EXPECT_TRUE(has("no newline"));  // the tracer is closed when the log ends
    }
    if (c.code == 1) {
      EXPECT_TRUE(has("failing"));
    }
  }

  // The last Job as the cluster holds it: the base's own fields kept, the
  // overlay's set.
  auto all = fake_->Call("GET", "/apis/batch/v1/namespaces/content/jobs")["items"];
  ASSERT_EQ(all.size(), 3u);
  const json& job = all[0];
  EXPECT_EQ(job["metadata"]["annotations"]["site.example/owner"], "data-team");
  EXPECT_EQ(job["spec"]["activeDeadlineSeconds"], 3600);
  EXPECT_EQ(job["spec"]["backoffLimit"], 0);
  const json& pod = job["spec"]["template"]["spec"];
  EXPECT_EQ(pod["priorityClassName"], "content");
  EXPECT_EQ(pod["volumes"], (json{{{"nfs", {{"server", "files.example"}, {"path", "/export/data"}}}, {"name", "halyard-mount0"}}}));
  const json& c = pod["containers"][0];
  EXPECT_EQ(c["env"], (json{{{"name", "A"}, {"value", "1"}},
                            {{"name", "PATH"}, {"value", "/usr/bin:/bin"}},
                            {{"name", "B"}, {"value", "3"}},
                            {{"name", "C"}, {"value", "4"}}}));
  EXPECT_EQ(c["resources"]["limits"]["memory"], "2M");
  EXPECT_EQ(c["volumeMounts"][0]["name"], "halyard-mount0");
  EXPECT_EQ(c["volumeMounts"][1]["name"], "halyard-mount0");
  EXPECT_EQ(c["volumeMounts"][1]["readOnly"], true);
  const json svc = fake_->Get("services", "content", std::string(job["metadata"]["name"]) + "-service");
  EXPECT_EQ(svc["spec"]["selector"], (json{{"batch.kubernetes.io/job-name", job["metadata"]["name"]}}));
}

TEST_P(KubernetesJob, WithoutBasesTheOverlayAloneMakesTheJobAndService) {
  auto k = kubernetes::NewContext(zqlog::NewDebugLogger(logger::debug::Kubernetes), fake_->WriteKubeconfig(), "content", "",
                                  std::chrono::minutes(3), "");
  ASSERT_TRUE(k);
  ASSERT_TRUE((*k)->Run(halyard::Context::Background()));
  jobLog log;
  // The helper binds its ping address: a port of its own, since the other
  // back end's case runs at the same time.
  const int port = util::testing::FreeLoopbackPort();
  launcher::Job job = sessionJob("exit 0", port);
  auto proc = NewKubernetesRunner(store_, nullptr, *k)->Start(log.log, identity("kbbbbbbbbbbbbb00"), job, {});
  ASSERT_TRUE(proc) << proc.error().Message();
  ASSERT_TRUE((*proc)->WaitDone(30s));
  EXPECT_EQ((*proc)->ExitCode(), 0);
  const std::string name = (*proc)->RemoteId;
  const json stored = fake_->Get("jobs", "content", name);
  EXPECT_EQ(stored["spec"]["parallelism"], 1);
  EXPECT_EQ(stored["spec"]["backoffLimit"], 0);
  EXPECT_EQ(stored["spec"]["ttlSecondsAfterFinished"], 300);
  const json& pod = stored["spec"]["template"]["spec"];
  EXPECT_EQ(pod["restartPolicy"], "Never");
  ASSERT_EQ(pod["containers"].size(), 1u);
  const json& c = pod["containers"][0];
  EXPECT_EQ(c["name"], "halyard-content");
  EXPECT_EQ(c["image"], "content-image:1");
  EXPECT_EQ(c["command"], json::array({root_ + "/ext/halyard-session"}));
  EXPECT_EQ(c["args"], json(*job.Args));
  EXPECT_EQ(c["ports"], (json{{{"containerPort", port}}}));
  EXPECT_EQ(c["env"], (json{{{"name", "PATH"}, {"value", "/usr/bin:/bin"}}, {{"name", "B"}, {"value", "3"}}, {{"name", "C"}, {"value", "4"}}}));
  EXPECT_EQ(c["stdin"], true);
  EXPECT_EQ(c["stdinOnce"], true);
  const json svc = fake_->Get("services", "content", name + "-service");
  EXPECT_EQ(svc["spec"]["type"], "ClusterIP");
  EXPECT_EQ(svc["spec"]["ports"], (json{{{"name", "port0"}, {"port", port}, {"protocol", "TCP"}, {"targetPort", port}}}));
}

TEST_P(KubernetesJob, RunPingsTheHelperThroughTheServiceEndpoint) {
  const int port = util::testing::FreeLoopbackPort();
  auto hp = NewKubernetesHostPorterFactory(k8s_)->NewHostPorter("127.0.0.1", port, nullptr);
  jobLog log;
  // Without answered pings the job context would end within the 3 s the
  // helper has to come up, and the job with 258.
  auto st = runner()->Run(log.log, hp, identity("kbbbbbbbbbbbbbb0"), sessionJob("sleep 4.5", port));
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_P(KubernetesJob, StopInterruptsProcessOneAndTheStopperDeletesTheJob) {
  jobLog log;
  auto proc = runner()->Start(log.log, identity("kccccccccccccc02"), sessionJob("sleep 60"), {});
  ASSERT_TRUE(proc) << proc.error().Message();
  awaitPodRunning((*proc)->RemoteId);
  ASSERT_TRUE((*proc)->Stop());
  EXPECT_EQ(fake_->Requests("exec kill -2 1"), 1);
  // The helper stops its program and ends cleanly.
  ASSERT_TRUE((*proc)->WaitDone(30s));

  jobLog log2;
  auto second = runner()->Start(log2.log, identity("kccccccccccccc09"), sessionJob("sleep 60"), {});
  ASSERT_TRUE(second) << second.error().Message();
  awaitPodRunning((*second)->RemoteId);
  awaitJobData((*second)->RemoteId);
  auto stopper = NewKubernetesStopper(k8s_);
  const store::JobRecord r = row((*second)->JobId);
  auto debug = zqlog::NewDebugLogger(logger::debug::Kubernetes);
  ASSERT_TRUE(stopper->Stop(*debug, r));
  EXPECT_EQ(fake_->Requests("delete propagation Background"), 1);
  EXPECT_TRUE(fake_->Get("jobs", "content", (*second)->RemoteId).is_null() ||
              fake_->Get("jobs", "content", (*second)->RemoteId).empty());
  ASSERT_TRUE((*second)->WaitDone(30s));
  EXPECT_EQ((*second)->ExitCode(), 256);
  EXPECT_EQ((*second)->Error()->Message(), "failed while waiting for job pod to complete: the *v1.Pod was deleted while waiting");
  // Once gone, the Job counts as stopped; without a name it cannot be found.
  EXPECT_TRUE(stopper->Stop(*debug, r));
  store::JobRecord nameless = r;
  nameless.RemoteId = store::NullString{};
  EXPECT_EQ(stopper->Stop(*debug, nameless).error().Message(), "cannot stop kubernetes job without remote id");
}

TEST_P(KubernetesJob, CancelledContextRecords258) {
  jobLog log;
  auto [ctx, cancel] = WithCancel(halyard::Context::Background());
  auto proc = runner()->StartWithContext(ctx, log.log, identity("kddddddddddd0258"), sessionJob("sleep 60"), {});
  ASSERT_TRUE(proc) << proc.error().Message();
  awaitPodRunning((*proc)->RemoteId);
  cancel();
  ASSERT_TRUE((*proc)->WaitDone(30s));
  EXPECT_EQ((*proc)->ExitCode(), 258);
  EXPECT_EQ(row((*proc)->JobId).ExitCode, (store::NullInt64{258, true}));
  ASSERT_TRUE(NewKubernetesStopper(k8s_)->Stop(*zqlog::NewDebugLogger(0), row((*proc)->JobId)));
}

TEST_P(KubernetesJob, UnrecordedNameDeletesTheJobAndClosesItsRow) {
  if (IsPostgres()) {
    ASSERT_TRUE(store_->Exec("CREATE FUNCTION refuse_remote_id() RETURNS trigger AS $$ BEGIN "
                             "RAISE EXCEPTION 'no remote ids here'; END $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(store_->Exec("CREATE TRIGGER refuse_remote_id BEFORE UPDATE ON jobs FOR EACH ROW "
                             "WHEN (NEW.remote_id IS NOT NULL) EXECUTE FUNCTION refuse_remote_id()"));
  } else {
    ASSERT_TRUE(store_->Exec("CREATE TRIGGER refuse_remote_id BEFORE UPDATE ON jobs WHEN NEW.remote_id IS NOT NULL "
                             "BEGIN SELECT RAISE(ABORT, 'no remote ids here'); END"));
  }
  jobLog log;
  auto proc = runner()->Start(log.log, identity("keeeeeeeeeeeeee7"), sessionJob("sleep 60"), {});
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().Message().find("no remote ids here"), std::string::npos) << proc.error().Message();
  auto rows = store::ListAllJobsByVariantIdAndHostname(*store_, appId_, {}, "node-k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Status, store::JobStatus::JobStatusFinalized);
  EXPECT_FALSE(rows->front().RemoteId.Valid);
  EXPECT_EQ(fake_->Requests("delete propagation Background"), 1);
  EXPECT_EQ(fake_->Call("GET", "/apis/batch/v1/namespaces/content/jobs")["items"].size(), 0u);
}

TEST_P(KubernetesJob, RefusedCreationLeavesRowPendingFinalization) {
  jobLog log;
  launcher::Job job = sessionJob("exit 0");
  job.ResourceLimits = std::vector<launcher::ResourceLimit>{{"memory", "lots", "", ""}};
  auto failed = runner()->Run(log.log, nullptr, identity("kfffffffffffff01"), job);
  ASSERT_FALSE(failed);
  EXPECT_NE(errors::As<PrestartError>(failed.error()), nullptr);
  auto rows = store::ListAllJobsByVariantIdAndHostname(*store_, appId_, {}, "node-k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Status, store::JobStatus::JobStatusFinished);
  EXPECT_FALSE(rows->front().RemoteId.Valid);
}

TEST_P(KubernetesJob, RunnerContextTakesItsMembersFromTheKubernetesContext) {
  auto c = NewContext(*cfg_, nullptr, k8s_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->Kubernetes());
  EXPECT_FALSE((*c)->Native());
  EXPECT_EQ((*c)->Config().Cluster(), "Kubernetes");
  EXPECT_EQ((*c)->ServiceAccountManager, k8s_->ServiceAccountManager);
  EXPECT_TRUE((*c)->ServiceAccountManager->ContentServiceAccountsEnabled());
  EXPECT_EQ(NewContext(*cfg_).error().Message(), "running jobs on Kubernetes needs a started Kubernetes context");
}

INSTANTIATE_TEST_SUITE_P(, KubernetesJob,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::job::runners
