/*
 * Checks the logger by comparing the exact text it emits, captured in memory, from a file
 * descriptor, in a temporary file or from a child process. Most tests get a logger from
 * NewTestLogger with a fixed clock, log through it or through loggers derived from it, and compare
 * the result with text built by line(). Derived loggers share level, format, output and hooks with
 * their root, so several tests change a setting on one member of a family and watch another. The
 * default-logger tests work on process-wide state, which is why one resets it first and the other
 * runs in a fresh process.
 */
#include "zqlog/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/context.h"
#include "util/fmt.h"
#include "otel/api/trace.h"
#include "zqlog/test_support.h"

namespace halyard::zqlog {
namespace {

namespace fs = std::filesystem;
using testing::FdCapture;
using testing::kFakeStamp;
using testing::Lines;
using testing::MemoryWriter;
using testing::NewTestLogger;

// "level=info msg=x" becomes the full line with the fake time stamp.
std::string line(const std::string& rest) { return Sprintf("time=\"%s\" %s", kFakeStamp, rest); }

std::vector<std::string> lines(const std::shared_ptr<MemoryWriter>& w) { return Lines(w->Text()); }

TEST(LoggerTest, LevelDecidesWhatIsWritten) {
  auto out = std::make_shared<MemoryWriter>();
  auto logger = NewTestLogger(out, LogLevelWarn);
  logger->Infof("hidden");
  logger->Warnf("careful %d", 1);
  logger->Errorf("broken");
  logger->Logf("also hidden");
  // Logf counts as info, so the warn level refuses it along with Infof. The text format quotes a
  // message only where needed: "careful 1" holds a space, broken does not.
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{line("level=warning msg=\"careful 1\""), line("level=error msg=broken")}));
  EXPECT_EQ(out->Writes(), 2);  // one write call per entry

  out->Reset();
  logger->SetLevel("debug");  // lower case is not a level name: INFO
  logger->Debugf("hidden");
  logger->Logf("shown");
  EXPECT_EQ(lines(out), (std::vector<std::string>{line("level=info msg=shown")}));

  out->Reset();
  logger->SetLevel(LogLevelTrace);
  logger->Tracef("t");
  EXPECT_EQ(lines(out), (std::vector<std::string>{line("level=trace msg=t")}));
}

// Counts conversions to text: a disabled call must not make any.
struct Expensive {
  // Static, so copies of the argument made on the way to the formatter all count in one place; a
  // test has to zero it first.
  static inline std::atomic<int> calls{0};
  std::string String() const {
    calls++;
    return "costly";
  }
};

TEST(LoggerTest, DisabledCallsConvertNoArguments) {
  auto out = std::make_shared<MemoryWriter>();
  auto logger = NewTestLogger(out, LogLevelInfo);
  auto derived = logger->WithField("a", 1);
  Expensive::calls = 0;
  logger->Debugf("%v", Expensive{});
  derived->Tracef("%v", Expensive{});
  // A separate logger at WARN, because Logf is an info call and would be admitted by the first
  // logger.
  auto quiet = NewTestLogger(std::make_shared<MemoryWriter>(), LogLevelWarn);
  quiet->Logf("%v", Expensive{});
  // The cast selects the Logf of the base interface, which must test the level before converting,
  // just like the logger's own form.
  static_cast<DeprecatedLogger&>(*quiet).Logf("%v", Expensive{});
  EXPECT_EQ(Expensive::calls, 0);
  // The admitted call converts exactly once, which also proves that the counter would have noticed
  // the calls above.
  derived->Infof("%v", Expensive{});
  EXPECT_EQ(Expensive::calls, 1);
  EXPECT_EQ(lines(out), (std::vector<std::string>{line("level=info msg=costly a=1")}));
}

TEST(LoggerTest, DerivedLoggersCarryFieldsAndShareTheBaseLogger) {
  auto out = std::make_shared<MemoryWriter>();
  auto root = NewTestLogger(out);
  auto first = root->WithField("a", 1);
  // The new value of a replaces the inherited one in second only: first still prints a=1 and root
  // prints no field. Fields come out in key order, with "x y" quoted for its space.
  auto second = first->WithFields({{"a", 2}, {"b", "x y"}});
  auto sibling = root->WithFields({{"c", 3}});
  second->Infof("m");
  first->Infof("m");
  root->Infof("m");
  EXPECT_EQ(lines(out), (std::vector<std::string>{line("level=info msg=m a=2 b=\"x y\""), line("level=info msg=m a=1"),
                                                  line("level=info msg=m")}));

  out->Reset();
  // Set on one derived logger, the level holds for the root, the parent and the sibling, so all
  // three info entries vanish and only the error remains.
  second->SetLevel(LogLevelError);
  root->Infof("m");
  first->Infof("m");
  sibling->Infof("m");
  sibling->Errorf("e");
  EXPECT_EQ(lines(out), (std::vector<std::string>{line("level=error msg=e c=3")}));

  out->Reset();
  // The format is shared too: set on sibling, it changes what first prints. The JSON keys are
  // sorted, so the field a comes ahead of level, msg and time.
  sibling->SetFormatter(FormatJSON);
  first->Errorf("j");
  EXPECT_EQ(out->Text(), Sprintf("{\"a\":1,\"level\":\"error\",\"msg\":\"j\",\"time\":\"%s\"}\n", kFakeStamp));
}

