/*
 * Checks the access log from its text helpers up to the batching logger. Line builders are
 * compared with exact strings, under a fixed time zone where the time is part of the result. Setup
 * goes through NewAccessLogHelper and ConfigureAccessLog, with buffers in place of the standard
 * streams or with real files in the temporary directory. Batching is tested on an AccessLogger
 * over a StringWriter, which counts writes as well as keeping their text. Log only queues a line
 * unless it fills a batch, so output is read after a Flush, a full batch, the timer or the
 * logger's destruction.
 */
#include "logger/access/access_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "logger/access/lines.h"
#include "util/nlohmann_json.h"
#include "zqlog/logger.h"

namespace halyard::logger::access {
namespace {

using std::chrono::system_clock;

// Counting calls apart from text lets a test tell how lines were batched. The lock is needed
// because a flush may write from one thread while the test reads from another.
class StringWriter : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    text_.append(p);
    ++writes_;
    return {p.size(), std::nullopt};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so the caller can search it while writes go on.
    return text_;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

// Runs the test in a fixed time zone (POSIX form, so no zone files needed).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // tzset that follows makes the C library take up the new zone.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from TZ set to an empty string, so the
  // destructor unsets the variable in the first case and sets it again in the second.
  std::optional<std::string> old_;
};

// Sends the default logger's lines to a buffer for one test.
class CapturedLog {
 public:
  // The default logger is shared by the whole process, so this must be built before the call whose
  // notices are wanted. The destructor sends the lines to standard output, whatever the output was
  // before.
  CapturedLog() : w_(std::make_shared<StringWriter>()) { zqlog::DefaultLogger()->SetOutput({w_}); }
  ~CapturedLog() { zqlog::DefaultLogger()->SetOutput({zqlog::StdoutWriter()}); }
  std::string Text() const { return w_->Text(); }

 private:
  std::shared_ptr<StringWriter> w_;
};

// The real file system with the standard streams replaced by buffers.
class StreamCaptureFS : public zqlog::FileSystem {
 public:
  Status MkdirAll(const std::string& path, uint32_t perm) override { return os_->MkdirAll(path, perm); }
  Result<std::shared_ptr<io::Writer>> OpenFile(const std::string& name, int flags, uint32_t perm) override {
    return os_->OpenFile(name, flags, perm);
  }
  Result<zqlog::FileInfo> Stat(const std::string& path) override { return os_->Stat(path); }
  std::shared_ptr<io::Writer> Stderr() override { return stderr_; }
  std::shared_ptr<io::Writer> Stdout() override { return stdout_; }

  // Kept as StringWriter so that tests can read the text back; Stderr() and Stdout() hand out
  // these same objects as plain writers.
  std::shared_ptr<StringWriter> stderr_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> stdout_ = std::make_shared<StringWriter>();

 private:
  std::shared_ptr<zqlog::FileSystem> os_ = zqlog::OSFileSystem();
};

// 2024-03-05 13:07:09.042 UTC.
system_clock::time_point exampleTime() {
  // The 42 milliseconds show only in the RFC 3339 time of JSON lines; Common and Combined lines
  // stop at whole seconds.
  return system_clock::time_point(std::chrono::seconds(1709644029)) + std::chrono::milliseconds(42);
}

// RequestURI and URL are equal here, so a test of which one is used must change or clear one of
// them. The user name, host, referer and user agent stay empty.
RequestValues exampleRequest() {
  RequestValues v;
  v.RemoteAddr = "10.1.2.3:51000";
  v.Time = exampleTime();
  v.Method = "GET";
  v.RequestURI = "/content/1/?a=b";
  v.URL = "/content/1/?a=b";
  v.Proto = "HTTP/1.1";
  v.StatusCode = 200;
  v.Size = 512;
  return v;
}

TEST(AccessLogFormat, AcceptsTheThreeFormatsInAnyCase) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"json", "JSON"}, {"Combined", "COMBINED"}, {"COMMON", "COMMON"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    AccessLogFormat f;
    ASSERT_TRUE(f.UnmarshalText(c.in));
    EXPECT_EQ(f.String(), c.want);
  }
  // Starts from a valid value to show that a refused text leaves it alone: UnmarshalText checks an
  // upper-case copy and stores it only afterwards. The error quotes the text as given, "xml" and
  // not "XML".
  AccessLogFormat f("JSON");
  auto st = f.UnmarshalText("xml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid AccessLogFormat value 'xml'. Allowed values are [COMMON COMBINED JSON]");
  EXPECT_EQ(f.String(), "JSON");
}

