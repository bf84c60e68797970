/*
 * Tests the redirect handler and the listeners over real loopback and Unix sockets, reading each
 * answer as raw text. The ListenAndServeTest fixture runs ListenAndServe on a thread: a test fills
 * cfg_, calls start(), waits with logged() for the line that shows a listener is bound, sends
 * requests through exchange(), then calls stop() before it reads the access log. Configuration
 * faults end the process, so serveAndExit() runs them in a death test's child, where the exit code
 * tells a refusal (1) from a configuration that serves (0).
 */
#include "server/listeners.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/configuration.h"
#include "http/conn.h"
#include "logger/debug/regions.h"
#include "util/dial.h"
#include "util/testing/ports.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/logger.h"
#include "zqlog/output.h"

namespace halyard::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends one request on fd and returns the whole answer (the request asks
// the server to close).
std::string exchange(int fd, const std::string& request) {
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // recv returns 0 once the server closes and -1 on an error; both end the loop. A request without
  // "Connection: close" would keep it waiting while the server holds the connection open.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

int dialTCP(const std::string& address) {
  size_t colon = address.rfind(':');
  auto fd = util::DialTCP(address.substr(0, colon), address.substr(colon + 1), Clock::now() + 2s);
  EXPECT_TRUE(fd) << fd.error().Message();
  return fd.value_or(-1);
}

int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa starts zeroed and the copy stops one byte short of the array, so the path ends in a NUL
  // even when it is cut to fit.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
  return fd;
}

std::string freeAddress() {
  return "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort());
}

TEST(RedirectHandlerTest, KeepsTheQueryAndJoinsCleanedPathsUnderTheTarget) {
  auto rt = http::NewRuntime(1, 2);
  // Traced for the first row: /base/ joined with /content/1/ cleans to /base/content/1, losing the
  // doubled and the trailing slash, and ?x=1 is put back after it. In the second, /./ and b/..
  // drop out of //a/./b/../c, which leaves /a/c.
  struct Case {
    std::string target, request, location;
  } cases[] = {
      {"https://h.example/base/", "/content/1/?x=1", "https://h.example/base/content/1?x=1"},
      {"https://h.example", "//a/./b/../c", "https://h.example/a/c"},
      {"http://h.example:8080/p", "/", "http://h.example:8080/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.request);
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    zqlog::DebugLogger dbg(zqlog::NewCapturingLogger({zqlog::LogLevelDebug}), logger::debug::Services);
    auto s = http::Serve(rt, std::move(*l), RedirectHandler(util::ParseURL(c.target).value(), dbg));
    ASSERT_TRUE(s);
    std::string got = exchange(dialTCP((*s)->Address()),
                               "GET " + c.request + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(got, StartsWith("HTTP/1.1 307 Temporary Redirect\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\nLocation: " + c.location + "\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\n\r\n<a href=\"" + c.location + "\">Temporary Redirect</a>.\n\n"));
    ASSERT_TRUE((*s)->Shutdown(Clock::now() + 5s));
  }
}

// Each start() needs its stop() before the next start() or the end of the test: replacing or
// destroying a std::thread that is still joinable ends the process.
class ListenAndServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::ApplyCatalogueDefaults(cfg_));
    dir_ = tmp_.path();
  }
  // The default handler echoes the decoded path after "served ", which gives a body of known
  // length: /a/b makes 7 + 4 = 11 bytes.
  void start(http::Handler h = [](http::ResponseWriter& w, http::Request& r) { (void)w.Write("served " + r.URL.Path); }) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // ListenAndServe returns only once ctx is done, so it needs a thread of its own; the test goes
    // on and cancels through cancel_.
    runner_ = std::thread([this, ctx, h = std::move(h)] {
      zqlog::DebugLogger dbg(lgr_, logger::debug::Services);
      ListenAndServe(ctx, *lgr_, dbg, wg_, cfg_, h, rt_);
    });
  }
  // Polls up to 100 times, 20 ms apart, so a missing line costs about two seconds before the
  // answer is false. Messages() is searched from its start, so the text must be one that no
  // earlier start() logged.
  bool logged(std::string_view text) {
    for (int i = 0; i < 100; i++) {
      for (const std::string& m : lgr_->Messages()) {
        if (m.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Serves cfg for three seconds in this (forked) process, then exits 0:
  // only a fatal fault exits 1.
  [[noreturn]] void serveAndExit(const config::Configuration& cfg) {
    util::WaitGroup wg;
    zqlog::DebugLogger dbg(lgr_, logger::debug::Services);
    auto cancelled = WithCancel(Context::Background());
    // Cancelling after three seconds lets a configuration that is accepted run through to exit
    // code 0, which the death test then reports as a failure.
    std::thread([cancel = cancelled.second] {
      std::this_thread::sleep_for(3s);
      cancel();
    }).detach();
    // The fatal line on standard error, for the death test to read.
    auto errors = std::move(*zqlog::NewLoggerImpl({{{zqlog::LogOutputStderr, "", ""}}, zqlog::LogLevelError,
                                                   zqlog::FormatText},
                                                  *zqlog::NewOutputLogBuilder(zqlog::CategoryServer, "")));
    ListenAndServe(cancelled.first, *errors, dbg, wg, cfg, [](http::ResponseWriter&, http::Request&) {}, rt_);
    (void)wg.WaitFor(Duration(5s));
    std::exit(0);
  }
  void stop() {
    // Cancel first, or the join would wait for ever. The group is waited for last because
    // ListenAndServe adds the servers' tasks to it from runner_: a wait before the join could find
    // it still empty and return early.
    cancel_();
    runner_.join();
    EXPECT_TRUE(wg_.WaitFor(Duration(10s)));
  }

  std::shared_ptr<http::Runtime> rt_ = http::NewRuntime(1, 4);
  std::shared_ptr<zqlog::CapturingLogger> lgr_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
  config::Configuration cfg_;
  util::testing::TempDir tmp_;
  std::string dir_;
  util::WaitGroup wg_;
  CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(ListenAndServeTest, ServesOnTCPAndAUnixSocketWithTheAccessLogAndCleansUp) {
  const std::string address = freeAddress();
  const std::string socket = dir_ + "/run/halyard.sock";
  cfg_.HTTP.Listen = address;
  cfg_.HTTP.UnixDomainSocket = socket;
  cfg_.Logging.AccessLog = dir_ + "/access.log";
  start();
  ASSERT_TRUE(logged("Starting HTTP server on " + address));
  ASSERT_TRUE(logged("Starting HTTP (domain socket) server on " + socket));
  EXPECT_TRUE(logged("Startup complete (~"));
  EXPECT_THAT(lgr_->Messages(),
              Contains("Warning: SSL is not configured. Using Halyard over insecure HTTP is not recommended."));

  const std::string request = " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  EXPECT_THAT(exchange(dialTCP(address), "GET /over/tcp" + request), HasSubstr("\r\n\r\nserved /over/tcp"));
  EXPECT_THAT(exchange(dialUnix(socket), "GET /over/unix" + request), HasSubstr("\r\n\r\nserved /over/unix"));
  stop();
  EXPECT_FALSE(std::filesystem::exists(socket));
  std::ifstream in(dir_ + "/access.log");
  std::stringstream log;
  log << in.rdbuf();
  // "served " is 7 bytes and /over/tcp 9, hence 16; /over/unix is one longer, hence 17.
  EXPECT_THAT(log.str(), HasSubstr("\"GET /over/tcp HTTP/1.1\" 200 16"));
  EXPECT_THAT(log.str(), HasSubstr("\"GET /over/unix HTTP/1.1\" 200 17"));
}

// Each format shows its own fields, the ones the others leave out filled
// for it: the target as parsed (escapes kept), the referrer and the agent.
TEST_F(ListenAndServeTest, EachAccessLogFormatShowsItsFields) {
  const struct {
    const char* format;
    // COMMON's text ends in a newline right after the size, which proves that it carries no
    // referrer or agent; JSON's closes with status, the last key in alphabetical order.
    const char* want;
  } cases[] = {
      {"COMMON", "\"GET /a%2fb?q=1 HTTP/1.1\" 200 11\n"},
      {"COMBINED", "\"GET /a%2fb?q=1 HTTP/1.1\" 200 11 \"http://from/\" \"agent/1\"\n"},
      {"JSON", "\"endpoint\":\"/a%2fb?q=1\",\"method\":\"GET\",\"size\":11,\"status\":200}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string address = freeAddress();
    const std::string log = dir_ + "/" + c.format + ".log";
    cfg_.HTTP.Listen = address;
    cfg_.Logging.AccessLog = log;
    cfg_.Logging.AccessLogFormat = c.format;
    start();
    ASSERT_TRUE(logged("Starting HTTP server on " + address));
    EXPECT_THAT(exchange(dialTCP(address), "GET /a%2fb?q=1 HTTP/1.1\r\nHost: h\r\nReferer: http://from/\r\n"
                                           "User-Agent: agent/1\r\nConnection: close\r\n\r\n"),
                HasSubstr("\r\n\r\nserved /a/b"));
    stop();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr(c.want));
  }
}

// A take-over answers on the connection itself: its line carries what it
// reported, written once it is over.
TEST_F(ListenAndServeTest, TheAccessLogRecordsWhatATakeOverReportsItSent) {
  const std::string address = freeAddress();
  cfg_.HTTP.Listen = address;
  cfg_.Logging.AccessLog = dir_ + "/access.log";
  start([](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path == "/plain") {
      (void)w.Write("plain");
      return;
    }
    // The report is shared with the write's callback, which fills it in after this handler has
    // returned.
    auto report = *r.Ctx.Value(http::kTakeOverReport);
    w.WriteHeader(500);  // a take-over's answer is its own
    w.TakeOver([report](std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) {
      // static, because the write may still be running after this function has returned.
      static constexpr std::string_view kAnswer = "HTTP/1.1 203 Other\r\nContent-Length: 7\r\n\r\nfrom me";
      conn->AsyncWrite(kAnswer, Clock::now() + 5s, [report, done](io::IOResult res) {
        report->Status = 203;
        // res.n counts header and body, and the header is the answer's size less the 7 bytes of
        // "from me": a full write gives size - (size - 7) = 7.
        report->Bytes = static_cast<int64_t>(res.n) - static_cast<int64_t>(kAnswer.size() - 7);
        // Called last, since the access log takes the report once the take-over is over; the
        // second request is then answered on the same connection.
        done(true);
      });
    });
  });
  ASSERT_TRUE(logged("Startup complete (~"));
  const int fd = dialTCP(address);
  // Both requests go out in one send, so the second is already under way while the first is taken
  // over. Its answer must follow "from me" directly.
  EXPECT_THAT(exchange(fd, "GET /taken HTTP/1.1\r\nHost: h\r\n\r\nGET /plain HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              HasSubstr("\r\n\r\nfrom meHTTP/1.1 200 OK\r\n"));
  stop();
  std::ifstream in(dir_ + "/access.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_THAT(log.str(), HasSubstr("\"GET /taken HTTP/1.1\" 203 7"));
  EXPECT_THAT(log.str(), HasSubstr("\"GET /plain HTTP/1.1\" 200 5"));
}

TEST_F(ListenAndServeTest, ConfigurationFaultsStopTheProcess) {
  // A plain fork copies only the calling thread, so the threads of a runtime would be missing in
  // the child; the threadsafe style runs the binary afresh instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A port another program listens on (the death test's child, which runs
  // the test again, holds one of its own).
  auto taken = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().Message();
  const std::string held = (*taken)->Address();
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> set;
    std::string says = "";
  } cases[] = {
      {"no listener", [](config::Configuration&) {}},
      {"HTTPS without a key", [](config::Configuration& c) {
         c.HTTPS.Listen = "127.0.0.1:0";
         c.HTTPS.Certificate = "/c.pem";
       }},
      {"permanent HTTPS without HTTPS", [](config::Configuration& c) {
         c.HTTP.Listen = "127.0.0.1:0";
         c.HTTPS.Permanent = true;
       }},
      {"redirect without a target", [](config::Configuration& c) {
         c.HTTP.Listen = "127.0.0.1:0";
         c.HTTPRedirect.Listen = "127.0.0.1:0";
       }},
      {"a file where the socket goes", [this](config::Configuration& c) {
         // A regular file, not a socket left over from an earlier run: the listener must refuse
         // the path, not clear it and bind there.
         std::ofstream(dir_ + "/data.db") << "x";
         c.HTTP.UnixDomainSocket = dir_ + "/data.db";
       }},
      {"a taken port", [&](config::Configuration& c) { c.HTTP.Listen = held; },
       "Could not initialize the listener for the HTTP server: listen tcp 127.0.0.1:[0-9]+: bind: address already "
       "in use. Port [0-9]+ is taken, by another server or another program: stop that one, or set HTTP.Listen to a free "
       "address"},
      {"a taken debug port", [&](config::Configuration& c) {
         c.HTTP.Listen = "127.0.0.1:0";
         c.Debug.Listen = held;
       },
       "HTTP debug server: .* Port [0-9]+ is taken.*set Debug.Listen to a free address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Configuration cfg = cfg_;
    // An access log that opens, so that each case stops where it says.
    cfg.Logging.AccessLog = dir_ + "/access.log";
    c.set(cfg);
    EXPECT_EXIT(serveAndExit(cfg), ::testing::ExitedWithCode(1), c.says);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data.db"));
}

}  // namespace
}  // namespace halyard::server