TEST(LoggerTest, SetOutputFansOutAndNoWritersDropsEverything) {
  auto a = std::make_shared<MemoryWriter>();
  auto b = std::make_shared<MemoryWriter>();
  auto logger = NewTestLogger(a);
  logger->SetOutput({a, b});
  logger->Infof("both");
  // The newline is part of the expected text because the whole output is compared here, not split
  // into lines. Matching it exactly also shows that a got the entry once, although it was already
  // the output before SetOutput.
  EXPECT_EQ(a->Text(), line("level=info msg=both\n"));
  EXPECT_EQ(b->Text(), a->Text());

  // An empty list is a valid setting that replaces both writers; their texts and the count of one
  // write must stay as they were.
  logger->SetOutput({});
  logger->Infof("nowhere");
  EXPECT_EQ(b->Text(), a->Text());
  EXPECT_EQ(a->Writes(), 1);
}

TEST(LoggerTest, PanicfWritesTheEntryAndThrowsIt) {
  auto out = std::make_shared<MemoryWriter>();
  // Panic ranks above error, so the entry passes the ERROR level.
  auto logger = NewTestLogger(out, LogLevelError)->WithField("job", 7);
  try {
    logger->Panicf("bad state %q", "x");
    // Reached only when nothing is thrown; without it a Panicf that returns would skip both checks
    // in the handler unnoticed.
    FAIL() << "Panicf returned";
  } catch (const Panic& p) {
    // The thrown object carries the formatted message and the fields of the derived logger, not
    // just the format string.
    EXPECT_EQ(p.Message(), "bad state \"x\"");
    EXPECT_EQ(p.Data().at("job").AsInt(), 7);
  }
  // Two layers of quoting: %q turns x into "x", then the text format quotes the whole message and
  // escapes those inner quotes.
  EXPECT_EQ(lines(out), (std::vector<std::string>{line("level=panic msg=\"bad state \\\"x\\\"\" job=7")}));
}

TEST(LoggerDeathTest, FatalWritesEvenAtErrorLevelThenExitsWithStatusOne) {
  // Runs in the death test's child process, whose standard error is matched against the pattern.
  // The logger is built inside the lambda so that everything up to the exit happens in that child.
  auto fatalf = [] {
    auto logger = std::move(*NewLoggerImpl({{{LogOutputStderr, "", ""}}, LogLevelError, FormatText},
                                           *NewOutputLogBuilder(CategoryServer, "")));
    // With the clock fixed the pattern can spell out the full stamp. The second lambda keeps the
    // real clock, so its pattern starts at the level.
    logger->CoreLogger()->SetClock(&testing::FakeNow);
    logger->WithField("port", 80)->Fatalf("cannot listen on %d", 80);
  };
  EXPECT_EXIT(fatalf(), ::testing::ExitedWithCode(1),
              "^time=\"2024-03-05T14:07:09.042Z\" level=fatal msg=\"cannot listen on 80\" port=80\n$");

  auto fatal = [] {
    auto logger = std::move(*NewLoggerImpl({{{LogOutputStderr, "", ""}}, LogLevelError, FormatText},
                                           *NewOutputLogBuilder(CategoryServer, "")));
    // Operands are joined with a space only where neither neighbour is a string: "a",1 gives a1,
    // then 1,2 gives "1 2", and "b" and the error follow directly, making "a1 2be".
    logger->Fatal("a", 1, 2, "b", errors::New("e"));
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "level=fatal msg=\"a1 2be\"\n$");
}