TEST(NewAccessLogHelper, TakesAKindOrElseAFilePath) {
  struct Case {
    const char* output;
    const char* kind;
    const char* path;
  } cases[] = {
      {"stderr", "STDERR", ""},           {"Stdout", "STDOUT", ""}, {"FILE", "FILE", ""},
      {"", "FILE", ""},                   {"/var/log/x/access.log", "FILE", "/var/log/x/access.log"},
      {"stderr.log", "FILE", "stderr.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto h = NewAccessLogHelper(c.output, "COMMON", zqlog::NewDiscardOutputBuilder());
    EXPECT_EQ(h.OutputType().String(), c.kind);
    EXPECT_EQ(h.OutputFilePath(), c.path);
  }
}

TEST(EscapeQuoted, EscapesQuotesControlsAndBadUTF8) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/plain/path?a=b&c=d", "/plain/path?a=b&c=d"},
      {" /edges~", " /edges~"},
      {"/a\"b\\c", "/a\\\"b\\\\c"},
      {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"zero\xe2\x80\x8bwidth", "zero\\u200bwidth"},
      {"tag\xf3\xa0\x80\x81", "tag\\U000e0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeQuoted(c.in), c.want);
  }
}

TEST(ClientHost, DropsThePortOrKeepsWhatCannotBeSplit) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3:51000", "10.1.2.3"}, {"[::1]:8080", "::1"}, {"host.example:80", "host.example"},
      {"10.1.2.3", "10.1.2.3"},       {"::1", "::1"},        {"[::1]", "[::1]"},
      {"@/run/halyard.sock", "@/run/halyard.sock"},           {"", ""},
      {"a:b:80", "a:b:80"},           {"a]b:80", "a]b:80"},   {"a[b:80", "a[b:80"},
      {":80", ""},                    {"[::1]:80]", "[::1]:80]"}, {"[a[b]:80", "[a[b]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClientHost(c.in), c.want);
  }
}

TEST(TimeForms, UseLocalTimeAndItsOffset) {
  const auto t = exampleTime();
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* common;
    const char* rfc3339;
  } cases[] = {
      {"XYZ-1", t, "05/Mar/2024:14:07:09 +0100", "2024-03-05T14:07:09.042+01:00"},
      {"ABC+5:30", t, "05/Mar/2024:07:37:09 -0530", "2024-03-05T07:37:09.042-05:30"},
      {"UTC0", t - std::chrono::milliseconds(42), "05/Mar/2024:13:07:09 +0000", "2024-03-05T13:07:09Z"},
      {"UTC0", t + std::chrono::nanoseconds(123), "05/Mar/2024:13:07:09 +0000", "2024-03-05T13:07:09.042000123Z"},
      {"UTC0", system_clock::time_point(std::chrono::nanoseconds(-1)), "31/Dec/1969:23:59:59 +0000",
       "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatCommonLogTime(c.t), c.common);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.rfc3339);
  }
}

TEST(CommonLine, WritesHostUserTimeRequestStatusAndSize) {
  ScopedTZ tz("XYZ-1");
  RequestValues v = exampleRequest();
  EXPECT_EQ(BuildCommonLogLine(v), "10.1.2.3 - - [05/Mar/2024:14:07:09 +0100] \"GET /content/1/?a=b HTTP/1.1\" 200 512\n");

  // The user name replaces the second dash. The quote in the target is escaped so that it does not
  // end the quoted field, and a size of zero is written as 0, not as a dash.
  v.URLUser = "alice";
  v.RequestURI = "/x\"y";
  v.StatusCode = 404;
  v.Size = 0;
  EXPECT_EQ(BuildCommonLogLine(v), "10.1.2.3 - alice [05/Mar/2024:14:07:09 +0100] \"GET /x\\\"y HTTP/1.1\" 404 0\n");

  // Lines appended after others, the buffer growing and not: each keeps
  // what was there and adds exactly its line.
  const std::string one = BuildCommonLogLine(v);
  // One line is 73 bytes. Reserving 40 does not hold even the first, while 200 holds two and has
  // to grow before the six are in, so appending is met both with and without room to spare.
  for (size_t room : {0, 1, 40, 200}) {
    std::string buffer;
    buffer.reserve(room);
    std::string want;
    for (int i = 0; i < 6; i++) {
      AppendCommonLogLine(buffer, v);
      want += one;
    }
    EXPECT_EQ(buffer, want) << room;
  }
}

