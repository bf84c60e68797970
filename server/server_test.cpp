/*
 * Tests the start-up checks, the graceful shutdown and the signal subscribers by the log lines and
 * return values they give. Capturing loggers, and the struct lines for the deprecated interface,
 * collect the output for comparison. The leak mode, the published configuration and the open-file
 * limit belong to the whole process, so the tests that change them reset them for those that
 * follow.
 */
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "project/project.h"
#include "server/graceful.h"
#include "util/fmt.h"
#include "server/process_flags.h"
#include "util/leak_checker.h"
#include "zqlog/capturing_logger.h"

namespace halyard::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct lines final : zqlog::DeprecatedLogger {
  std::vector<std::string> out;
  // Formats at once, because args is only a view of the caller's values.
  void LogfV(std::string_view format, std::span<const Value> args) override { out.push_back(VSprintf(format, args)); }
};

TEST(CheckForVersionTest, OnlyTheExactFlagAnywhereCounts) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"halyard", "--config", "--version"}, true},
      {{"halyard", "-version"}, true},
      {{"halyard", "---version"}, false},
      {{"halyard", "--Version"}, false},
      {{"halyard", "--version=true"}, false},
      {{"halyard"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    lines out;
    EXPECT_EQ(CheckForVersion(out, c.args), c.want);
    if (c.want) {
      EXPECT_THAT(out.out, ElementsAre("Version: " + project::Version(), "Build: " + project::Build()));
    } else {
      EXPECT_TRUE(out.out.empty());
    }
  }
}

TEST(CheckForUtilityFlagsTest, GenerateConfigIsFoundInsideLongerArguments) {
  const std::vector<std::string> args = {"halyard", "--generate-config=/tmp/out.gcfg"};
  EXPECT_EQ(CheckForUtilityFlags(args), (std::set<std::string>{"generate-config"}));
  const std::vector<std::string> none = {"halyard", "--config", "x"};
  EXPECT_TRUE(CheckForUtilityFlags(none).empty());
}

TEST(GracefulShutdownTest, ReturnsTheContextErrorAfterTheWaitOrItsTimeout) {
  auto capture = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();

  util::WaitGroup done;
  // The group is empty, so the wait ends at once and no timeout line is logged; the result is
  // still the context's error, not success.
  auto err = internal::gracefulShutdown(ctx, done, Duration(1s), *capture);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(errors::Is(*err, ErrCanceled));
  EXPECT_TRUE(capture->Messages().empty());

  // A task that never ends: the wait gives up, says so, and still returns
  // the cancellation.
  util::WaitGroup stuck;
  // One Add without its Done keeps the group above zero for the whole 200 ms.
  stuck.Add(1);
  auto start = std::chrono::steady_clock::now();
  err = internal::gracefulShutdown(ctx, stuck, Duration(200ms), *capture);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(errors::Is(*err, ErrCanceled));
  EXPECT_THAT(capture->Messages(), ElementsAre("Warning: Timeout waiting 200ms for graceful shutdown"));
  // Balances the Add, so that the group is at zero when it is destroyed.
  stuck.Done();
}

TEST(GracefulSubscriberTest, CallbacksRunInOrderOnEverySignalAndAnErrorStopsNone) {
  std::vector<std::string> ran;
  std::mutex mu;
  Subscribe("first", [&](int sig) -> Status {
    std::lock_guard lock(mu);
    ran.push_back("first " + SignalName(sig));
    // The first callback fails on each signal; the second must still run after it.
    return Unexpected(errors::New("refused"));
  });
  Subscribe("second", [&](int sig) -> Status {
    std::lock_guard lock(mu);
    ran.push_back("second " + SignalName(sig));
    return Ok();
  });
  // Called directly, without raising a signal, so both signals run in a known order for the check
  // below.
  internal::runCallbacks(SIGTERM);
  internal::runCallbacks(SIGINT);
  EXPECT_THAT(ran, ElementsAre("first terminated", "second terminated", "first interrupt", "second interrupt"));
}

TEST(PrintRLimitsTest, WritesTheOpenFileLimitsAsJSON) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lower = saved;
  // A soft limit of its own sets it apart from the hard one in the expected JSON, which shows that
  // the two are not swapped. An unprivileged process may lower its soft limit and raise it again
  // up to the hard one.
  lower.rlim_cur = 321;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  auto capture = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  ASSERT_TRUE(PrintRLimits(*capture).has_value());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_THAT(capture->Messages(),
              ElementsAre("Resource limits: {\"nofile\":{\"soft\":321,\"hard\":" +
                          std::to_string(static_cast<uint64_t>(saved.rlim_max)) + "}}"));
}

TEST(ConfigureLeakCheckerTest, ModesAreTakenFromTheConfigurationAndUnknownOnesIgnored) {
  auto capture = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // Publishes a fresh default configuration each time, since ConfigureLeakChecker reads the
  // published one and logs through its logger.
  auto set = [&](const std::string& mode) {
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg.has_value());
    (*cfg)->Debug.DetectLeaks = config::DetectLeaksType(mode);
    (*cfg)->SetLogger(capture);
    config::SetConfig(*cfg);
    ASSERT_TRUE(ConfigureLeakChecker().has_value());
  };
  set("Warn");
  // The modes are case-sensitive: "Warn" is unknown and leaves detection off.
  EXPECT_THAT(capture->Messages(), ElementsAre("Ignoring unknown leak detection mode: Warn"));
  { auto unchecked = util::NewLeakChecker(); }  // off: nothing to report
  EXPECT_EQ(capture->Messages().size(), 1u);

  capture->Clear();
  set("warn");
  { auto leaked = util::NewLeakChecker(); }
  {
    auto closed = util::NewLeakChecker();
    ASSERT_TRUE(closed->Close().has_value());
  }
  auto msgs = capture->Messages();
  // One line for the mode and one for the checker destroyed unclosed; the closed one adds none.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Leak detection: 'warn'; GC will be invoked every second");
  EXPECT_THAT(msgs[1], ::testing::StartsWith("Warning: Leak detected; allocation stack follows.\n"));
  util::SetLeakCheckMode(util::LeakCheckMode::Off);
  config::SetConfig(nullptr);
}

}  // namespace
}  // namespace halyard::server