TEST(LoggerTest, OnConfigReloadChangesOnlyADifferentLevel) {
  auto out = std::make_shared<MemoryWriter>();
  auto logger = NewTestLogger(out, LogLevelInfo);
  // The new level is in force before the notice is logged. At WARN the info notice is refused; the
  // later change to DEBUG lets its own notice through.
  logger->OnConfigReload("WARN");
  EXPECT_EQ(out->Text(), "");  // the notice is an info entry
  logger->Infof("hidden");
  logger->OnConfigReload("DEBUG");
  logger->OnConfigReload("DEBUG");
  // An unknown name acts as INFO, yet the notice repeats the name as given. The reload to INFO
  // that follows therefore finds the level unchanged and logs nothing.
  logger->OnConfigReload("bogus");  // INFO
  logger->OnConfigReload("INFO");   // same level: nothing
  EXPECT_EQ(lines(out), (std::vector<std::string>{line("level=info msg=\"Logging level changed to DEBUG\""),
                                                  line("level=info msg=\"Logging level changed to bogus\"")}));
}

// Appends "name:message" to a list that several hooks can share, so the list shows the order
// across hooks. The list is borrowed and must outlive the logging, and it has no lock, so such
// hooks belong in single-threaded tests.
class recordingHook final : public Hook {
 public:
  recordingHook(std::string name, std::vector<std::string>* log, bool fail, std::vector<Level> levels = AllLevels())
      : name_(std::move(name)), log_(log), fail_(fail), levels_(std::move(levels)) {}
  std::vector<Level> Levels() const override { return levels_; }
  Status Fire(const Entry& e) override {
    // Recorded before the failure is returned, so a failing hook still shows that it ran.
    log_->push_back(name_ + ":" + e.message);
    if (fail_) return Unexpected(errors::New(name_ + " is down"));
    return Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool fail_;
  std::vector<Level> levels_;
};

TEST(LoggerTest, HooksFireInOrderAndAFailureStopsTheRunButNotTheEntry) {
  auto out = std::make_shared<MemoryWriter>();
  auto logger = NewTestLogger(out);
  std::vector<std::string> fired;
  // Registered first but only for errors, so the info entry below passes it by without ending the
  // run.
  logger->CoreLogger()->AddHook(
      std::make_shared<recordingHook>("errors-only", &fired, false, std::vector<Level>{Level::Error}));
  logger->CoreLogger()->AddHook(std::make_shared<recordingHook>("first", &fired, false));
  logger->CoreLogger()->AddHook(std::make_shared<recordingHook>("failing", &fired, true));
  logger->CoreLogger()->AddHook(std::make_shared<recordingHook>("never", &fired, false));

  // Hook failures are reported on standard error, not through the logger, so file descriptor 2 is
  // captured around the calls.
  FdCapture err(2);
  logger->Infof("one");
  logger->Debugf("refused");  // below the level: no hooks either
  err.Restore();
  // The failure of the third hook keeps "never" from firing, while the entry itself still reaches
  // the output below.
  EXPECT_EQ(fired, (std::vector<std::string>{"first:one", "failing:one"}));
  EXPECT_EQ(err.Text(), "Failed to fire hook: failing is down\n");
  EXPECT_EQ(lines(out), (std::vector<std::string>{line("level=info msg=one")}));
}

// Takes no bytes and fails each write, to drive the logger's write error path.
class failingWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view) override { return io::IOResult{0, errors::New("disk full")}; }
};

// Prints the message alone, without level, time or fields, and counts its calls. Format is const,
// hence the mutable counter; it is a plain int, so use it from one thread.
class countingFormatter final : public Formatter {
 public:
  Result<std::string> Format(const Entry& e) const override {
    calls++;
    return e.message + "\n";
  }
  mutable int calls = 0;
};

TEST(LoggerTest, OutputsThatDropEverythingAreNotFormattedForButHooksFire) {
  auto out = std::make_shared<MemoryWriter>();
  auto logger = NewTestLogger(out);
  auto formatter = std::make_shared<countingFormatter>();
  logger->CoreLogger()->SetFormatter(formatter);
  std::vector<std::string> fired;
  logger->CoreLogger()->AddHook(std::make_shared<recordingHook>("hook", &fired, false));
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<io::Writer>> writers;
    // Expected Format calls for one entry. One entry is formatted once however many writers get
    // it, and zero also means that no text is expected.
    int formats;
  } cases[] = {
      {"no writers", {}, 0},
      {"discard", {io::Discard()}, 0},
      {"discard twice", {io::Discard(), io::Discard()}, 0},
      {"discard and memory", {io::Discard(), out}, 1},
      {"memory", {out}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    formatter->calls = 0;
    fired.clear();
    out->Reset();
    logger->SetOutput(c.writers);
    // Logged through a derived logger, so the shortcut is checked with fields present; the
    // formatter leaves a=1 out of the text.
    logger->WithField("a", 1)->Infof("m");
    EXPECT_EQ(formatter->calls, c.formats);
    EXPECT_EQ(out->Text(), c.formats ? "m\n" : "");
    // Hooks do not depend on the output: the hook fires once in each case, even when nothing is
    // formatted.
    EXPECT_EQ(fired, std::vector<std::string>{"hook:m"});
  }
  formatter->calls = 0;
  // A null writer set directly on the core logger counts as dropping everything, so the formatter
  // stays idle here as well.
  logger->CoreLogger()->SetOutput(nullptr);
  logger->Infof("m");
  EXPECT_EQ(formatter->calls, 0);
}