TEST(CommonLine, PicksTheRequestTarget) {
  ScopedTZ tz("UTC0");
  struct Case {
    const char* name;
    RequestValues v;
    const char* target;
  };
  // RequestURI still holds /content/1/?a=b, so finding the authority in the line shows that Host
  // was preferred to it.
  RequestValues connect2 = exampleRequest();
  connect2.Method = "CONNECT";
  connect2.ProtoMajor = 2;
  connect2.Proto = "HTTP/2.0";
  connect2.Host = "upstream.example:443";
  RequestValues connect1 = connect2;
  // Proto still says HTTP/2.0: the choice of target goes by the number in ProtoMajor, and the text
  // is only printed.
  connect1.ProtoMajor = 1;
  connect1.RequestURI = "upstream.example:443";
  RequestValues noURI = exampleRequest();
  noURI.RequestURI = "";
  RequestValues nothing = noURI;
  nothing.URL = "";
  Case cases[] = {
      {"http2 connect uses the authority", connect2, "\"CONNECT upstream.example:443 HTTP/2.0\""},
      {"http1 connect uses the request uri", connect1, "\"CONNECT upstream.example:443 HTTP/2.0\""},
      {"empty request uri uses the url", noURI, "\"GET /content/1/?a=b HTTP/1.1\""},
      {"nothing at all is the root", nothing, "\"GET / HTTP/1.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(BuildCommonLogLine(c.v).find(c.target), std::string::npos) << BuildCommonLogLine(c.v);
  }
}

TEST(CombinedLine, AddsQuotedRefererAndUserAgent) {
  ScopedTZ tz("XYZ-1");
  RequestValues v = exampleRequest();
  // An empty referer or user agent is written as a pair of quotes, not as a dash.
  EXPECT_EQ(BuildCombinedLogLine(v),
            "10.1.2.3 - - [05/Mar/2024:14:07:09 +0100] \"GET /content/1/?a=b HTTP/1.1\" 200 512 \"\" \"\"\n");
  v.Referer = "https://example.com/\"x\"";
  // The newline must come out as the two characters \n, or one request would take up two lines of
  // the log.
  v.UserAgent = "curl/8.0\n";
  EXPECT_EQ(BuildCombinedLogLine(v),
            "10.1.2.3 - - [05/Mar/2024:14:07:09 +0100] \"GET /content/1/?a=b HTTP/1.1\" 200 512 "
            "\"https://example.com/\\\"x\\\"\" \"curl/8.0\\n\"\n");
}

TEST(JSONLine, HasTheRecordFieldsInOrder) {
  ScopedTZ tz("XYZ-1");
  // Compared as text, because the order of the fields is part of the check and parsing into an
  // unordered object would lose it.
  EXPECT_EQ(BuildJSONLogLine(exampleRequest()),
            "{\"type\":\"access\",\"level\":\"info\",\"time\":\"2024-03-05T14:07:09.042+01:00\","
            "\"endpoint\":\"/content/1/?a=b\",\"method\":\"GET\",\"size\":512,\"status\":200}\n");

  RequestValues v = exampleRequest();
  // Holds the HTML characters, a quote, a backslash, a control byte, an invalid byte and U+2028,
  // all of which must be escaped. Parsed back, the URL is the same except for \xff, which returns
  // as the replacement character U+FFFD.
  v.URL = "/search?q=<b>&x=\"\\\x01\xff\xe2\x80\xa8";
  StringWriter w;
  jsonWriteFunc(w, v);
  // The whole line goes out in a single call; split over two, it could be mixed with another
  // writer's output.
  EXPECT_EQ(w.Writes(), 1);
  const std::string line = w.Text();
  EXPECT_NE(line.find("\"endpoint\":\"/search?q=\\u003cb\\u003e\\u0026x=\\\"\\\\\\u0001\\ufffd\\u2028\""),
            std::string::npos)
      << line;
  auto parsed = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(parsed["endpoint"], "/search?q=<b>&x=\"\\\x01\xef\xbf\xbd\xe2\x80\xa8");
}

TEST(ConfigureAccessLog, StderrJSONGoesToStandardErrorWithANotice) {
  auto fs = std::make_shared<StreamCaptureFS>();
  auto builder = zqlog::NewOutputLogBuilderFS(zqlog::CategoryAccess, std::string(zqlog::DefaultAccessLogFile), fs);
  AccessLogFormat format;
  ASSERT_TRUE(format.UnmarshalText("json"));
  CapturedLog log;
  auto logger = NewAccessLogHelper("stderr", format, builder).ConfigureAccessLog();
  ASSERT_TRUE(logger) << logger.error().Message();
  ASSERT_TRUE((*logger)->Enabled());
  (*logger)->Log(exampleRequest());
  (*logger)->Flush();
  EXPECT_NE(log.Text().find("Writing Access log in JSON format to STDERR"), std::string::npos) << log.Text();
  // The parser throws on anything after the first object except white space, so this also shows
  // that just one line was written.
  auto parsed = nlohmann::json::parse(fs->stderr_->Text());
  EXPECT_EQ(parsed["type"], "access");
  EXPECT_EQ(parsed["level"], "info");
  EXPECT_EQ(parsed["endpoint"], "/content/1/?a=b");
  EXPECT_EQ(parsed["method"], "GET");
  EXPECT_EQ(parsed["size"], 512);
  EXPECT_EQ(parsed["status"], 200);
  EXPECT_EQ(fs->stdout_->Text(), "");
}

TEST(ConfigureAccessLog, EmptyOrBareFileDisablesTheLogWithAWarning) {
  for (const char* output : {"", "FILE", "file"}) {
    SCOPED_TRACE(output);
    auto fs = std::make_shared<StreamCaptureFS>();
    // The default path cannot be opened, but that does not matter: with FILE and no path,
    // ConfigureAccessLog returns before it calls the builder.
    auto builder = zqlog::NewOutputLogBuilderFS(zqlog::CategoryAccess, "/nonexistent/default.log", fs);
    CapturedLog log;
    auto logger = NewAccessLogHelper(output, "COMMON", builder).ConfigureAccessLog();
    ASSERT_TRUE(logger) << logger.error().Message();
    // The result is a success holding a disabled logger, not an error. The Log call after it
    // returns at once because there is no batch, before it would call the line builder, which is
    // null here.
    EXPECT_FALSE((*logger)->Enabled());
    (*logger)->Log(exampleRequest());
    EXPECT_NE(log.Text().find("Access logging is disabled, empty Logging.AccessLog configured."), std::string::npos);
    EXPECT_NE(log.Text().find("level=warning"), std::string::npos) << log.Text();
    EXPECT_EQ(fs->stderr_->Text() + fs->stdout_->Text(), "");
  }
}

TEST(ConfigureAccessLog, MissingDirectoryFailsWithTheBuildersMessage) {
  // The process id keeps runs at the same time apart. The directory is deliberately not created,
  // so the failure comes when the log is configured and not at the first write.
  const std::string dir = ::testing::TempDir() + "access-missing-" + std::to_string(::getpid());
  auto builder = zqlog::NewOutputLogBuilder(zqlog::CategoryAccess, std::string(zqlog::DefaultAccessLogFile));
  CapturedLog log;
  auto logger = NewAccessLogHelper(dir + "/access.log", "JSON", builder).ConfigureAccessLog();
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().Message(), "The specified logs destination directory \"" + dir + "\" does not exist.");
}

