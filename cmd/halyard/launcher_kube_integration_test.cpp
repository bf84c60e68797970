// The real server with its launcher on the launcher's Kubernetes plug-in:
// the fake API server stands in for the cluster, its kubelet runs each pod's
// command on this host, and a Python API deployed there runs as a cluster
// Job and answers through the server's proxy.

#include "cmd/halyard/integration_fixture.h"
#include "kubernetes/testing/fake_cluster.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

using json = nlohmann::json;

// The kubelet stand-in makes no mounts: this wrapper, run in place of the
// image's first program, makes the pod's mounts in a mount namespace of its
// own, enters its working directory again (now the mounted one) and runs
// that program.
constexpr const char* kMountingWrapper = R"(
import json, os, subprocess, sys
for m in json.loads(os.environ.get("FAKE_KUBELET_MOUNTS", "[]")):
    host, at = m["hostPath"], m["mountPath"]
    if os.path.isfile(host):
        os.makedirs(os.path.dirname(at), exist_ok=True)
        open(at, "a").close()
    else:
        os.makedirs(host, exist_ok=True)
        os.makedirs(at, exist_ok=True)
    subprocess.run(["mount", "--bind", host, at], check=True)
    if m["readOnly"]:
        subprocess.run(["mount", "-o", "remount,bind,ro", at], check=True)
os.chdir(os.getcwd())
os.execv(REAL, [REAL] + sys.argv[1:])
)";

const std::string kClusteredApp = kAsgiLifespan + R"(    body = ("cluster api at " + scope["path"]).encode()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})
)";

class LauncherKubernetes : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_ = LauncherInstallRoot(root_ / "install");
    const std::string first = (install_ / "scripts" / "with-locale.sh").string();
    const fs::path wrapper = root_ / "mounting-wrapper";
    std::ofstream(wrapper) << "#!/usr/bin/env -S unshare --mount --propagation private /usr/bin/python3\nREAL = "
                           << json(first).dump() << "\n" << kMountingWrapper;
    fs::permissions(wrapper, fs::perms::owner_all);
    const json map = {{std::string(kImage), {{first, wrapper.string()}}}};
    // The pod starts in its working directory, which is mounted only then.
    for (const char* d : {"mnt/app", "mnt/job"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "image-map.json") << map.dump();
    fake_ = std::make_unique<halyard::kubernetes::testing::FakeCluster>(
        root_ / "fake", std::vector<std::string>{"--kubelet", "--image-map", (root_ / "image-map.json").string()});
    ASSERT_GT(fake_->Port(), 0);
    fake_->Put("serviceaccounts", "content-it", "default", {{"metadata", {{"name", "default"}, {"namespace", "content-it"}}}});
  }
  void TearDown() override {
    fake_.reset();
    ResolvedServer::TearDown();
  }

  // The launcher's port is picked here, just before the server starts: one
  // picked before the wait for the pod ports may be taken meanwhile.
  std::string config() {
    launcherPort_ = halyard::util::testing::FreeLoopbackPort();
    runtimes_ = "[Python]\nEnabled = true\n[R]\nEnabled = false\n";
    return writeConfig(kPublishingConfig + "[Launcher]\nEnabled = true\nKubernetes = true\nKubernetesAPIURL = " +
                       fake_->URL() + "\nKubernetesNamespace = content-it\nConfigDir = " +
                       (root_ / "etc" / "launcher").string() + "\nScratchPath = " + (root_ / "scratch").string() +
                       "\nPort = " + std::to_string(launcherPort_) + "\nUser = " + runAs_ + "\nGroup = " + runAs_ +
                       "\nHalyardDir = " + install_.string() + "\nDataDir = " + (root_ / "data").string() + "\n");
  }

  // The pods and what the first two of them printed: the server logs only
  // their exit status.
  std::string podOutputs() const {
    const json pods = fake_->Call("GET", "/api/v1/namespaces/content-it/pods");
    std::string out = pods.dump();
    int shown = 0;
    for (const json& p : pods.value("items", json::array())) {
      if (shown++ == 2) break;
      const std::string name = p["metadata"].value("name", "");
      out += "\n--- output of pod " + name + ":\n" +
             capture("curl -s -m 5 " + fake_->URL() + "/api/v1/namespaces/content-it/pods/" + name + "/log");
    }
    return out;
  }

  static constexpr const char* kImage = "registry.test/python:3";
  fs::path install_;
  int launcherPort_ = 0;
  std::unique_ptr<halyard::kubernetes::testing::FakeCluster> fake_;
};