TEST(LoggerTest, FormatAndWriteFailuresAreReportedOnStandardError) {
  auto out = std::make_shared<MemoryWriter>();
  auto logger = NewTestLogger(out, LogLevelInfo, FormatJSON);
  FdCapture err(2);
  // NaN has no JSON form, so formatting fails and the entry never reaches a writer.
  logger->WithField("ratio", std::nan(""))->Infof("dropped");
  logger->SetOutput({std::make_shared<failingWriter>()});
  // This entry formats well but its writer fails, which gives the second message. Neither failure
  // throws or stops the caller.
  logger->Infof("lost");
  err.Restore();
  EXPECT_EQ(out->Text(), "");
  EXPECT_EQ(err.Text(),
            "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: NaN\n"
            "Failed to write to log, disk full\n");
}

TEST(LoggerTest, ConcurrentLinesToAFileNeverInterleave) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it made.
  char tmpl[] = "/tmp/zqlog-lines-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::string file = (dir / "server.log").string();
  auto logger = std::move(*NewLoggerImpl({{{LogOutputFile, file, ""}}, LogLevelInfo, FormatText},
                                         *NewOutputLogBuilder(CategoryServer, "")));
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is copied since the loop changes it while threads run. The other captures are references,
    // which hold because the threads are joined in this scope.
    threads.emplace_back([&, t] {
      // Each thread has its own derived logger, but all of them write through one base logger to
      // one file.
      auto l = logger->WithField("thread", t);
      for (int i = 0; i < kLines; i++) l->Infof("entry %d with some padding to make the line longer", i);
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(file);
  std::string text(std::istreambuf_iterator<char>(in), {});
  auto all = Lines(text);
  // 8 threads times 2000 entries make 16000 lines. A lost or merged line shows up in this count,
  // and mixed text fails the pattern below, which must match a whole line.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
  auto whole = ::testing::MatchesRegex(
      "time=\"[-0-9T:.]+Z\" level=info msg=\"entry [0-9]+ with some padding to make the line longer\" thread=[0-7]");
  for (const std::string& l : all) ASSERT_THAT(l, whole);
  fs::remove_all(dir);
}

// Repeats one byte through each id: 0xab gives a trace id of 32 hex digits, "abab...". A zero byte
// gives an all-zero id, which makes the span context invalid.
Context withSpan(uint8_t traceByte, uint8_t spanByte) {
  otel::api::TraceID trace;
  trace.bytes.fill(traceByte);
  otel::api::SpanID span;
  span.bytes.fill(spanByte);
  return otel::api::ContextWithSpanContext(Context::Background(), otel::api::SpanContext(trace, span));
}

TEST(LoggerTest, ContextFormsAddTraceFieldsOnlyForAValidSpan) {
  auto out = std::make_shared<MemoryWriter>();
  auto root = NewTestLogger(out, LogLevelDebug);
  auto derived = root->WithField("task", 7);
  Context traced = withSpan(0xab, 0x01);
  Context zeroSpan = withSpan(0xab, 0x00);

  root->InfofCtx(traced, "r");
  derived->WarnfCtx(traced, "d");
  // A context form adds its ids to that one entry only: derived goes on printing just task=7.
  derived->Infof("plain");
  root->DebugfCtx(Context::Background(), "none");
  root->ErrorfCtx(zeroSpan, "zero");
  // Usable as one piece only when no field sorts between the two ids. With task present the order
  // is span_id, task, trace_id, so that line is written out in full.
  const std::string ids = "span_id=0101010101010101 trace_id=abababababababababababababababab";
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                line("level=info msg=r " + ids),
                line("level=warning msg=d span_id=0101010101010101 task=7 trace_id=abababababababababababababababab"),
                line("level=info msg=plain task=7"),
                line("level=debug msg=none"),
                line("level=error msg=zero"),
            }));
}

