// A Python environment build ends as it really ended, on either back end:
// one that outlasts the session helper's idle limit finishes and serves,
// one whose pip is killed fails its deploy, and one cut off by a killed
// server leaves nothing that holds up the next build of its bundle.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/backend.h"
#include "util/testing/fs.h"

namespace hyit {
namespace {

using halyard::store::testing::Backend;

// A wheel of one .pth file, whose line runs whenever an interpreter takes
// in the environment's packages (site runs it where "sitedir" names their
// folder): the first time (the build's own) it sleeps for sleepSeconds,
// later ones (the app's) do not.
constexpr const char* kWheelMaker = R"PY(
import sys, zipfile
out, name, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
pth = ("import os, time; m = os.path.join(sitedir, '.slept'); "
       "os.path.exists(m) or (time.sleep(%d), open(m, 'w').close())\n" % seconds) if seconds else ""
with zipfile.ZipFile("%s/%s-1.0-py3-none-any.whl" % (out, name), "w") as z:
    z.writestr(name + ".pth", pth)
    z.writestr(name + "-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % name)
    z.writestr(name + "-1.0.dist-info/WHEEL",
               "Wheel-Version: 1.0\nGenerator: t\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    z.writestr(name + "-1.0.dist-info/RECORD", "")
)PY";

// Serves the wheels of its folder, or never answers while the file "stall"
// is there: a package index that hangs.
constexpr const char* kStallingIndex = R"PY(
import http.server, os, sys, time
folder, port = sys.argv[1], int(sys.argv[2])
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=folder, **k)
    def do_GET(self):
        while os.path.exists(os.path.join(folder, "stall")):
            time.sleep(0.2)
        super().do_GET()
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

// The ids of pid's descendants whose command line holds needle.
std::vector<pid_t> descendants(pid_t pid, const std::string& needle) {
  std::vector<pid_t> found, level{pid};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t p : level) {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t kid; children >> kid;) {
          next.push_back(kid);
          // A child that ends between the listing and this read fails the
          // read (ESRCH), which an istreambuf_iterator throws on; this reads
          // it as empty.
          std::string line = halyard::util::testing::ReadFile("/proc/" + std::to_string(kid) + "/cmdline");
          std::replace(line.begin(), line.end(), '\0', ' ');
          if (line.find(needle) != std::string::npos) found.push_back(kid);
        }
      }
    }
    level = std::move(next);
  }
  return found;
}

// With the server's defaults: no Server.TempDir and no TMPDIR.
class PythonBuildOutcome : public DefaultsServer {
 protected:
  void SetUp() override {
    DefaultsServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The helper's idle limit at a few seconds, with pings well inside it:
    // a restore that is not pinged is cut off as it would be at two minutes.
    config_ = writeConfig(kPublishingConfig + "[Applications]\nRuntimeSessionIdle = " +
                          std::to_string(kIdleLimit.count()) + "s\nRuntimeSessionPingFrequency = 1s\n" + database_);
    index_ = root_ / "index";
    fs::create_directories(index_);
    ::chmod(index_.c_str(), 0755);
  }

  // A bundle of the "up" app whose requirements file holds requirement;
  // the wheel named wheel (if any) lies in the bundle, sleeping as given.
  std::string bundle(const std::string& name, const std::string& requirement, const std::string& wheel = "",
                     int sleepSeconds = 0) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << AsgiManifest();
    std::ofstream(dir / "app.py") << kAsgiLifespan
                                  << "    await send({\"type\": \"http.response.start\", \"status\": 200, \"headers\": []})\n"
                                     "    await send({\"type\": \"http.response.body\", \"body\": b\"up\"})\n";
    std::ofstream(dir / "requirements.txt") << requirement << "\n";
    std::string files = "manifest.json app.py requirements.txt";
    if (!wheel.empty()) {
      makeWheel(dir, wheel, sleepSeconds);
      files += " " + wheel + "-1.0-py3-none-any.whl";
    }
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " " + files), 0);
    return out;
  }
  void makeWheel(const fs::path& dir, const std::string& name, int sleepSeconds) {
    std::ofstream(root_ / "wheel.py") << kWheelMaker;
    ASSERT_EQ(run("/usr/bin/python3 " + (root_ / "wheel.py").string() + " " + dir.string() + " " + name + " " +
                  std::to_string(sleepSeconds)),
              0);
  }
  // The stalling index on a free port, stalled; the requirement naming its
  // wheel.
  std::string stallingIndex() {
    makeWheel(index_, "fromindex", 0);
    std::ofstream(index_ / "stall");
    std::ofstream(root_ / "index.py") << kStallingIndex;
    const std::string port = capture(
        "/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); "
        "print(s.getsockname()[1], end=\"\")'");
    index_server_.emplace(std::vector<std::string>{(root_ / "index.py").string(), index_.string(), port},
                          std::vector<std::string>{}, "/usr/bin/python3");
    return "fromindex @ http://127.0.0.1:" + port + "/fromindex-1.0-py3-none-any.whl";
  }
  // The item's landing page through the server, with the key.
  std::string serve(const Publishing& s, const std::string& guid) {
    return capture("curl -s -i --max-time 90" + s.byKey + s.base + "/content/" + guid + "/");
  }
  // Waits up to limit for a pip of the server's build to run; its id, or 0.
  static pid_t pipOf(ServerProcess& p, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto pips = descendants(p.Pid(), " -m pip install ");
      if (!pips.empty()) return pips.front();
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }

  static constexpr std::chrono::seconds kIdleLimit{6};
  std::string config_;
  fs::path index_;
  std::optional<ServerProcess> index_server_;
};

