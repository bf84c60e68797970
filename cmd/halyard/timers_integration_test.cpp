// Countdowns on the real server: requests to proxied content, each on a new
// connection, start no thread in the server but the blocking pool's (the
// idle countdowns of the worker they reach run on timers), counted by perf
// from the kernel's thread-creating calls.
#include <sys/wait.h>

#include <map>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

const std::string kHelloApp = kAsgiLifespan + R"(    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"hello"})
)";

// perf counting the calls that create threads and processes in one
// process until Stop.
class CloneCounter {
 public:
  CloneCounter(pid_t target, const fs::path& out) : out_(out) {
    const std::string pid = std::to_string(target);
    std::vector<std::string> args = {"perf", "stat", "-x,", "-o", out.string(), "-p", pid, "-e",
                                     "syscalls:sys_enter_clone,syscalls:sys_enter_clone3,syscalls:sys_enter_fork,"
                                     "syscalls:sys_enter_vfork"};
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
    // Counting starts once perf has attached to every thread.
    std::this_thread::sleep_for(1s);
  }

  // The calls counted by event name; empty when perf failed.
  std::map<std::string, long> Stop() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::map<std::string, long> counts;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("^([0-9]+),[^,]*,syscalls:([a-z0-9_]+)"))) {
        counts[m[2].str()] = std::stol(m[1].str());
      }
    }
    return counts;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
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
  if (run("perf stat -e syscalls:sys_enter_clone3 -- true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "perf cannot count system calls here";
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
  CloneCounter counter(p.Pid(), root_ / "clones.csv");
  // One curl, a new connection for each of the 100 requests; a pause now
  // and then lets the worker's idle countdown start.
  std::string urls;
  for (int i = 0; i < 25; i++) urls += " -o /dev/null " + url;
  std::string codes;
  for (int round = 0; round < 4; round++) {
    codes += capture("curl -s -w '%{http_code}\\n' -H 'Connection: close'" + urls);
    std::this_thread::sleep_for(200ms);
  }
  const auto counts = counter.Stop();
  const int poolStarted = poolThreads(p.Pid()) - poolBefore;
  std::string want;
  for (int i = 0; i < 100; i++) want += "200\n";
  EXPECT_EQ(codes, want);
  ASSERT_EQ(counts.size(), 4u) << "perf counted nothing";
  for (const auto& [call, n] : counts) EXPECT_EQ(n, call == "sys_enter_clone3" ? poolStarted : 0) << call;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