TEST(LoggerTest, BoundOperationsActLikeTheOperation) {
  auto out = std::make_shared<MemoryWriter>();
  std::shared_ptr<Logger> logger = NewTestLogger(out);
  // The derived logger is a temporary with no owner left after this statement, so the bound
  // function has to keep it alive itself.
  PrintFunc warn = BindPrintf(logger->WithField("from", "cb"), Level::Warn);
  PrintFunc debug = BindPrintf(logger, Level::Debug);
  warn("retry %d of %d", 1, 3);
  debug("hidden");
  EXPECT_EQ(lines(out), (std::vector<std::string>{line("level=warning msg=\"retry 1 of 3\" from=cb")}));
}

TEST(DefaultLoggerTest, IdentityStaysAndEarlierDerivedLoggersFollowUpdates) {
  auto logger = DefaultLogger();
  // As made: TEXT at INFO on standard output (other tests may have changed it).
  logger->SetOutput({StdoutWriter()});
  logger->SetFormatter(FormatText);
  logger->SetLevel(LogLevelInfo);
  FdCapture stdoutCap(1);
  // Made before the update and used after it, to show that it follows the new output, level and
  // format.
  auto derived = WithFields({{"k", "v"}});
  Infof("before %d", 1);
  std::string before = stdoutCap.Text();
  EXPECT_THAT(before, ::testing::MatchesRegex("time=\"[-0-9T:.]+Z\" level=info msg=\"before 1\"\n"));

  // The unsupported output type makes the whole update fail: neither the DEBUG level nor the JSON
  // format may take hold, as the next two calls show.
  auto bad =
      UpdateDefaultLogger({{{"syslog", "", ""}}, LogLevelDebug, FormatJSON}, *NewOutputLogBuilder(CategoryServer, ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "The output \"syslog\" provided for the logging output configuration field isn't supported.");
  Debugf("still hidden");
  Infof("still text");
  // The capture holds everything since it began, so the part already checked is cut off.
  EXPECT_THAT(stdoutCap.Text().substr(before.size()),
              ::testing::MatchesRegex("time=\"[-0-9T:.]+Z\" level=info msg=\"still text\"\n"));

  auto mem = std::make_shared<MemoryWriter>();
  auto memBuilder = std::make_shared<MemoryWriter>();
  class memoryBuilder final : public OutputBuilder {
   public:
    explicit memoryBuilder(std::shared_ptr<MemoryWriter> w) : w_(std::move(w)) {}
    // Ignores the destinations and hands back the given writer, so the update below succeeds with
    // an empty output list.
    Result<std::shared_ptr<io::Writer>> Build(const std::vector<OutputDest>&) const override { return w_; }

   private:
    std::shared_ptr<MemoryWriter> w_;
  };
  ASSERT_TRUE(UpdateDefaultLogger({{}, LogLevelDebug, FormatJSON}, memoryBuilder(mem)));
  // The default logger runs on the real clock, so it is fixed here for an exact comparison. The
  // cast is needed because DefaultLogger returns the interface.
  std::dynamic_pointer_cast<LoggerImpl>(logger)->CoreLogger()->SetClock(&testing::FakeNow);
  EXPECT_EQ(DefaultLogger(), logger);
  derived->Debugf("now json");
  EXPECT_EQ(mem->Text(),
            Sprintf("{\"k\":\"v\",\"level\":\"debug\",\"msg\":\"now json\",\"time\":\"%s\"}\n", kFakeStamp));
}

// Runs in a child process: the default logger must not exist yet.
TEST(DefaultLoggerDeathTest, AFactoryCanBeStoredOnlyBeforeFirstUse) {
  // Its logger is at ERROR, unlike the INFO of the built-in default, so refusing an info entry
  // identifies it; made counts how often it is asked for one.
  class countingFactory final : public LoggerFactory {
   public:
    std::shared_ptr<Logger> DefaultLogger() override {
      made++;
      return testing::NewTestLogger(std::make_shared<MemoryWriter>(), LogLevelError);
    }
    int made = 0;
  };
  // This style starts the test binary anew for the child instead of continuing from a fork, so a
  // default logger made by earlier tests does not exist there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each exit status names the step that failed, from 2 to 5. Zero means that the factory was
  // accepted, used exactly once over two calls, and a later one refused.
  auto check = [] {
    auto factory = std::make_shared<countingFactory>();
    if (!SetDefaultLoggerFactory(factory)) std::_Exit(2);
    auto logger = DefaultLogger();
    if (DefaultLogger() != logger || factory->made != 1) std::_Exit(3);
    if (logger->Admits(Level::Info)) std::_Exit(4);
    if (SetDefaultLoggerFactory(std::make_shared<LoggerFactoryImpl>())) std::_Exit(5);
    std::_Exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halyard::zqlog
