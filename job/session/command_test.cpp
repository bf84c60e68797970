/*
 * Compares the helper's argument list word for word with what CommandPrefix should write. Fake
 * host porters and a failing proxy configurator stand in for the real ones, so no port is opened
 * and each error has a known text. A table covers the options and their order, and separate tests
 * cover the failures, the trace span and the choice of proxy configurator. The tracing test
 * changes the process-wide tracer provider and resets it before it looks at the spans.
 */
#include "job/session/command.h"

#include <gtest/gtest.h>

#include "otel/api/testing/recording.h"

namespace halyard::job::session {
namespace {

using namespace std::chrono_literals;

// Gives the same answer on each call: the error if one was passed in, otherwise the host and port.
class fixedHostPorter final : public ListenHostPorter {
 public:
  fixedHostPorter(std::string host, int port, std::optional<Error> err = std::nullopt)
      : host_(std::move(host)), port_(port), err_(std::move(err)) {}
  Result<std::pair<std::string, int>> ListenHostPort() const override {
    if (err_) return Unexpected(*err_);
    return std::pair{host_, port_};
  }

 private:
  std::string host_;
  int port_;
  std::optional<Error> err_;
};

// Since it cannot succeed, a build that succeeds with it proves that the proxy was not asked.
class failingProxy final : public ProxyConfigurator {
 public:
  Result<std::vector<std::string>> SessionArgs() const override { return Unexpected(errors::New("no port free")); }
};

// The three durations are, in order, what CommandPrefix writes as -i, -g and -st; they have the
// same type, so a swapped pair would still compile.
config::ApplicationConfig Settings(halyard::Duration idle, halyard::Duration grace, halyard::Duration stdinWait,
                                   bool record, bool verbose) {
  config::ApplicationConfig s;
  s.RuntimeSessionIdle = config::Duration(idle);
  s.RuntimeSessionGrace = config::Duration(grace);
  s.RuntimeSessionStdinTimeout = config::Duration(stdinWait);
  s.RuntimeSessionRecordStartTime = record;
  s.RuntimeSessionVerbose = verbose;
  return s;
}

// The 89 nanoseconds test the zero padding, as the fraction must read 000000089. The sum counts in
// nanoseconds, so passing it as a system clock time point needs a clock that is at least as fine.
const auto kStart = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 5h + 6min + 7s + 89ns;

// The whole vector is compared, so a missing, extra or misplaced word fails the case.
TEST(CommandPrefix, WritesTheOptionsInOrder) {
  fixedHostPorter session("127.0.0.1", 41000);
  NoopProxyConfigurator noProxy;
  auto crumbs = worker::appspec::NewBreadcrumbsFromFields("guid-1", 12, store::storetypes::BundleId(3),
                                                          store::storetypes::VariantId(4), store::storetypes::JobKey("jk"));
  struct Case {
    std::string name;
    config::ApplicationConfig settings;
    worker::appspec::Breadcrumbs crumbs;
    bool writePids;
    // In the first case 90.7 seconds become "90" and 60 seconds "60", while 500 milliseconds
    // become "0" and the option stays, because the setting itself is not zero.
    std::vector<std::string> want;
    // Has a default so that just the last case, which expects "-key-fd 0", needs to set it.
    bool keyOnStdin = false;
  } cases[] = {
      {"everything", Settings(halyard::Duration(90'700ms), halyard::Duration(500ms), halyard::Duration(60s), true, true), crumbs,
       true,
       {"/opt/halyard/ext/halyard-session", "-d", "/job", "-p", "-key-fd", "3", "-v", "-a", "127.0.0.1:41000", "-i",
        "90", "-g", "0", "-st", "60", "-t", "2026-03-04T05:06:07.000000089", "-b", "content-guid:guid-1", "-b",
        "content-id:12", "-b", "bundle-id:3", "-b", "variant-id:4", "-b", "job-key:jk", "-w", "r-matching"}},
      {"zero settings and unset breadcrumbs left out",
       Settings(halyard::Duration(0), halyard::Duration(0), halyard::Duration(0), false, false),
       worker::appspec::NewBreadcrumbsFromFields("", 0, store::storetypes::BundleId(3), store::storetypes::VariantId(0),
                                                 store::storetypes::JobKey("")),
       false,
       {"/opt/halyard/ext/halyard-session", "-d", "/job", "-a", "127.0.0.1:41000", "-b", "bundle-id:3", "-w",
        "r-matching"}},
      {"off host the key comes on standard input",
       Settings(halyard::Duration(0), halyard::Duration(0), halyard::Duration(0), false, false), {}, false,
       {"/opt/halyard/ext/halyard-session", "-d", "/job", "-key-fd", "0", "-a", "127.0.0.1:41000", "-w", "r-matching"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = CommandPrefix(Context::Background(), c.settings, c.crumbs, worker::appspec::WarningMessages({"r-matching"}),
                              "/opt/halyard", "/job", &session, c.writePids, noProxy, kStart, c.keyOnStdin);
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(args) << args.error().Message();
    EXPECT_EQ(*args, c.want);
  }
}

// Covers three ways out of the build: nothing to do, a failing proxy, and a failing host porter.
TEST(CommandPrefix, NoSessionHostPorterGivesNothingAndFailuresAreWrapped) {
  auto s = Settings(halyard::Duration(120s), halyard::Duration(2s), halyard::Duration(60s), true, false);
  failingProxy badProxy;
  // The proxy here would fail if it were asked, and writePids is set; an empty success shows that
  // the missing host porter is checked before both.
  auto none = CommandPrefix(Context::Background(), s, {}, worker::appspec::NoopWarnings, "/r", "/j", nullptr, true,
                            badProxy, kStart);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Port 1 is merely printed into the arguments; nothing listens on it.
  fixedHostPorter session("127.0.0.1", 1);
  auto proxyErr = CommandPrefix(Context::Background(), s, {}, worker::appspec::NoopWarnings, "/r", "/j", &session,
                                false, badProxy, kStart);
  ASSERT_FALSE(proxyErr);
  EXPECT_EQ(proxyErr.error().Message(), "error creating session proxy args: no port free");

  // This error has to come back as it was given, without the prefix that the proxy's error
  // receives.
  Error portErr = errors::New("no address");
  fixedHostPorter broken("", 0, portErr);
  NoopProxyConfigurator noProxy;
  auto hostErr = CommandPrefix(Context::Background(), s, {}, worker::appspec::NoopWarnings, "/r", "/j", &broken,
                               false, noProxy, kStart);
  ASSERT_FALSE(hostErr);
  EXPECT_TRUE(hostErr.error().SameAs(portErr));
}

// Spans are recorded in the order they end, so the successful build is spans[0] and the failed one
// spans[1].
TEST(CommandPrefix, TracesTheBuildWithTheBreadcrumbsAndItsFailure) {
  auto recorder = std::make_shared<otel::api::testing::RecordingTracerProvider>();
  // Has to come before the two builds, as they are what the recorder is to see.
  otel::api::SetTracerProvider(recorder);
  fixedHostPorter session("127.0.0.1", 1);
  failingProxy badProxy;
  NoopProxyConfigurator noProxy;
  auto crumbs = worker::appspec::NewBreadcrumbsFromFields("g", 5, store::storetypes::BundleId(6),
                                                          store::storetypes::VariantId(7), store::storetypes::JobKey("k"));
  auto s = Settings(halyard::Duration(0), halyard::Duration(0), halyard::Duration(0), false, false);
  ASSERT_TRUE(CommandPrefix(Context::Background(), s, crumbs, {}, "/r", "/j", &session, false, noProxy, kStart));
  ASSERT_FALSE(CommandPrefix(Context::Background(), s, crumbs, {}, "/r", "/j", &session, false, badProxy, kStart));
  // Reset before the checks on the spans, so a failed ASSERT among them does not leave the
  // recorder in place for later tests.
  otel::api::SetTracerProvider(nullptr);
  auto spans = recorder->Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "session.command.build");
  EXPECT_EQ(spans[0].attributes, (std::vector<otel::api::KeyValue>{
                                     otel::api::StringAttr("job.key", "k"), otel::api::Int64Attr("content.id", 5),
                                     otel::api::StringAttr("content.guid", "g"),
                                     otel::api::Int64Attr("content.bundle.id", 6),
                                     otel::api::Int64Attr("content.variant.id", 7)}));
  // The build sets a status on failure alone, so success leaves it Unset rather than Ok.
  EXPECT_EQ(spans[0].status, otel::api::StatusCode::Unset);
  EXPECT_EQ(spans[1].status, otel::api::StatusCode::Error);
  EXPECT_EQ(spans[1].statusDescription, "error creating session proxy args: no port free");
  // One entry: the error is recorded once, with the prefix already in its text.
  EXPECT_EQ(spans[1].errors, (std::vector<std::string>{"error creating session proxy args: no port free"}));
}

// The server's address is an IPv6 literal, so the last check also covers the brackets in
// "[::1]:6000".
TEST(ProxyConfigurator, FactoryNeedsBothHostPortersAndFollowsTheSwitch) {
  auto proxy = std::make_shared<fixedHostPorter>("127.0.0.1", 5000);
  auto server = std::make_shared<fixedHostPorter>("::1", 6000);
  auto missing = ProxyConfiguratorFactory(true).New(proxy, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "proxy and server host porters must be set");
  // With the switch off, two good host porters still lead to no options at all.
  EXPECT_TRUE(ProxyConfiguratorFactory(false).New(proxy, server).value()->SessionArgs().value().empty());
  EXPECT_EQ(ProxyConfiguratorFactory(true).New(proxy, server).value()->SessionArgs().value(),
            (std::vector<std::string>{"-pa", "127.0.0.1:5000", "-ca", "[::1]:6000"}));
}

}  // namespace
}  // namespace halyard::job::session
