/*
 * Checks the parts of the launcher client that need no running launcher: splitting endpoints,
 * giving up at a deadline, filling in retry settings and reading service accounts from the
 * launcher's information. Most tests walk a table in which an empty err means success. The
 * deadline test uses a client that counts requests and refuses them, so nothing reaches the
 * network.
 */
#include "launcher/jobs.h"

#include <gtest/gtest.h>

#include "launcher/context.h"
#include "util/fmt.h"

namespace halyard::launcher {
namespace {

// The bare IPv6 row shows why the last colon is used: a split at the first would leave "fd00" as
// the host. A missing port and a port name such as "http" both fail, and the message quotes the
// text that was tried.
TEST(ServiceEndpoint, SplitsAtTheLastColonAndDropsBrackets) {
  struct Case {
    std::string endpoint;
    std::string host;
    int port;
    std::string err;
  } cases[] = {
      {"10.0.0.7:3939", "10.0.0.7", 3939, ""},
      {"[fd00::7]:3939", "fd00::7", 3939, ""},
      {"fd00::7:3939", "fd00::7", 3939, ""},
      {"svc.ns.cluster.local:80", "svc.ns.cluster.local", 80, ""},
      {"10.0.0.7:http", "", 0, "failed to parse port: strconv.Atoi: parsing \"http\": invalid syntax"},
      {"10.0.0.7", "", 0, "failed to parse port: strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = SplitEndpoint(c.endpoint);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (std::pair<std::string, int>{c.host, c.port}));
  }
}

// Counts what would have been sent.
class countingClient final : public Client {
 public:
  Result<std::unique_ptr<httpclient::Response>> Do(httpclient::Request) override {
    // Counted before failing, so an attempt shows up in sent even though it never succeeds.
    sent++;
    return Unexpected(errors::New("unreachable"));
  }
  int sent = 0;
};

TEST(ServiceEndpoint, PassedDeadlineSendsNothing) {
  Config cfg;
  cfg.URL = "http://127.0.0.1:1";
  countingClient client;
  // The deadline lies one second in the past, so the loop is not entered. Had a request been
  // tried, the result would be the client's "unreachable" error and not ErrDeadlineExceeded.
  auto got = WaitForKubernetesService(cfg, client, "j", 80, std::chrono::system_clock::now() - std::chrono::seconds(1),
                                      Duration());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrDeadlineExceeded));
  EXPECT_EQ(client.sent, 0);
}

// Zero means unset and takes the default: 4 attempts, waits from 1s to 30s. The second row shows
// that set values are kept.
TEST(LauncherConfig, RetryDefaultsAndTheirCheck) {
  struct Case {
    int64_t attempts;
    Duration minWait, maxWait;
    RetryConfig want;
    std::string err;
  } cases[] = {
      {0, Duration(), Duration(), {false, 4, std::chrono::seconds(1), std::chrono::seconds(30)}, ""},
      {2, std::chrono::seconds(2), std::chrono::seconds(5), {false, 2, std::chrono::seconds(2), std::chrono::seconds(5)}, ""},
      {1, std::chrono::minutes(1), std::chrono::seconds(30), {false, 1, std::chrono::minutes(1), std::chrono::seconds(30)},
       "retry configuration invalid: MinWait (1m0s) must be <= MaxWait (30s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    Config cfg;
    cfg.RetryMaxAttempts = c.attempts;
    cfg.RetryMinWait = c.minWait;
    cfg.RetryMaxWait = c.maxWait;
    // Values and error come back together. The last row, with a minimum of 1m0s above the maximum
    // of 30s, still returns its settings beside the error, so the values are checked for every
    // row.
    auto [got, err] = cfg.RetryConfig();
    EXPECT_EQ(got.MaxAttempts, c.want.MaxAttempts);
    EXPECT_EQ(got.MinWait, c.want.MinWait);
    EXPECT_EQ(got.MaxWait, c.want.MaxWait);
    EXPECT_EQ(err ? err->Message() : "", c.err);
  }
}

// The information must hold exactly one cluster, named "Kubernetes". An "enum" value is a
// comma-separated list, so "default,reports" gives two accounts; a "string" value offers no choice
// and gives an empty list without an error.
TEST(LauncherApiInfo, ServiceAccountsOfTheOneKubernetesCluster) {
  struct Case {
    std::string json;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {R"({"clusters":[{"name":"Kubernetes","config":[{"name":"serviceAccountName","valueType":"enum","value":"default,reports"}]}]})",
       {"default", "reports"}, ""},
      {R"({"clusters":[{"name":"Kubernetes","config":[{"name":"serviceAccountName","valueType":"string","value":"x"}]}]})",
       {}, ""},
      {R"({"clusters":[{"name":"Local","config":[]}]})", {}, "unexpected cluster name: Local"},
      {R"({"clusters":[{"config":[]}]})", {}, "unexpected cluster name: name not provided"},
      {R"({"clusters":[]})", {}, "expected 1 cluster in launcher info. Found 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto info = UnmarshalLauncherApiInfo(c.json);
    // Each row is readable JSON; the errors expected below come from GetServiceAccounts, not from
    // reading.
    ASSERT_TRUE(info);
    auto got = info->GetServiceAccounts();
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace halyard::launcher
