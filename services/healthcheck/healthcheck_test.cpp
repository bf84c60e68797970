/*
 * Checks the health service and the product check URL without a server or a network. The service
 * is called directly over fixed metrics, and the URL is compared as text, with patterns for the
 * parts that depend on the machine.
 */
#include "services/healthcheck/healthcheck.h"

#include <gtest/gtest.h>

#include <regex>

#include "config/configuration.h"
#include "project/project.h"
#include "services/testing/response_recorder.h"
#include "util/url.h"
#include "worker/metrics.h"

namespace halyard::services::healthcheck {
namespace {

// Gives constant answers except for idle and counts, which a test may change after the service has
// been built.
class fixedMetrics final : public worker::MetricsProvider {
 public:
  void Add(worker::events::EventChannelPtr) override {}
  double Age() const override { return 12.5; }
  double Idle() const override { return idle; }
  std::vector<int> ProcIDs() const override { return {41, 42}; }
  void Stop() override {}
  worker::events::EventChannelPtr Subscribe() override { return nullptr; }
  void Feed(const std::shared_ptr<worker::events::Multiplexer>&) override {}
  worker::conntypes::Counter TypeCounts() const override { return counts; }
  double idle = 0;
  worker::conntypes::Counter counts;
};

TEST(HealthCheck, AnswersEveryHealthCheckPathWithTheCountsInOrder) {
  auto metrics = std::make_shared<fixedMetrics>();
  // The factory is called at once; the service keeps sharing metrics with the test.
  auto svc = NewServiceFactory(metrics)();
  struct {
    std::string path;
    bool handled;
  } cases[] = {
      {"/__healthcheck__", true},      {"/__health-check__/", true},   {"/x/y/__healthcheck__/", true},
      {"/__healthcheck__x", false},    {"/__healthcheck__/x", false},  {"/__health_check__", false},
      {"/__healthcheck__//", false},
  };
  RequestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r;
    r.URL.Path = c.path;
    EXPECT_EQ(svc->CanHandle(r, env), c.handled);
  }
  // Set after the service was made, so the answer shows that figures are read per request. The two
  // process ids give "Procs": 2.
  metrics->counts = {3, 1, 0, 2, 1};
  http::Request r;
  testing::ResponseRecorder w;
  ASSERT_TRUE(svc->HandleRequest(w, r, env));
  EXPECT_EQ(w.Body(),
            "{\n  \"Idle\": 0,\n  \"Count\": 7,\n  \"TypeCounts\": {\n    \"http\": 3,\n    \"sockJS\": 1,\n"
            "    \"muxedSockJS\": 0,\n    \"pending\": 2,\n    \"preload\": 1\n  },\n  \"Age\": 12.5,\n  \"Procs\": 2\n}");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Sent().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
}

TEST(ProductCheck, TheURLCarriesTheSortedFormEncodedFacts) {
  config::Configuration cfg;
  // The space and slashes show the form encoding: "+" for the space, %2F for a slash.
  cfg.Server.Address = "https://pub.example/a b";
  cfg.Kubernetes.Enabled = true;
  auto url = BuildProductCheckURL(cfg, "https://check.example/v1/ping?old=1");
  ASSERT_TRUE(url) << url.error().Message();
  // Matches the whole URL, so a leftover "old=1" or another order of arguments would fail.
  EXPECT_TRUE(std::regex_match(*url, std::regex("https://check\\.example/v1/ping\\?arch=[a-z0-9_]+&id=[0-9a-f]{64}"
                                                "&ohe=true&os=[^&]*&os_version=[^&]*"
                                                "&server=https%3A%2F%2Fpub\\.example%2Fa\\+b&version=[^&]+")))
      << *url;
  EXPECT_NE(url->find("&version=" + util::QueryEscape(project::Version())), std::string::npos);
  // Stable for one installation.
  EXPECT_EQ(InstallationID(cfg), InstallationID(cfg));
  cfg.Kubernetes.Enabled = false;
  // The launcher alone does not count as off-host; it takes Launcher.Kubernetes as well, set next.
  cfg.Launcher.Enabled = true;
  EXPECT_NE(BuildProductCheckURL(cfg, "https://check.example/")->find("&ohe=false&"), std::string::npos);
  cfg.Launcher.Kubernetes = true;
  EXPECT_NE(BuildProductCheckURL(cfg, "https://check.example/")->find("&ohe=true&"), std::string::npos);
  // A space in the host does not parse, and the error is returned instead of a URL.
  EXPECT_FALSE(BuildProductCheckURL(cfg, "https://bad host/"));
}

}  // namespace
}  // namespace halyard::services::healthcheck
