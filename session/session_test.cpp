#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "session/endpoint.h"
#include "session/http_server.h"
#include "session/options.h"
#include "session/output.h"
#include "session/payload.h"
#include "session/run.h"
#include "session/supervise.h"

namespace halyard::session {
namespace {

using namespace std::chrono_literals;

// A bound loopback socket, not listening, as the sandbox helper hands them
// down (inherited: no close-on-exec); its port.
int handedDown(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0) return 0;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// The helper serves on the socket handed down for its own address and
// leaves the others, and its own sockets, to its child.
TEST(HandedDownListeners, TheHelperTakesItsOwnAndTheChildGetsTheRest) {
  int mine = -1, childs = -1;
  const int port = handedDown(mine);
  ASSERT_NE(port, 0);
  ASSERT_NE(handedDown(childs), 0);
  auto before = HandedDownListeners();
  EXPECT_NE(std::find(before.begin(), before.end(), mine), before.end());
  auto listener = Listener::New(nullptr, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(listener) << listener.error().Message();
  EXPECT_EQ((*listener)->fd(), mine);
  EXPECT_EQ((*listener)->Addr(), "127.0.0.1:" + std::to_string(port));
  auto other = Listener::New(nullptr, "127.0.0.1:0");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(HandedDownListeners(), std::vector<int>{childs});
  ::close(childs);
}

TEST(Redaction, QueryStringsStayOnlyOnAllowedDomains) {
  struct Case {
    std::string host;
    bool show;
  } cases[] = {{"github.com", true},       {"raw.githubusercontent.com", true}, {"CRAN.R-PROJECT.ORG", true},
               {"www.orvane.io", true},    {"notgithub.com", false},            {"github.com.evil.org", false},
               {"", false},                {"com", false},                      {"bioconductor.org", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(CanShowQueryString(c.host), c.show);
  }
}

TEST(Redaction, CredentialsAndForeignQueriesAreMasked) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"see https://u:p@example.com:8443/a/b?x=1#top now", "see https://REDACTED@example.com:8443/a/b?REDACTED#top now"},
      {"https://user@github.com/x?ref=main", "https://REDACTED@github.com/x?ref=main"},
      {"plain http://example.com/path stays", "plain http://example.com/path stays"},
      {"empty query http://example.com/? stays", "empty query http://example.com/? stays"},
      {"two a://x?q=1 b://y?q=2", "two a://x?REDACTED b://y?REDACTED"},
      {"bad escape http://h/%zz?q=1", "bad escape http://h/%zz?q=1"},
      {"bad port http://h:port/?q=1", "bad port http://h:port/?q=1"},
      {"1http://h/?q=1", "1http://h/?REDACTED"},
      {"no scheme ://h/?q=1", "no scheme ://h/?q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURLsInLine(c.in), c.want);
  }
}

// Writes text into a pipe, scans it and returns the pieces handed over.
std::vector<std::string> Scan(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    (void)::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
  });
  SessionLogger logger(io::Discard(), true);
  auto lines = std::make_shared<LineQueue>(0);
  std::thread scanner([&] { LineScanner(logger, "output", fds[0], lines); });
  std::vector<std::string> out;
  while (auto t = lines->Receive()) out.push_back(*t);
  scanner.join();
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(LineScanner, OneTimestampPerLineAndPiecesOfAtMost4096Bytes) {
  static const std::regex ts(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{9} )");
  auto strip = [](const std::string& s) { return std::regex_replace(s, ts, "T "); };
  auto pieces = Scan("a\r\nb\n" + std::string(10000, 'x') + "\nend");
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(strip(pieces[0]), "T a\n");
  EXPECT_EQ(strip(pieces[1]), "T b\n");
  EXPECT_EQ(strip(pieces[2]), "T " + std::string(4096, 'x'));
  EXPECT_EQ(pieces[3], std::string(4096, 'x'));  // continuation: no timestamp
  EXPECT_EQ(pieces[4], std::string(10000 - 8192, 'x') + "\n");
  EXPECT_EQ(strip(pieces[5]), "T end\n");

  // A "\r\n" that straddles the buffer's end still ends the line cleanly.
  auto straddle = Scan(std::string(4095, 'y') + "\r\nz\n");
  ASSERT_EQ(straddle.size(), 3u);
  EXPECT_EQ(strip(straddle[0]), "T " + std::string(4095, 'y'));
  EXPECT_EQ(straddle[1], "\n");
  EXPECT_EQ(strip(straddle[2]), "T z\n");
}

TEST(Options, BreadcrumbsStartTimesAndWarnings) {
  auto b = NewBreadcrumb("content-guid:a:b:c");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->key, "content-guid");
  EXPECT_EQ(b->value, "a:b:c");
  EXPECT_EQ(b->prettyKey, "Content GUID");
  EXPECT_EQ(NewBreadcrumb("other:").value().prettyKey, "other");
  EXPECT_EQ(NewBreadcrumb("content-id").error().Message(), "Breadcrumb must be provided as key:value: content-id");

