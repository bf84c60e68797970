// Container content on the real server with jobs on the fake cluster: a
// bundle deployed with "containerize" is built by the buildpack builder
// and then runs from its image. No lifecycle or image exists here, so the
// kubelet stand-in runs two small programs in place of the images' own:
// the lifecycle creator reports what it was given, and the image's entry
// point reads its input and answers HTTP with the worker's secret.

#include "cmd/halyard/integration_fixture.h"
#include "kubernetes/testing/fake_cluster.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

using json = nlohmann::json;

// Where a path inside the pod is on this host, through the pod's mounts.
constexpr const char* kMountsPy = R"(import json, os

MOUNTS = json.loads(os.environ.get("FAKE_KUBELET_MOUNTS", "[]"))


def on_host(path):
    best = None
    for m in MOUNTS:
        mp = m["mountPath"].rstrip("/")
        if (path == mp or path.startswith(mp + "/")) and (best is None or len(mp) > len(best["mountPath"])):
            best = m
    if best is None:
        return None, None
    return best["hostPath"] + path[len(best["mountPath"].rstrip("/")):], best
)";

// The lifecycle creator: its arguments, image, variables, the build input
// and the credentials it can read, written to the report.
constexpr const char* kCreatorPy = R"(
import sys
report = {"argv": sys.argv[1:], "image": os.environ.get("FAKE_KUBELET_IMAGE"),
          "env": {k: os.environ.get(k) for k in ("CNB_PLATFORM_API", "ORVANE_PRODUCT", "CNB_REGISTRY_AUTH")}}
app = [a[len("-app="):] for a in sys.argv[1:] if a.startswith("-app=")][0]
app_host, _ = on_host(app)
with open(os.path.join(app_host, ".orvane-halyard-build.json")) as f:
    report["input"] = json.load(f)
env_host, env_mount = on_host("/platform/env")
if env_mount is not None:
    report["platform_env"] = {"readOnly": env_mount["readOnly"], "hostPath": env_host,
                              "files": {n: open(os.path.join(env_host, n)).read() for n in sorted(os.listdir(env_host))}}
with open(REPORT, "w") as f:
    json.dump(report, f)
)";

// The image's entry point: the input on standard input, then HTTP on its
// address for requests carrying the worker's secret.
constexpr const char* kAppPy = R"(
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
given = json.loads(sys.stdin.read())
with open(REPORT, "w") as f:
    json.dump({"input": given, "image": os.environ.get("FAKE_KUBELET_IMAGE")}, f)


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        secrets = [self.headers.get(h) for h in ("HALYARD-SHARED-SECRET", "BRISCA-SHARED-SECRET")]
        ok = given["SharedSecret"] in secrets
        body = ("container app at " + self.path).encode() if ok else b"no secret"
        self.send_response(200 if ok else 403)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


ThreadingHTTPServer((given["Host"], given["Port"]), Handler).serve_forever()
)";

json readJSON(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return nullptr;
  return json::parse(in, nullptr, false);
}