// Many request tasks share one writer: every line must arrive whole.
TEST(ConfigureAccessLog, FileLinesStayWholeUnderConcurrentRequests) {
  const std::string dir = ::testing::TempDir() + "access-file-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/access.log";
  auto builder = zqlog::NewOutputLogBuilder(zqlog::CategoryAccess, std::string(zqlog::DefaultAccessLogFile));
  CapturedLog log;
  auto logger = NewAccessLogHelper(path, "COMBINED", builder).ConfigureAccessLog();
  ASSERT_TRUE(logger) << logger.error().Message();
  EXPECT_NE(log.Text().find("Writing Access log in COMBINED format to " + path), std::string::npos) << log.Text();

  // A line is 387 bytes, so the 200 of one thread make 77,400, more than kBatchBytes. At least one
  // batch is therefore cut during logging and not only by the final Flush.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RequestValues v = exampleRequest();
      // Each thread has a letter of its own, from a to h, so a line pieced together from two
      // threads shows a mix of letters.
      v.UserAgent = std::string(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) (*logger)->Log(v);
    });
  }
  // All threads must have ended before the Flush, which takes only the lines stamped up to the
  // moment it begins.
  for (auto& th : threads) th.join();
  (*logger)->Flush();

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("10.1.2.3 - - [")) << line;
    // The user agent ends the line: 300 letters and two quotes make 302 characters, getline having
    // removed the newline. Its first letter, ua[1], then says what the other 299 must be.
    const std::string ua = line.substr(line.size() - 302);
    ASSERT_EQ(ua, "\"" + std::string(300, ua[1]) + "\"") << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::filesystem::remove_all(dir);
}

