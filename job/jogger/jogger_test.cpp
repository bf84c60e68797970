#include "job/jogger/jogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/context.h"
#include "util/fmt.h"
#include "zqlog/capturing_logger.h"

namespace halyard::job::jogger {
namespace {

// Records "<level> <message>" lines, with its fields in front when it has any.
class recordingSink final : public ListeningLogger {
 public:
  explicit recordingSink(std::shared_ptr<std::vector<std::string>> lines, std::string prefix = {})
      : lines_(std::move(lines)), prefix_(std::move(prefix)) {}
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields& fields) override {
    std::string prefix = prefix_;
    for (const auto& [k, v] : fields) prefix += k + "=" + Sprint(v) + " ";
    return std::make_shared<recordingSink>(lines_, prefix);
  }
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    lines_->push_back(prefix_ + std::string(zqlog::LevelWord(level)) + " " + VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    lines_->push_back(prefix_ + "ctx " + std::string(zqlog::LevelWord(level)) + " " + VSprintf(format, args));
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::string prefix_;
};

struct sinkFixture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<ListeningLogger> sink = std::make_shared<recordingSink>(lines);
};

TEST(JobLogTest, RoutesMessagesBySourceInOrderOfAddition) {
  sinkFixture sys, err, all;
  auto log = NewLogger();
  log->Infof("dropped %d", 1);  // no listeners yet
  log->AddListener({NewListener(sys.sink, {"system"}), NewListener(err.sink, {"stderr"})});
  log->AddListener(NewListener(all.sink, {"system", "stdout", "stderr"}));

  log->Warnf("launch %s", "x");
  log->InfofCtx(Context::Background(), "with context");
  log->Output(SourceStderr, "100%d done");
  log->Output(SourceStdout, "out");
  log->Output("STDOUT", "case matters");

  EXPECT_EQ(*sys.lines, (std::vector<std::string>{"warning launch x", "ctx info with context"}));
  EXPECT_EQ(*err.lines, (std::vector<std::string>{"info 100%d done"}));
  EXPECT_EQ(*all.lines, (std::vector<std::string>{"warning launch x", "ctx info with context",
                                                   "info 100%d done", "info out"}));
}

TEST(JobLogTest, CopySharesListenersButNotTheList) {
  sinkFixture first, second;
  auto log = NewLogger();
  log->AddListener(NewListener(first.sink, {"system"}));
  auto copy = log->Copy();
  copy->AddListener(NewListener(second.sink, {"system"}));

  log->Infof("original");
  copy->Infof("copy");
  EXPECT_EQ(*first.lines, (std::vector<std::string>{"info original", "info copy"}));
  EXPECT_EQ(*second.lines, (std::vector<std::string>{"info copy"}));
}

TEST(JobLogTest, WithFieldsDerivesEachListenerAndKeepsItsOwnList) {
  sinkFixture s, late;
  auto log = NewLogger();
  log->AddListener(NewListener(s.sink, {"stdout"}));
  auto derived = log->WithFields({{"job", Value("12-AbCd")}});
  log->AddListener(NewListener(late.sink, {"stdout"}));

  derived->Output(SourceStdout, "line");
  log->Output(SourceStdout, "plain");
  EXPECT_EQ(*s.lines, (std::vector<std::string>{"job=12-AbCd info line", "info plain"}));
  EXPECT_EQ(*late.lines, (std::vector<std::string>{"info plain"}));
}

TEST(JobLogTest, StripsProcessTimestamps) {
  const struct {
    std::string line, want;
  } cases[] = {
      {"2024/03/05 14:07:09.123456789 hello", "hello"},
      {"2024/03/05 14:07:09.123456789\thello", "hello"},  // any one separator
      {"2024/03/05 14:07:09.123456789", ""},
      {"2024/03/05 14:07:09.123456789 ", ""},
      {"2024/13/05 14:07:09.123456789 month 13", "2024/13/05 14:07:09.123456789 month 13"},
      {"2024/02/30 14:07:09.123456789 no such day", "2024/02/30 14:07:09.123456789 no such day"},
      {"2024/03/05 24:07:09.123456789 hour 24", "2024/03/05 24:07:09.123456789 hour 24"},
      {"2024/03/05 14:07:09,123456789 comma", "2024/03/05 14:07:09,123456789 comma"},
      {"2024/03/05 14:07:09.12345678", "2024/03/05 14:07:09.12345678"},  // 28 bytes
      {"no stamp at all, just some output text", "no stamp at all, just some output text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(stripProcessTimestamp(c.line), c.want);
  }
}

TEST(JobLogTest, StreamListenersStripOnlyInformationalMessagesOfTheirStream) {
  auto target = zqlog::NewCapturingLogger({zqlog::LogLevel("DEBUG"), false});
  auto listeners = NewStreamListeners(target);
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_TRUE(listeners[0]->Accepts(SourceStdout));
  EXPECT_FALSE(listeners[0]->Accepts(SourceStderr));
  EXPECT_TRUE(listeners[1]->Accepts(SourceStderr));
  EXPECT_FALSE(listeners[1]->Accepts(SourceSystem));

  auto log = NewLogger();
  log->AddListener(listeners);
  log->Output(SourceStdout, "2024/03/05 14:07:09.123456789 50%d");
  log->Output(SourceStderr, "2024/03/05 14:07:09.000000001 oops");
  log->Infof("system lines are not theirs");
  listeners[0]->Warnf("2024/03/05 14:07:09.123456789 kept");
  EXPECT_EQ(target->Messages(), (std::vector<std::string>{"50%d", "oops", "2024/03/05 14:07:09.123456789 kept"}));
}

TEST(JobLogTest, StreamListenersCarryProcessFields) {
  auto target = zqlog::NewCapturingLogger({zqlog::LogLevel("DEBUG"), true});
  auto log = NewLogger();
  log->AddListener(NewStreamListeners(target));
  log->Output(SourceStderr, "2024/03/05 14:07:09.000000001 oops");
  const auto lines = target->Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=oops"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("source=process"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("stream=stderr"), std::string::npos) << lines[0];
}

TEST(JobLogTest, LoggerWriterSplitsLinesAndLongPieces) {
  sinkFixture s;
  auto log = NewLogger();
  log->AddListener(NewListener(s.sink, {"stdout"}));
  auto w = NewLoggerWriter(log, SourceStdout);

  ASSERT_TRUE(w->Write("a\nb"));
  EXPECT_EQ(*s.lines, (std::vector<std::string>{"info a"}));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(*s.lines, (std::vector<std::string>{"info a", "info b"}));

  s.lines->clear();
  auto w2 = NewLoggerWriter(log, SourceStdout);
  const auto r = w2->Write(std::string(2500, 'x') + "\n");
  EXPECT_TRUE(r);
  EXPECT_EQ(r.n, 2501u);
  ASSERT_EQ(s.lines->size(), 3u);
  EXPECT_EQ((*s.lines)[0].size(), 5 + 1024u);
  EXPECT_EQ((*s.lines)[1].size(), 5 + 1024u);
  EXPECT_EQ((*s.lines)[2].size(), 5 + 452u);
}

}  // namespace
}  // namespace halyard::job::jogger