class ContainerContent : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path stubs = root_ / "stubs";
    fs::create_directories(stubs);
    auto program = [&](const std::string& name, const char* body) {
      const fs::path p = stubs / name;
      std::ofstream(p) << "#!/usr/bin/python3\n"
                       << kMountsPy << "\nREPORT = " << json((stubs / (name + ".report")).string()).dump() << "\n"
                       << body;
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
      return p.string();
    };
    const json map = {{kBuildImage, {{"/cnb/lifecycle/creator", program("creator", kCreatorPy)}}},
                      {std::string(kRepository) + ":*", {{"/cnb/process/app", program("app", kAppPy)}}}};
    std::ofstream(stubs / "image-map.json") << map.dump();
    fake_ = std::make_unique<halyard::kubernetes::testing::FakeCluster>(
        root_ / "fake", std::vector<std::string>{"--kubelet", "--image-map", (stubs / "image-map.json").string()});
    ASSERT_GT(fake_->Port(), 0);
    // Without mounts the pods see these paths as they are on this host.
    for (const char* d : {"mnt/app", "mnt/job"}) fs::create_directories(root_ / d);
  }
  void TearDown() override {
    fake_.reset();
    ResolvedServer::TearDown();
  }

  std::string config() {
    runtimes_ = "[Python]\nEnabled = true\n[R]\nEnabled = false\nRestoreUsesGitCredentials = true\n";
    return writeConfig(std::string("[Kubernetes]\nEnabled = true\nNamespace = content-it\nKubeconfig = ") +
                       fake_->WriteKubeconfig() + "\nDataDir = " + (root_ / "data").string() +
                       "\n[EarlyAccess]\nContainerization = true\n[Launcher]\nRuntimeProvidesHalyard = true\n"
                       "[Buildpacks]\nDefaultBuildImage = " + kBuildImage + "\nContentImageRepository = " +
                       kRepository + "\nInsecureRegistry = registry.test\n"
                       "[GitCredential \"gh\"]\nHost = github.com\nUsername = x\nPassword = ghp-container-it\n"
                       "Protocol = https\n" +
                       kPublishingConfig);
  }
  fs::path report(const std::string& name) const { return root_ / "stubs" / (name + ".report"); }

  // The scheduler's TerminationTimeout, and what the rest of the shutdown
  // may take besides.
  static constexpr std::chrono::seconds kTerminationGrace{3};
  static constexpr std::chrono::seconds kExitMargin{5};
  static constexpr const char* kBuildImage = "builders.test/lifecycle:1";
  static constexpr const char* kRepository = "registry.test/content";
  std::unique_ptr<halyard::kubernetes::testing::FakeCluster> fake_;
};