// A connection's requests may be logged by different threads one after the
// other; while flushes cut batches at any moment, the lines keep that order.
TEST(AccessLogger, KeepsTheOrderOfLinesHandedFromThreadToThread) {
  auto w = std::make_shared<StringWriter>();
  constexpr int kLines = 4000;
  {
    AccessLogger logger(w, AppendCommonLogLine);
    // Passed from one player to the other: the even one logs 0, 2, 4 and the odd one 1, 3, 5. Each
    // thread fills its own shard, so only the merge by stamp can bring the lines back into order.
    std::atomic<int> turn{0};
    std::atomic<bool> done{false};
    auto player = [&](int parity) {
      RequestValues v = exampleRequest();
      for (int i = parity; i < kLines; i += 2) {
        while (turn.load() != i) std::this_thread::yield();
        v.RequestURI = "/" + std::to_string(i);
        logger.Log(v);
        // Stored after Log returns, so line i has its stamp before line i + 1 is begun. Storing it
        // earlier would let the two calls overlap and leave no order to check.
        turn.store(i + 1);
      }
    };
    // Flushes without pause, so that cuts can fall between any two neighbouring lines, and while a
    // player is appending.
    std::thread flusher([&] {
      while (!done.load()) logger.Flush();
    });
    std::thread even(player, 0), odd(player, 1);
    even.join();
    odd.join();
    // Set only when both players have ended, so flushing goes on throughout. The flusher is joined
    // inside the block because it uses the logger, which is destroyed at the closing brace.
    done.store(true);
    flusher.join();
  }
  // Read after the block, when the logger's destructor has written whatever the last flush left.
  std::istringstream in(w->Text());
  std::string line;
  int want = 0;
  while (std::getline(in, line)) {
    // The spaces on both sides keep /12 from matching inside /123.
    const std::string target = " /" + std::to_string(want) + " ";
    ASSERT_NE(line.find(target), std::string::npos) << "line " << want << ": " << line;
    ++want;
  }
  EXPECT_EQ(want, kLines);
  // A single write would mean that no batch was cut while the players ran, and the order across
  // batches would not have been tested.
  EXPECT_GT(w->Writes(), 1);
}

// Lines gather into a few large writes; one left alone goes out within a
// second without a flush, and the last ones when the logger goes.
TEST(AccessLogger, WritesLinesInBatchesWithinASecond) {
  auto w = std::make_shared<StringWriter>();
  const std::string line = BuildCommonLogLine(exampleRequest());
  // Rounded up to the fewest lines that reach a batch. With lines of 81 bytes this is 810: 809
  // make 65,529 bytes, just under the 65,536 needed, and 810 make 65,610.
  const size_t perBatch = (AccessLogger::kBatchBytes + line.size() - 1) / line.size();
  {
    AccessLogger logger(w, AppendCommonLogLine);
    for (size_t i = 0; i < 3 * perBatch; i++) logger.Log(exampleRequest());
    // One thread fills one shard, and the Log call that completes a batch writes it before
    // returning, so the count is exact here without waiting. This relies on the loop ending before
    // the one-second timer fires.
    EXPECT_EQ(w->Writes(), 3);
    EXPECT_EQ(w->Text().size(), 3 * perBatch * line.size());

    const auto start = std::chrono::steady_clock::now();
    logger.Log(exampleRequest());
    EXPECT_EQ(w->Writes(), 3);
    // The three-second limit ends the wait if no write comes. A timer armed during the loop may
    // still be pending and take the line early, so only an upper limit is checked, with half a
    // second to spare.
    while (w->Writes() == 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(w->Writes(), 4);
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // Left pending so that the destructor's Flush has to write it, as the fifth write. A timer
    // that fires later finds its batch still alive, since it holds a share of it, and has nothing
    // to write.
    logger.Log(exampleRequest());
  }
  EXPECT_EQ(w->Writes(), 5);
  // The 3 * 810 lines and the two single ones make 2,432; comparing the whole text shows that none
  // was lost, repeated or cut.
  EXPECT_EQ(w->Text(), [&] {
    std::string all;
    for (size_t i = 0; i < 3 * perBatch + 2; i++) all += line;
    return all;
  }());
}

}  // namespace
}  // namespace halyard::logger::access
