/*
 * Checks the region table, the switches and the gating of region loggers by comparing what the
 * default logger writes. The registry and the default logger are process-wide, so the fixture puts
 * names, switches and level into a known state before each test. Region numbers on both sides of
 * 128 are used, because the enabled check takes a different path for each.
 */
#include "zqlog/debug_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/fmt.h"
#include "zqlog/test_support.h"

namespace halyard::zqlog {
namespace {

using testing::DefaultLoggerCapture;
using testing::kFakeStamp;
using testing::Lines;

// Gives the expected line with the fake clock's stamp, without a trailing newline.
std::string line(const std::string& rest) { return Sprintf("time=\"%s\" %s", kFakeStamp, rest); }

class DebugRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 130 is the one registered number beyond the range of the atomic bits, so it is answered from
    // the locked map.
    RegisterRegions({{1, "config"}, {10, "proxy"}, {23, "queue"}, {26, "gitproc"}, {130, "far"}});
    // An empty list turns off whatever an earlier test left enabled.
    InitDebugLogs({});
    DefaultLogger()->SetLevel(LogLevelDebug);
    // Comes last so that output from the setup itself cannot show up in a test's expected lines.
    capture_.Reset();
  }
  std::vector<std::string> lines() const { return Lines(capture_.Text()); }

  DefaultLoggerCapture capture_;
};

TEST_F(DebugRegionTest, NamesAreMatchedExactly) {
  EXPECT_EQ(RegionByName("config"), 1);
  // Lookup is case-sensitive, and a miss gives 0, the number that means no region.
  EXPECT_EQ(RegionByName("Config"), 0);
  EXPECT_EQ(RegionByName("nope"), 0);
  EXPECT_EQ(RegionName(23), "queue");
  EXPECT_EQ(RegionName(99), "");
  EXPECT_THAT(Regions(), ::testing::UnorderedElementsAre(1, 10, 23, 26, 130));
  EXPECT_THAT(RegionNames(), ::testing::UnorderedElementsAre("config", "proxy", "queue", "gitproc", "far"));
}

TEST_F(DebugRegionTest, InitDebugLogsEnablesExactlyTheListAndAnnouncesEach) {
  Enable(10);
  // With 10 held in a bit and 130 only in the map, the next call has to switch off both kinds.
  Enable(130);
  // The 0 is skipped without an announcement, while the repeated 23 is announced twice.
  InitDebugLogs({0, 23, 23});
  EXPECT_TRUE(Enabled(23));
  EXPECT_FALSE(Enabled(10));
  EXPECT_FALSE(Enabled(130));
  EXPECT_FALSE(Enabled(0));
  EXPECT_EQ(lines(), (std::vector<std::string>{line("level=info msg=\"Debug logging enabled for area: queue\""),
                                               line("level=info msg=\"Debug logging enabled for area: queue\"")}));
}

TEST_F(DebugRegionTest, RegionLoggersFollowTheEnabledStateAndTheLevel) {
  // Both sides of the lock-free mirror: numbers below 128 and above.
  for (ProductRegion region : {10, 130}) {
    SCOPED_TRACE(region);
    // Drops the lines of the previous region, since the comparison below covers the whole captured
    // text.
    capture_.Reset();
    auto logger = NewDebugLogger(region);
    std::string name = RegionName(region);
    logger->Debugf("before");
    Enable(region);
    EXPECT_TRUE(logger->Enabled());
    logger->Debugf("on %d", 1);
    // The region is enabled, but the level is still debug, so this trace entry is not written.
    logger->Tracef("trace needs TRACE");
    // The opposite case: the region stays on and the logger's level alone suppresses the debug
    // entry.
    DefaultLogger()->SetLevel(LogLevelInfo);
    logger->Debugf("level too low");
    DefaultLogger()->SetLevel(LogLevelTrace);
    logger->Tracef("traced");
    Disable(region);
    logger->Debugf("after");
    logger->Tracef("after");
    logger->Infof("info is never gated");
    // Restores the level for the next region; left at trace, it would let the first Tracef
    // through.
    DefaultLogger()->SetLevel(LogLevelDebug);
    // Of eight logging calls three survive: one debug and one trace entry with both gates open,
    // and the info entry, written although the region is off again.
    EXPECT_EQ(lines(), (std::vector<std::string>{line("level=debug msg=\"on 1\" region=" + name),
                                                 line("level=trace msg=traced region=" + name),
                                                 line("level=info msg=\"info is never gated\" region=" + name)}));
  }
}

TEST_F(DebugRegionTest, SubRegionsAndFieldsKeepTheGateButWithFieldDropsIt) {
  auto logger = NewDebugLogger(26);
  auto bundler = logger->WithSubRegion("GitBundler");
  auto withJob = logger->WithFields({{"job", 4}});
  // WithField returns an ordinary Logger, so its debug entry below is written while region 26 is
  // still disabled.
  auto plain = logger->WithField("x", 1);
  bundler->Debugf("gated");
  withJob->Debugf("gated");
  plain->Debugf("not gated");
  Enable(26);
  bundler->Debugf("cloning");
  withJob->Debugf("job");
  // Fields appear sorted by name whatever the order they were added in: job precedes region, and
  // region precedes sub_region.
  EXPECT_EQ(lines(), (std::vector<std::string>{line("level=debug msg=\"not gated\" region=gitproc x=1"),
                                               line("level=debug msg=cloning region=gitproc sub_region=GitBundler"),
                                               line("level=debug msg=job job=4 region=gitproc")}));
}

TEST_F(DebugRegionTest, UnregisteredRegionsHaveAnEmptyNameAndStillGate) {
  auto logger = NewDebugLogger(99);
  // Bound while the region is off; the same callback has to print after Enable, which shows that
  // the state is not fixed at binding.
  auto bound = BindPrintf(std::shared_ptr<const DebugLogger>(logger), Level::Debug);
  logger->Debugf("off");
  bound("off");
  Enable(99);
  logger->Debugf("on");
  bound("bound %s", "on");
  // An empty value is written without quotes, so the line ends right after the equals sign.
  EXPECT_EQ(lines(), (std::vector<std::string>{line("level=debug msg=on region="),
                                               line("level=debug msg=\"bound on\" region=")}));
}

}  // namespace
}  // namespace halyard::zqlog