TEST_F(ContainerContent, BuiltByTheBuildpackBuilderAndRunFromItsImage) {
  if (!PodPortsFree()) GTEST_SKIP() << "another test's pod holds the session or content port";
  const std::string cfg = config();
  {
    ServerProcess init({"--config", cfg, "--initialize-schema"});
    ASSERT_EQ(init.Wait(30s), 0) << init.Output();
  }
  fs::permissions(root_ / "tmp", fs::perms::owner_all);
  ServerProcess server({"--config", cfg});
  auto pub = SetUpPublishing(server, root_);
  ASSERT_TRUE(pub.has_value());

  const std::string version =
      capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
  const std::string env = pub->PostJSON(
      "/__api__/v1/environments",
      R"({"title":"Run","cluster_name":"Kubernetes","name":"registry.test/run:1","matching":"any",)"
      R"("python":{"installations":[{"version":")" + version + R"(","path":"/usr/bin/python3"}]}})");
  ASSERT_TRUE(env.starts_with("HTTP/1.1 200 ")) << env;

  // An item's mode is known once a bundle was deployed: the first deploy
  // restores nothing, the second asks for the container.
  const std::string created = pub->PostJSON(
      "/__api__/v1/content", R"({"name":"boxed","title":"Boxed","default_py_environment_management":false})");
  const std::string guid = jsonField(bodyOf(created), "guid");
  ASSERT_EQ(guid.size(), 36u) << created;
  const std::string archive = AsgiBundle(root_, "boxed", kAsgiLifespan);
  const std::string uploaded = capture("curl -s -i" + pub->byKey +
                                       "-X POST -H 'Content-Type: application/gzip' --data-binary @" + archive + " " +
                                       pub->base + "/__api__/v1/content/" + guid + "/bundles");
  const std::string bundle = jsonField(bodyOf(uploaded), "id");
  ASSERT_FALSE(bundle.empty()) << uploaded;
  auto deploy = [&](const std::string& body) {
    const std::string deployed = pub->PostJSON("/__api__/v1/content/" + guid + "/deploy", body);
    EXPECT_TRUE(deployed.starts_with("HTTP/1.1 202 ")) << deployed;
    const std::string task = jsonField(bodyOf(deployed), "task_id");
    std::string polled;
    for (int i = 0; i < 120 && !task.empty(); ++i) {
      polled = capture("curl -s" + pub->byKey + pub->base + "/__api__/v1/tasks/" + task + "?wait=1");
      if (polled.find("\"finished\":true") != std::string::npos) break;
    }
    EXPECT_NE(polled.find("\"finished\":true"), std::string::npos) << polled << server.Output();
    EXPECT_EQ(jsonField(polled, "code"), "0") << polled << server.Output();
    return polled;
  };
  deploy(R"({"bundle_id":")" + bundle + R"("})");
  const std::string polled = deploy(R"({"bundle_id":")" + bundle + R"(","containerize":true})");
  EXPECT_NE(polled.find("Completed buildpack build using"), std::string::npos) << polled << server.Output();

  // The lifecycle creator ran in the build image with its arguments in order.
  const json built = readJSON(report("creator"));
  ASSERT_TRUE(built.is_object()) << server.Output();
  EXPECT_EQ(built["image"], kBuildImage);
  const std::string image = std::string(kRepository) + ":" + guid + "-" + bundle;
  const json argv = built["argv"];
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(json(std::vector<json>(argv.end() - 4, argv.end())),
            json({"-insecure-registry=registry.test", "-run-image=registry.test/run:1",
                  "-app=" + (root_ / "mnt" / "app").string(), image}));
  EXPECT_EQ(built["env"]["CNB_PLATFORM_API"], "0.14");
  EXPECT_EQ(built["env"]["ORVANE_PRODUCT"], "HALYARD");
  EXPECT_TRUE(built["env"]["CNB_REGISTRY_AUTH"].is_null());
  EXPECT_EQ(built["input"]["content"]["mode"], "python-fastapi");
  EXPECT_EQ(built["input"]["python"]["version"], version);
  EXPECT_TRUE(built["input"]["r"]["lockbox"]["repository_overrides"].is_null());
  ASSERT_TRUE(built["platform_env"].is_object()) << built.dump();
  EXPECT_EQ(built["platform_env"]["readOnly"], true);
  EXPECT_EQ(built["platform_env"]["files"], json({{"GITHUB_PAT", "ghp-container-it"}}));
  EXPECT_FALSE(fs::exists(built["platform_env"]["hostPath"].get<std::string>())) << "credentials left behind";
  EXPECT_EQ(server.Output().find("ghp-container-it"), std::string::npos) << "a credential was logged";

  const std::string bundles = capture("curl -s" + pub->byKey + pub->base + "/__api__/v1/content/" + guid + "/bundles/" +
                                      bundle);
  EXPECT_EQ(jsonField(bundles, "image_name"), image) << bundles;
  EXPECT_NE(bundles.find("\"is_container\":true"), std::string::npos) << bundles;

  // The first request starts the container creator's job from that image.
  std::string answer;
  for (int i = 0; i < 60 && answer.find("container app at") == std::string::npos; ++i) {
    answer = capture("curl -s -m 20" + pub->byKey + pub->base + "/content/" + guid + "/hello");
    if (answer.find("container app at") == std::string::npos) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(answer, "container app at /hello") << server.Output();
  const json ran = readJSON(report("app"));
  ASSERT_TRUE(ran.is_object()) << server.Output();
  EXPECT_EQ(ran["image"], image);
  EXPECT_EQ(ran["input"]["EnvironmentManager"], "none");
  EXPECT_EQ(ran["input"]["AppMode"], "python-fastapi");
  EXPECT_EQ(ran["input"]["Prefix"], "/content/" + guid + "/");
  EXPECT_EQ(ran["input"]["HalyardDir"], "/layers/orvane.halyard.runtime/halyard-runtime/shared");

  // A stop ends the running content pod through its signals within the
  // workers' termination grace, and the server with it: the pod's end
  // still reaches the server through the cluster's caches.
  server.Signal(SIGTERM);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Wait(kTerminationGrace + kExitMargin), 0) << server.Output();
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(took, kTerminationGrace + kExitMargin);
  std::cout << "[ figures  ] shutdown with a content pod running: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(fake_->Requests("exec kill -2 1"), 1);
  const json pods = fake_->Call("GET", "/api/v1/namespaces/content-it/pods");
  ASSERT_TRUE(pods.is_object()) << pods.dump();
  for (const json& p : pods["items"]) {
    EXPECT_TRUE(p["status"]["phase"] == "Succeeded" || p["status"]["phase"] == "Failed") << p["status"].dump();
  }
  // The content job's end is recorded, not left for the next start.
  EXPECT_EQ(server.Output().find("the next start finalizes it"), std::string::npos) << server.Output();
}

}  // namespace
}  // namespace hyit
