/*
 * Tests region registration, runtime switching of per-region debug logging, and the dump of all
 * thread stacks, both called directly and triggered by SIGUSR1. The dump tests park named threads
 * on a condition variable, so the expected names, states and frames hold still while the text is
 * checked. The signal test needs its signals blocked before any other thread starts, and it polls
 * a capturing logger because the dump arrives asynchronously.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "logger/debug/full_stack.h"
#include "logger/debug/regions.h"
#include "logger/debug/signal_dumper.h"
#include "util/fmt.h"
#include "util/signals.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/test_support.h"

namespace halyard::logger::debug {
namespace {

using ::testing::HasSubstr;
using zqlog::testing::DefaultLoggerCapture;
using zqlog::testing::Lines;

TEST(RegionTableTest, IsRegisteredAtStartUp) {
  EXPECT_EQ(zqlog::Regions().size(), 46u);
  // Names match case-sensitively, and an unknown or empty name maps to 0.
  struct Case {
    const char* name;
    ProductRegion want;
  } cases[] = {{"config", Config},
               {"proxy", Proxy},
               {"oauth-integration", OAuthIntegration},
               {"permissions", Permissions},
               {"kubernetes", Kubernetes},
               {"Config", 0},
               {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zqlog::RegionByName(c.name), c.want);
  }
  // An id that has no name gives an empty string.
  EXPECT_EQ(zqlog::RegionName(43), "");
}

TEST(SyncDebugLoggersTest, AnnouncesChangesInAscendingOrder) {
  DefaultLoggerCapture capture;
  zqlog::InitDebugLogs({Cleanup, Proxy, 99});
  // Drops whatever was captured during setup, so only the changes made by the next call are
  // compared.
  capture.Reset();
  SyncDebugLoggers({Proxy, Config, 0, 200});
  EXPECT_TRUE(zqlog::Enabled(Config));
  EXPECT_TRUE(zqlog::Enabled(Proxy));
  EXPECT_FALSE(zqlog::Enabled(Cleanup));
  EXPECT_TRUE(zqlog::Enabled(99));  // unregistered: left alone
  EXPECT_FALSE(zqlog::Enabled(200));
  std::vector<std::string> got;
  // Keeps the text from msg= onward, so the leading fields of a log line do not matter. Proxy was
  // on before and stays on, hence it has no line.
  for (const std::string& l : Lines(capture.Text())) got.push_back(l.substr(l.find("msg=")));
  EXPECT_EQ(got, (std::vector<std::string>{"msg=\"Debug logging is now enabled for area: config\"",
                                           "msg=\"Debug logging is now disabled for area: cleanup\""}));
}

// A completely filled buffer counts as too small: 3000 bytes fill 1024 and 2048, and only the 4096
// buffer has room to spare.
TEST(FullStackTest, BufferDoublesUntilTheDumpFits) {
  const std::string dump(3000, 'x');
  std::vector<size_t> asked;
  std::string got = internal::fullStackWith([&](std::span<char> buf) {
    asked.push_back(buf.size());
    size_t n = std::min(buf.size(), dump.size());
    std::copy_n(dump.begin(), n, buf.begin());
    return n;
  });
  EXPECT_EQ(got, dump);
  EXPECT_EQ(asked, (std::vector<size_t>{1024, 2048, 4096}));
}

// Threads that wait, named, until released.
class parkedThreads {
 public:
  // Returns only once all n threads have counted themselves in. Each sets its name first, so the
  // names are visible to a dump taken right after construction.
  explicit parkedThreads(int n) {
    for (int i = 0; i < n; i++) {
      threads_.emplace_back([this, i] {
        pthread_setname_np(pthread_self(), Sprintf("parked-%d", i).c_str());
        std::unique_lock lock(mu_);
        started_++;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      });
    }
    std::unique_lock lock(mu_);
    // Shares cv_ with the parked threads; the predicates sort out whose wake-up it is.
    cv_.wait(lock, [&] { return started_ == n; });
  }
  // The flag is set under the mutex so that no waiter can miss it, and the joins must finish
  // before the mutex and condition variable are destroyed.
  ~parkedThreads() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

int countOf(const std::string& text, const std::regex& re) {
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(FullStackTest, ShowsEveryThreadWithItsFrames) {
  parkedThreads parked(4);
  std::string dump = FullStack();
  EXPECT_GT(dump.size(), 1024u);
  // The second alternative catches the first header, which has no newline before it.
  EXPECT_EQ(countOf(dump, std::regex("\nthread [0-9]+ |^thread [0-9]+ ")), LiveThreads());
  for (int i = 0; i < 4; i++) EXPECT_THAT(dump, HasSubstr(Sprintf("\"parked-%d\" [S (sleeping)]:\n  #0 ", i)));
  // On Linux the main thread's id equals the process id.
  EXPECT_THAT(dump, HasSubstr(Sprintf("thread %d ", ::getpid())));
  // Exported names resolve, demangled.
  EXPECT_THAT(dump, HasSubstr(" testing::Test::Run()+0x"));
  EXPECT_THAT(dump, HasSubstr(" pthread_cond_wait+0x"));
  EXPECT_THAT(dump, ::testing::Not(HasSubstr("(no answer)")));
}

// Waits until the capture holds n messages or a few seconds passed.
bool waitForMessages(const zqlog::CapturingLogger& logger, size_t n) {
  // 500 rounds of 10 ms give a limit of about five seconds.
  for (int i = 0; i < 500 && logger.Messages().size() < n; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return logger.Messages().size() >= n;
}

TEST(SignalDumperTest, UserSignalOneDumpsAllThreadsOncePerSignal) {
  // As in main: block the handled signals before any thread starts.
  util::signals::BlockProcessSignals();
  ASSERT_TRUE(util::signals::StartSignalThread());
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo, false});
  parkedThreads parked(2);

  StartSignalDumper(logger);
  StartSignalDumper(logger);  // replaces the first: still one dump per signal
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_TRUE(waitForMessages(*logger, 1));
  // Leaves time for a surplus second dump to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> got = logger->Messages();
  ASSERT_EQ(got.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got[0], m,
                                std::regex("^User requested a stack dump of all threads\\. Live threads: ([0-9]+)\n")));
  int live = std::stoi(m[1]);
  EXPECT_GE(live, 4);  // main, signal thread, two parked
  EXPECT_GT(countOf(got[0], std::regex("\nthread [0-9]+ ")), 1);
  EXPECT_THAT(got[0], HasSubstr("\"parked-1\""));

  StopSignalDumper();
  // A repeated stop must be harmless.
  StopSignalDumper();
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);  // nobody listens: ignored
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logger->Messages().size(), 1u);
  util::signals::StopSignalThread();
}

}  // namespace
}  // namespace halyard::logger::debug
