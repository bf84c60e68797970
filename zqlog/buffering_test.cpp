/*
 * Exercises two ways of holding log entries: a capturing logger that keeps texts in memory, and a
 * root logger that holds entries between Buffer and Flush. The capturing tests read texts back
 * through Messages and MessagesFrom. The buffering tests share a fixture whose root logger writes
 * to an in-memory writer, so what has been written can be compared at each step. Time comes from a
 * fake clock, which makes whole lines predictable. The last test runs in a child process, because
 * a fatal entry ends the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/context.h"
#include "util/fmt.h"
#include "otel/api/trace.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/logger.h"
#include "zqlog/test_support.h"

namespace halyard::zqlog {
namespace {

using testing::fakeNowMs;
using testing::kFakeStamp;
using testing::Lines;
using testing::MemoryWriter;
using testing::NewTestLogger;

// Builds the expected text line for an entry stamped with the unadvanced fake clock.
std::string line(const std::string& rest) { return Sprintf("time=\"%s\" %s", kFakeStamp, rest); }

TEST(CapturingLoggerTest, CapturesBareMessagesFromItsLevelUp) {
  auto logger = NewCapturingLogger({LogLevelInfo, false});
  logger->Debugf("hidden");
  logger->Infof("step %d", 2);
  // An entry made through a derived logger has to land in the same capture, and without its field,
  // because only bare messages are kept here.
  logger->WithField("task", 7)->Warnf("from derived");
  // The snapshot is a copy, so the error logged next must not appear in it, while a fresh
  // Messages() call sees all three.
  std::vector<std::string> snapshot = logger->Messages();
  logger->Errorf("later");
  EXPECT_EQ(snapshot, (std::vector<std::string>{"step 2", "from derived"}));
  EXPECT_EQ(logger->Messages().size(), 3u);
  logger->Clear();
  EXPECT_TRUE(logger->Messages().empty());
}

TEST(CapturingLoggerTest, MessagesFromReturnsTheTailAndTheWholeCount) {
  auto logger = NewCapturingLogger({LogLevelInfo, false});
  for (const char* m : {"a", "b", "c"}) logger->Infof("%s", m);
  struct Case {
    std::size_t start;
    // Start 3 equals the number of messages and 7 lies beyond it: both give an empty tail, yet the
    // count stays 3.
    std::vector<std::string> want;
  } cases[] = {{0, {"a", "b", "c"}}, {2, {"c"}}, {3, {}}, {7, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto tail = logger->MessagesFrom(c.start);
    EXPECT_EQ(tail.Messages, c.want);
    EXPECT_EQ(tail.Count, 3u);
  }
}

TEST(CapturingLoggerTest, WithMetadataKeepsWholeTextLines) {
  auto logger = NewCapturingLogger({LogLevelDebug, true});
  // Captured lines include the time in this mode, so the clock has to be fixed before anything is
  // logged.
  logger->Impl()->CoreLogger()->SetClock(&testing::FakeNow);
  logger->WithField("task", 7)->Debugf("step %d", 3);
  // The kept text is the formatter's whole output, including its final newline. The message is
  // quoted because it contains a space.
  EXPECT_EQ(logger->Messages(), (std::vector<std::string>{line("level=debug msg=\"step 3\" task=7\n")}));
}

class BufferingTest : public ::testing::Test {
 protected:
  // This is 2024-03-05T14:07:09.042Z in milliseconds since the epoch.
  static constexpr int64_t kStart = 1709647629042;
  // The fake time is shared beyond one test, so a test that advances it would otherwise shift the
  // stamps of those that follow.
  void TearDown() override { fakeNowMs = kStart; }
  std::vector<std::string> lines() const { return Lines(out_->Text()); }

  // Has to stay declared before root_: members are initialized in declaration order, and root_ is
  // built from this writer.
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<LoggerImpl> root_ = NewTestLogger(out_, LogLevelInfo);
};

TEST_F(BufferingTest, FlushWritesThroughTheSettingsInForceThen) {
  root_->Buffer();
  // Held although the level is still info at this point; the level is applied at the flush, not at
  // the call.
  root_->Debugf("debug %d", 1);
  root_->Infof("info");
  EXPECT_EQ(out_->Text(), "");

  root_->SetLevel(LogLevelDebug);
  root_->SetFormatter(FormatJSON);
  fakeNowMs += 1000;  // lines carry the flush time
  root_->Flush();
  // Both lines show 14:07:10.042, one second after the calls were made, and both are JSON although
  // text was in force when they were logged.
  EXPECT_EQ(lines(), (std::vector<std::string>{R"({"level":"debug","msg":"debug 1","time":"2024-03-05T14:07:10.042Z"})",
                                               R"({"level":"info","msg":"info","time":"2024-03-05T14:07:10.042Z"})"}));

  out_->Reset();
  root_->Debugf("direct");  // writing again, through the level
  root_->Flush();           // not buffering: nothing
  // The single write is the direct debug entry. A second Flush must not write the earlier entries
  // again.
  EXPECT_EQ(out_->Writes(), 1);
}

TEST_F(BufferingTest, EntriesBelowTheFlushLevelAreDropped) {
  root_->Buffer();
  // The level stays at info up to the flush, so this entry is held and then discarded.
  root_->Debugf("dropped");
  root_->Warnf("kept");
  root_->Flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{line("level=warning msg=kept")}));
}

TEST_F(BufferingTest, DerivedLoggersInterleaveInCallOrderAndEarlierOnesWriteAtOnce) {
  // Derived before Buffer, so it is unaffected by buffering and its entry is written ahead of r1
  // and d1, which were logged earlier.
  auto before = root_->WithField("early", 1);
  root_->Buffer();
  auto during = root_->WithField("d", 1);
  auto grandchild = during->WithField("g", 2);
  root_->Infof("r1");
  during->Infof("d1");
  before->Infof("immediate");
  grandchild->Infof("g1");
  root_->Infof("r2");
  EXPECT_EQ(lines(), (std::vector<std::string>{line("level=info msg=immediate early=1")}));

  out_->Reset();
  root_->Flush();
  // Root, child and grandchild share one queue: the order is that of the calls, not grouped by
  // logger.
  EXPECT_EQ(lines(), (std::vector<std::string>{line("level=info msg=r1"), line("level=info msg=d1 d=1"),
                                               line("level=info msg=g1 d=1 g=2"), line("level=info msg=r2")}));

  out_->Reset();
  // The flush also ends buffering for loggers derived while it was on. They write directly again,
  // and the info level drops this debug entry at once.
  during->Debugf("level applies again");
  grandchild->Infof("direct");
  EXPECT_EQ(lines(), (std::vector<std::string>{line("level=info msg=direct d=1 g=2")}));
}

TEST_F(BufferingTest, TracedEntriesAreWrittenAheadOfHeldEntries) {
  root_->Buffer();
  root_->Infof("held");
  otel::api::TraceID trace;
  // A non-zero fill gives the ids recognizable text: 16 bytes of 0x11 print as 32 ones, and 8
  // bytes of 0x22 as 16 twos.
  trace.bytes.fill(0x11);
  otel::api::SpanID span;
  span.bytes.fill(0x22);
  root_->WithField("k", 1)->InfofCtx(
      otel::api::ContextWithSpanContext(Context::Background(), otel::api::SpanContext(trace, span)), "now");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                line("level=info msg=now k=1 span_id=2222222222222222 trace_id=11111111111111111111111111111111")}));
  root_->Flush();
  // The writer was not reset after the traced line, so only the last line is compared.
  EXPECT_EQ(lines().back(), line("level=info msg=held"));
}

TEST(BufferingDeathTest, FatalThroughADerivedLoggerWritesHeldEntriesFirst) {
  auto run = [] {
    // Output goes to stderr because that is the stream a gtest death test matches against.
    auto root = std::move(*NewLoggerImpl({{{LogOutputStderr, "", ""}}, LogLevelInfo, FormatText},
                                         *NewOutputLogBuilder(CategoryServer, "")));
    root->CoreLogger()->SetClock(&testing::FakeNow);
    root->Buffer();
    root->Infof("first");
    auto derived = root->WithField("d", 1);
    derived->Warnf("second");
    // Logged through the derived logger, yet it must bring out the root's held entries before its
    // own line and then exit with status 1.
    derived->Fatalf("fatal %d", 3);
  };
  // The pattern is anchored at both ends, so a missing, reordered or additional line fails the
  // test.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "^time=\"2024-03-05T14:07:09.042Z\" level=info msg=first\n"
              "time=\"2024-03-05T14:07:09.042Z\" level=warning msg=second d=1\n"
              "time=\"2024-03-05T14:07:09.042Z\" level=fatal msg=\"fatal 3\" d=1\n$");
}

}  // namespace
}  // namespace halyard::zqlog
