// Where requests run, against the real server: one that needs nothing but
// memory is answered on its I/O thread without a pool thread, and one with
// an API key waits for its proof's time once, on a timer, not on a thread.
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

// The threads of process pid that carry name.
std::vector<std::string> threadsNamed(pid_t pid, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) out.push_back(task.path().filename().string());
  }
  return out;
}

int poolThreadsOf(pid_t pid) { return static_cast<int>(threadsNamed(pid, "halyard-pool").size()); }

struct Reply {
  int code = 0;
  double seconds = 0;
};

// n requests at once, each on a connection of its own, with the extra curl
// arguments; status and time of each.
std::vector<Reply> atOnce(int n, const std::string& curlArgs, const std::string& url) {
  std::vector<Reply> out;
  std::istringstream lines(capture("seq " + std::to_string(n) + " | xargs -P " + std::to_string(n) +
                                   " -I{} curl -s -o /dev/null -w '%{http_code} %{time_total}\\n' " + curlArgs + " '" +
                                   url + "'"));
  Reply r;
  while (lines >> r.code >> r.seconds) out.push_back(r);
  return out;
}

// Runs the server it makes on two CPUs, as a pinned deployment would: two
// I/O threads and a pool whose resting size is two.
class PinnedServer : public ResolvedServer {
 protected:
  std::unique_ptr<ServerProcess> startPinned(const std::string& config) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    if (::sched_getaffinity(0, sizeof saved, &saved) != 0) return nullptr;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; cpu++) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &two);
        picked++;
      }
    }
    // The child inherits the mask of the thread that forks it.
    if (::sched_setaffinity(0, sizeof two, &two) != 0) return nullptr;
    auto p = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", config});
    ::sched_setaffinity(0, sizeof saved, &saved);
    return p;
  }
};

TEST_F(PinnedServer, AnonymousAPIRequestsAreAnsweredWithoutAPoolThread) {
  auto p = startPinned(writeConfig(kPublishingConfig));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor(kReachedTheEnd));
  const std::string port = httpPort(*p);
  ASSERT_FALSE(port.empty());
  const int before = poolThreadsOf(p->Pid());
  // The pool starts its threads as work comes: none may come.
  std::vector<Reply> replies = atOnce(16, "", "http://127.0.0.1:" + port + "/__api__/v1/tasks/x");
  ASSERT_EQ(replies.size(), 16u);
  for (const Reply& r : replies) EXPECT_EQ(r.code, 401);
  EXPECT_EQ(poolThreadsOf(p->Pid()), before);
  const std::string answer = capture("curl -s http://127.0.0.1:" + port + "/__api__/v1/tasks/x");
  EXPECT_NE(answer.find("\"code\":24,"), std::string::npos) << answer;
}

TEST_F(PinnedServer, AKeyRequestWaitsOneProofOnATimerAndManyWaitWithoutThreads) {
  auto p = startPinned(writeConfig(kPublishingConfig + kDefaultHashCosts));
  ASSERT_TRUE(p);
  auto s = SetUpPublishing(*p, root_);
  ASSERT_TRUE(s);
  const std::regex measured("API key check took ([0-9]+) ms");
  std::smatch m;
  const std::string out = p->Output();
  ASSERT_TRUE(std::regex_search(out, m, measured)) << out;
  const double proof = std::stod(m[1].str()) / 1000;
  ASSERT_GT(proof, 0.01) << "a proof too quick to tell a wait from none";

  const std::string url = s->base + "/__api__/v1/tasks/x";
  // The first use proves the key; the ones after it are answered from the
  // cache of proven keys and held for a proof's time.
  std::vector<Reply> first = atOnce(1, s->byKey, url);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_NE(first[0].code, 401);
  const int before = poolThreadsOf(p->Pid());
  constexpr int kAtOnce = 24;
  std::vector<Reply> replies = atOnce(kAtOnce, s->byKey, url);
  const int after = poolThreadsOf(p->Pid());
  ASSERT_EQ(replies.size(), static_cast<size_t>(kAtOnce));
  double slowest = 0;
  for (const Reply& r : replies) {
    EXPECT_EQ(r.code, first[0].code);
    // Held for the proof's time, but only once (the service-token step and
    // the key provider share the lookup).
    EXPECT_GE(r.seconds, proof * 0.9);
    slowest = std::max(slowest, r.seconds);
  }
  EXPECT_LT(slowest, proof * 1.8) << "proof " << proof << " s";
  // A wait on a thread would have grown the pool to about one thread per
  // waiting request.
  EXPECT_LT(after - before, kAtOnce / 3) << before << " threads before, " << after << " after";
}

// No request, whichever rows it passes and wherever it moves to the pool,
// touches the database from an I/O thread: a trace of those threads while
// requests of every kind come shows their sockets and never a file of the
// store.
TEST_F(ResolvedServer, NoRequestReadsTheStoreOnAnIOThread) {
  if (run("command -v strace > /dev/null") != 0) GTEST_SKIP() << "strace is not installed (scripts/install-deps)";
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::vector<std::string> io = threadsNamed(p.Pid(), "halyard-io");
  ASSERT_FALSE(io.empty());
  const fs::path trace = root_ / "io.trace";
  std::string command = "strace -qq -y -e trace=pread64,pwrite64,read,write,fcntl,sendmsg,recvmsg,sendto,recvfrom -o " +
                        trace.string();
  for (const std::string& tid : io) command += " -p " + tid;
  const std::string tracer = capture("sh -c '" + command + " > /dev/null 2>&1 & echo $!'");
  ASSERT_FALSE(tracer.empty());
  std::this_thread::sleep_for(500ms);

  const std::string api = s->base + "/__api__/v1/tasks/x";
  const std::vector<std::string> requests = {
      "curl -s -o /dev/null " + api,
      "curl -s -o /dev/null" + s->byKey + api,
      "curl -s -o /dev/null -b " + s->viewerJar + " " + api,
      "curl -s -o /dev/null " + s->base + "/content/5b1a0c2e-0000-4000-8000-000000000001/",
      "curl -s -o /dev/null " + s->base + "/a/vanity/path/",
      "curl -s -o /dev/null -b " + s->viewerJar + " " + s->base + "/__api__/v1/content",
  };
  for (const std::string& r : requests) {
    SCOPED_TRACE(r);
    EXPECT_EQ(run(r), 0);
  }
  std::this_thread::sleep_for(200ms);
  run("kill -INT " + tracer + "; while kill -0 " + tracer + " 2>/dev/null; do sleep 0.05; done");
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const std::string got = text.str();
  // The trace saw the exchanges; none of them on a file of the database.
  EXPECT_NE(got.find("socket:"), std::string::npos) << got.substr(0, 2000);
  for (const std::string file : {".db>", ".db-wal>", ".db-shm>"}) {
    EXPECT_EQ(got.find(file), std::string::npos) << got.substr(got.find(file) > 500 ? got.find(file) - 500 : 0, 1000);
  }
}

}  // namespace
}  // namespace hyit