TEST_P(PythonBuildOutcome, EachBuildEndsAsItReallyEnded) {
  enum class Fault { None, PipKilled, ServerKilled };
  struct Case {
    std::string name;
    Fault fault;
  } cases[] = {
      {"a restore longer than the helper's idle limit", Fault::None},
      {"a restore whose pip is killed", Fault::PipKilled},
      {"a restore cut off by a killed server", Fault::ServerKilled},
  };
  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", config_}, serverEnv());
  auto s = SetUpPublishing(*server, root_);
  ASSERT_TRUE(s) << server->Output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "item" + std::to_string(static_cast<int>(c.fault));
    const std::string created = s->PostJSON("/__api__/v1/content", R"({"name":")" + name + R"(","access_type":"acl"})");
    const std::string guid = jsonField(bodyOf(created), "guid");
    ASSERT_EQ(guid.size(), 36u) << created;

    if (c.fault == Fault::None) {
      // The environment's first interpreter start, the build's own, takes
      // well past the helper's idle limit.
      const auto slow = kIdleLimit + 6s;
      const std::string id =
          s->Upload(guid, bundle(name, "./slowstart-1.0-py3-none-any.whl", "slowstart", static_cast<int>(slow.count())));
      const auto start = std::chrono::steady_clock::now();
      const auto d = s->Follow(s->StartDeploy(guid, id));
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server->Output();
      EXPECT_NE(d.output.find("Environment ready with 1 packages"), std::string::npos) << d.output;
      EXPECT_GT(took, slow);
      const std::string reply = serve(*s, guid);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply << server->Output();
      EXPECT_EQ(bodyOf(reply), "up");
      continue;
    }

    const std::string id = s->Upload(guid, bundle(name, stallingIndex()));
    const std::string task = s->StartDeploy(guid, id);
    const pid_t pip = pipOf(*server, 90s);
    ASSERT_GT(pip, 0) << server->Output();
    if (c.fault == Fault::PipKilled) {
      ASSERT_EQ(::kill(pip, SIGKILL), 0);
      const auto d = s->Follow(task);
      EXPECT_NE(d.last.find("\"finished\":true,"), std::string::npos) << d.output;
      EXPECT_EQ(d.last.find("\"code\":0,"), std::string::npos) << d.output;
      EXPECT_NE(d.output.find("ERROR: python -m pip exited with status -9"), std::string::npos) << d.output;
      continue;
    }

    // Its lock file outlives the killed build; the next build of the same
    // bundle takes no longer than a build does.
    server->Signal(SIGKILL);
    server->Wait();
    std::error_code ec;
    bool leftLock = false;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "data" / "apps", ec)) {
      if (e.path().filename() == "build.lock") leftLock = true;
    }
    EXPECT_TRUE(leftLock);
    fs::remove(index_ / "stall");
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", config_}, serverEnv());
    const std::string port = httpPort(*server);
    ASSERT_FALSE(port.empty()) << server->Output();
    ASSERT_TRUE(server->WaitFor(kReachedTheEnd)) << server->Output();
    s->base = "http://127.0.0.1:" + port;
    const auto start = std::chrono::steady_clock::now();
    const auto d = s->Follow(s->StartDeploy(guid, id));
    EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << d.output;
    const std::string reply = serve(*s, guid);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply << server->Output();
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Output();
}

INSTANTIATE_TEST_SUITE_P(Backends, PythonBuildOutcome, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         halyard::store::testing::BackendName);

}  // namespace
}  // namespace hyit