  struct Case {
    std::string text;
    int64_t nanos;  // since the epoch; -1: refused
  } cases[] = {{"2026-01-02T03:04:05", 1767323045'000000000},
               {"2026-01-02T03:04:05.5", 1767323045'500000000},
               {"2026-01-02T03:04:05.123456789999", 1767323045'123456789},
               {"2026-01-02 03:04:05", -1},
               {"2026-02-30T03:04:05", -1},
               {"2026-01-02T03:04:05.", -1},
               {"2026-01-02T03:04:05Z", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseStartTime(c.text);
    if (c.nanos < 0) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(), c.nanos);
    }
  }
  EXPECT_EQ(WarningLines("python-matching").size(), 2u);
  EXPECT_NE(WarningLines("python-matching")[0].find("dockhand-python or Pressling"), std::string::npos);
  EXPECT_TRUE(WarningLines("R-matching").empty());
}

TEST(Options, ParsingFollowsTheFlagRules) {
  auto parse = [](std::vector<std::string> args) { return ParseOptions("halyard-session", args, io::Discard()); };
  auto o = parse({"--i=5", "-g", "3", "-b", "a:1", "-b", "b:2", "-d", "", "prog", "-v", "x"});
  ASSERT_TRUE(o.options);
  EXPECT_EQ(o.options->config.Idle, Duration(5s));
  EXPECT_EQ(o.options->config.Grace, Duration(3s));
  EXPECT_EQ(o.options->config.StdinTimeout, Duration(60s));
  EXPECT_EQ(o.options->config.Breadcrumbs.size(), 2u);
  EXPECT_TRUE(o.options->outputDirGiven);
  EXPECT_FALSE(o.options->config.Verbose);
  EXPECT_EQ(o.options->program, (std::vector<std::string>{"prog", "-v", "x"}));
  EXPECT_FALSE(parse({"prog"}).options->outputDirGiven);
  EXPECT_EQ(parse({"-h"}).status, 0);
  EXPECT_EQ(parse({"-nosuch", "prog"}).status, 1);
  EXPECT_FALSE(parse({"-nosuch", "prog"}).options);
}

TEST(Payload, KeysWithoutCaseAndTheFourKeptVariables) {
  auto p = ParseInputText(R"({"STDIN":"in","environment":[{"NAME":"A","vAlUe":"x"},{"name":"B","value":"y"}],"extra":1})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Stdin, "in");
  ASSERT_EQ(p->Environment.size(), 2u);
  EXPECT_EQ(p->Environment[0].Name, "A");
  EXPECT_EQ(p->Environment[0].Value, "x");
  EXPECT_TRUE(ParseInputText("null").value().Environment.empty());
  EXPECT_EQ(ParseInputText(R"({"Stdin":3})").error().Message(),
            "unable to parse STDIN: json: cannot unmarshal number into field Stdin of type string");

  std::vector<std::string> env = {"PATH=/own", "EMPTY=", "EMPTY=later", "PATH=/payload"};
  EXPECT_EQ(GetEnvValue(env, "PATH"), "/own");
  EXPECT_EQ(GetEnvValue(env, "EMPTY"), "");
  EXPECT_EQ(GetEnvValue(env, "PAT"), "");
  EXPECT_EQ(DedupEnv(env), (std::vector<std::string>{"EMPTY=later", "PATH=/payload"}));
}

TEST(ExitCode, StatusSignalAndFailure) {
  auto run = [](const char* script) {
    auto c = StartChild("/bin/sh", {"-c", script}, {}, -1, -1, -1);
    EXPECT_TRUE(c);
    return ExitCodeFromError((*c)->Wait());
  };
  EXPECT_EQ(run("exit 0").first, 0);
  EXPECT_EQ(run("exit 3").first, 3);
  EXPECT_EQ(run("kill -TERM $$").first, 128 + SIGTERM);
  auto failed = ExitCodeFromError(Unexpected(errors::New("wait: no child")));
  EXPECT_EQ(failed.first, 1);
  EXPECT_EQ(failed.second->Message(), "Unable to determine command exit status: wait: no child");
  auto missing = StartChild("no-such-program-anywhere", {}, {}, -1, -1, -1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "Unable to start command: exec: \"no-such-program-anywhere\": executable file not found in $PATH");
}

// Runs the stopper against a real child and returns its report.
int StopperReport(const char* script, Duration grace, bool cancelFirst) {
  SessionLogger logger(io::Discard(), true);
  auto child = StartChild("/bin/sh", {"-c", script}, {}, -1, -1, -1).value();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stopped = std::make_shared<util::Channel<int>>(0);
  auto sent = std::make_shared<util::Channel<int>>(0);
  Stopper s{logger, logger, ctx, child, grace, stopped, sent};
  std::thread t([&] { s.Run(); });
  std::this_thread::sleep_for(100ms);  // the shell sets its traps
  if (cancelFirst) cancel();
  (void)child->Wait();
  stopped->Close();
  int report = sent->Receive().value_or(-1);
  t.join();
  cancel();
  return report;
}

TEST(Stopper, ReportsTheSignalThatEndedTheChild) {
  struct Case {
    std::string name;
    const char* script;
    Duration grace;
    bool cancel;
    int want;
  } cases[] = {
      {"child ends alone", "exit 0", Duration(0), false, 0},
      {"interrupt within the grace", "trap 'exit 0' INT; while :; do sleep 0.01; done", Duration(5s), true, SIGINT},
      {"interrupt ignored: killed after the grace", "trap '' INT; while :; do sleep 0.01; done", Duration(200ms), true,
       SIGKILL},
      {"no grace: killed at once", "trap '' INT; while :; do sleep 0.01; done", Duration(0), true, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StopperReport(c.script, c.grace, c.cancel), c.want);
  }
}

TEST(Ping, RefusedOnceTheSessionIsCancelled) {
  SessionLogger logger(io::Discard(), true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pings = std::make_shared<PingQueue>(0);
  auto count = std::make_shared<prom::Counter>(prom::Opts{"", "", "pings", "", {}});
  PingHandler h{logger, logger, ctx, Duration(0), pings,
                std::make_shared<prom::Gauge>(prom::Opts{"", "", "last", "", {}}), count,
                std::make_shared<MetricsHolder>()};
  std::thread watcher([&, cancel = cancel] { Watcher(ctx, logger, logger, cancel, pings, Duration(0)); });
  Response ok = h.Serve({});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            "{\"child_process_pid\":0,\"child_process_start_time_seconds\":0,\"child_process_measurement_time_seconds\":0,"
            "\"child_process_idle_expiry_time_seconds\":0,\"child_process_cpu_seconds_total\":0,"
            "\"child_process_cpu_recent_fraction_used\":0,\"child_process_resident_memory_bytes\":0}\n");
  cancel();
  pings->Close();
  watcher.join();
  Response refused = h.Serve({});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\": \"cannot process ping\"}");
  EXPECT_EQ(refused.body.size(), 32u);
  EXPECT_EQ(count->Value(), 1);
}

TEST(TraceContext, OnlyAValidParentIsLogged) {
  EXPECT_EQ(TraceIDFromTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"),
            "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(TraceIDFromTraceparent("00-00000000000000000000000000000000-00f067aa0ba902b7-01"), "");
  EXPECT_EQ(TraceIDFromTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01"), "");
  EXPECT_EQ(TraceIDFromTraceparent("ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"), "");
  EXPECT_EQ(TraceIDFromTraceparent("00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"), "");
  EXPECT_EQ(TraceIDFromTraceparent(""), "");
}

}  // namespace
}  // namespace halyard::session