TEST_F(LauncherKubernetes, APythonAPIRunsAsAClusterJobAndAnswersThroughTheProxy) {
  if (!PodPortsFree()) GTEST_SKIP() << "another test's pod holds the session or content port";
  const std::string cfg = config();
  const std::vector<std::string> env = {"HALYARD=" + install_.string()};
  {
    ServerProcess init({"--config", cfg, "--initialize-schema"}, env, HALYARD_BINARY);
    ASSERT_EQ(init.Wait(30s), 0) << init.Output();
  }
  fs::permissions(root_ / "tmp", fs::perms::owner_all);
  ServerProcess server({"--config", cfg}, env, HALYARD_BINARY);
  ASSERT_TRUE(server.WaitForInOrder({"Waiting until launcher is started...", "Launcher started.",
                                     "Configured global default service account is recognized by launcher: default"},
                                    60s))
      << server.Output();
  auto pub = SetUpPublishing(server, root_);
  ASSERT_TRUE(pub.has_value());

  const std::string version =
      capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
  const std::string made = pub->PostJSON(
      "/__api__/v1/environments",
      R"({"title":"Python","cluster_name":"Kubernetes","name":")" + std::string(kImage) + R"(","matching":"any",)"
      R"("python":{"installations":[{"version":")" + version + R"(","path":"/usr/bin/python3"}]}})");
  ASSERT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
  const auto d = pub->Deploy(R"({"name":"clustered","access_type":"logged_in","default_py_environment_management":false})",
                             AsgiBundle(root_, "clustered", kClusteredApp));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server.Output();

  // The first request starts the app's job on the cluster.
  const std::string content = pub->base + "/content/" + d.guid + "/";
  std::string answer;
  for (int i = 0; i < 40 && answer.find("cluster api at") == std::string::npos; ++i) {
    answer = capture("curl -s -m 20 -b " + pub->viewerJar + " " + content + "hello");
    if (answer.find("cluster api at") == std::string::npos) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(answer, "cluster api at /hello") << server.Output() << podOutputs();

  // It ran as a Job of the namespace, from the environment's image.
  const json jobs = fake_->Call("GET", "/apis/batch/v1/namespaces/content-it/jobs");
  ASSERT_TRUE(jobs.is_object()) << server.Output();
  int fromImage = 0;
  for (const json& j : jobs.value("items", json::array())) {
    for (const json& c : j["spec"]["template"]["spec"]["containers"]) fromImage += c.value("image", "") == kImage;
  }
  EXPECT_GE(fromImage, 1) << jobs.dump();
  EXPECT_GE(fake_->Requests("create services"), 1);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(60s), 0) << server.Output();
}

// A plug-in that cannot reach a cluster ends the launcher before it
// answers, and with it the server.
TEST_F(LauncherKubernetes, APlugInWithoutAClusterEndsTheServerNamingWhy) {
  const std::string cfg = config();
  std::ofstream(cfg, std::ios::app) << "[Launcher]\nKubernetesAPIURL =\n";
  ServerProcess server({"--config", cfg}, {"HALYARD=" + install_.string()}, HALYARD_BINARY);
  EXPECT_EQ(server.Wait(60s), 1) << server.Output();
  EXPECT_TRUE(server.WaitForInOrder(
      {"kelbrook-kubernetes-launcher: unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
       "KUBERNETES_SERVICE_PORT must be defined",
       "kelbrook-launcher: the plug-in has ended before it was ready", "Launcher has exited unexpectedly"},
      1s))
      << server.Output();
}

}  // namespace
}  // namespace hyit
