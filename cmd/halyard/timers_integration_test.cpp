// Countdowns on the real server: requests to proxied content, each on a new
// connection, start no thread in the server but the blocking pool's (the
// idle countdowns of the worker they reach run on timers), as perf records
// the kernel's new tasks.
#include <sys/wait.h>

#include <sstream>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

const std::string kHelloApp = kAsgiLifespan + R"(    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"hello"})
)";

// perf recording every task (thread or process) the server creates until
// Stop, each by the name of the thread that created it.
class TaskRecorder {
 public:
  TaskRecorder(pid_t target, const fs::path& out) : out_(out) {
    const std::string pid = std::to_string(target);
    std::vector<std::string> args = {"perf", "record", "-q", "-e", "task:task_newtask", "-o", out.string(), "-p", pid};
    // perf gives up when a thread ends while it attaches to each in turn:
    // a second try then finds the threads that are left.
    for (int attempt = 0; attempt < 3 && !started_; attempt++) started_ = start(args);
  }

  // The creators' names, one per task created; nullopt when perf failed.
  std::optional<std::vector<std::string>> Stop() {
    if (!started_) return std::nullopt;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // perf ends by raising the signal again once its file is written.
    const bool ended = WIFSIGNALED(status) ? WTERMSIG(status) == SIGINT : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ended) return std::nullopt;
    std::vector<std::string> creators;
    std::istringstream in(capture("perf script -i " + out_.string() + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("^\\s*(\\S+)\\s.*task:task_newtask:"))) creators.push_back(m[1].str());
    }
    return creators;
  }

 private:
  // True once perf has written its file's header and is still running,
  // that is, once it has attached to every thread.
  bool start(std::vector<std::string> args) {
    fs::remove(out_);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("perf", argv.data());
      ::_exit(127);
    }
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::error_code ec;
      if (fs::file_size(out_, ec) > 0 && !ec) {
        // The header comes just before the events are enabled.
        std::this_thread::sleep_for(200ms);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  fs::path out_;
  pid_t pid_ = -1;
  bool started_ = false;
};

int poolThreads(pid_t pid) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "halyard-pool") n++;
  }
  return n;
}

class ServerThreads : public ResolvedServer {
 protected:
  std::string archive() { return AsgiBundle(root_, "hello", kHelloApp); }
};

TEST_F(ServerThreads, RequestsOnNewConnectionsToProxiedContentStartNoThread) {
  if (run("perf record -q -e task:task_newtask -o " + (root_ / "probe.data").string() + " -- true >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "perf cannot record new tasks here";
  }
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // The worker's idle countdown starts whenever the client pauses and is
  // cleared by its next request; it never runs out here, so no new worker
  // (with threads of its own) is started.
  const auto d = s->Deploy(R"({"name":"hello","access_type":"all","idle_timeout":60,"max_processes":1})", archive());
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last << p.Output();
  const std::string url = s->base + "/content/" + d.guid + "/";
  // The first request starts the worker, which has threads of its own.
  std::string first;
  for (int i = 0; i < 100 && first != "200"; i++) {
    first = capture("curl -s -o /dev/null -w '%{http_code}' " + url);
    if (first != "200") std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(first, "200") << p.Output();
  std::this_thread::sleep_for(500ms);

  // The blocking pool starts its base threads as concurrent work first
  // needs them, which a loaded machine can make happen in this window:
  // those are counted and allowed, nothing else.
  const int poolBefore = poolThreads(p.Pid());
  TaskRecorder recorder(p.Pid(), root_ / "tasks.data");
  // One curl, a new connection for each of the 100 requests; a pause now
  // and then lets the worker's idle countdown start.
  std::string urls;
  for (int i = 0; i < 25; i++) urls += " -o /dev/null " + url;
  std::string codes;
  for (int round = 0; round < 4; round++) {
    codes += capture("curl -s -w '%{http_code}\\n' -H 'Connection: close'" + urls);
    std::this_thread::sleep_for(200ms);
  }
  const auto creators = recorder.Stop();
  const int poolStarted = poolThreads(p.Pid()) - poolBefore;
  std::string want;
  for (int i = 0; i < 100; i++) want += "200\n";
  EXPECT_EQ(codes, want);
  ASSERT_TRUE(creators) << "perf recorded nothing";
  // The process's timers start the periodic store polls on threads of
  // their own whether or not requests come; any other new task is a pool
  // thread or a fault.
  int others = 0;
  std::string names;
  for (const auto& c : *creators) {
    if (c == "halyard-timers") continue;
    others++;
    names += " " + c;
  }
  EXPECT_EQ(others, poolStarted) << "tasks created by" << names;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
