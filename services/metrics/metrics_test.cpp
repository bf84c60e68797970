/*
 * Sends raw HTTP requests through a real server to the metrics service, with a test upstream on a
 * Unix socket as the helper. The upstream answers with a JSON description of the request it got,
 * which shows what the proxy passed on. Configuration is process-wide, so the fixture installs its
 * own and puts the former one back.
 */
#include "services/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "http/server.h"
#include "proxy/testing/upstream.h"
#include "util/nlohmann_json.h"
#include "util/request_sanitizer.h"
#include "util/testing/fs.h"
#include "util/testing/raw_client.h"
#include "zqlog/test_support.h"

namespace halyard::services::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Members are initialised in the order declared: helper_ needs dir_ for its socket path, and svc_
// needs logger_. The runtime is shared by the suite and released after the last test.
class MetricsProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = http::NewRuntime(2, 8);
    // As the server's start-up blocks its own cookies.
    util::DefaultRequestSanitizer().AddCookie("hlx-session");
  }
  static void TearDownTestSuite() { runtime_.reset(); }
  void SetUp() override {
    previous_ = config::Config();
    // The same path helper_ was given, so the proxy finds it.
    cfg_->Metrics.DomainSocketDeprecated = dir_ / "helper.sock";
    config::SetConfig(cfg_);
    // Port 0 lets the system pick a free port; get asks the server for the one chosen.
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    // Leaves out Authorize, so the tests need no user. An error Status becomes a 500 with its
    // message as the body, which the disabled case looks for.
    auto s = http::Serve(runtime_, std::move(*l), [this](http::ResponseWriter& w, http::Request& r) {
      RequestEnv env;
      if (!svc_->CanHandle(r, env)) {
        w.WriteHeader(404);
        return;
      }
      if (auto st = svc_->HandleRequest(w, r, env); !st) {
        w.WriteHeader(500);
        (void)w.Write(st.error().Message());
      }
    });
    ASSERT_TRUE(s);
    server_ = *s;
  }
  void TearDown() override {
    // Shut down first, so that no request is running when the configuration is switched back.
    EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
    config::SetConfig(previous_);
  }
  std::string get(const std::string& target) {
    util::testing::RawClient c(server_->Address());
    // Each request carries the blocked cookie, so every case can check that its value doesn't get
    // through.
    c.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\nCookie: hlx-session=secret\r\nConnection: close\r\n\r\n");
    return c.ReadResponse();
  }

  static inline std::shared_ptr<http::Runtime> runtime_;
  util::testing::TempDir dir_;
  proxy::testing::Upstream helper_{dir_ / "helper.sock"};
  std::shared_ptr<config::Configuration> cfg_ = std::make_shared<config::Configuration>();
  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<zqlog::LoggerImpl> logger_ =
      zqlog::testing::NewTestLogger(std::make_shared<zqlog::testing::MemoryWriter>());
  std::shared_ptr<Service> svc_ = NewServiceFactory(logger_, 5s)();
  std::shared_ptr<http::Server> server_;
};

TEST_F(MetricsProxyTest, OnlyThePathAfterTheMarkerReachesTheHelperWhileMetricsAreOn) {
  // The fixture leaves the enabled flag untouched, so this covers the default.
  EXPECT_THAT(get("/__metrics__/latest"), AllOf(StartsWith("HTTP/1.1 500 "), HasSubstr("Metrics is disabled.")));
  // cfg_ is the object already installed, so changing it in place is enough.
  cfg_->Metrics.EnabledDeprecated = true;
  EXPECT_THAT(get("/__metrics__"), StartsWith("HTTP/1.1 404 "));
  // Covers a query that must survive the cut, a prefix before the marker, and nothing after it.
  struct {
    std::string target;
    std::string seen;
  } cases[] = {
      {"/__metrics__/latest?scope=cpu", "/latest?scope=cpu"},
      {"/halyard/__metrics__/a/b", "/a/b"},
      {"/__metrics__/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string got = get(c.target);
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    // The 4 skips the blank line that ends the headers.
    auto seen = nlohmann::json::parse(got.substr(got.find("\r\n\r\n") + 4));
    EXPECT_EQ(seen["target"], c.seen);
    // Searches the whole description, so the cookie's value would be found under any header.
    EXPECT_EQ(seen.dump().find("secret"), std::string::npos) << seen.dump();
  }
}

}  // namespace
}  // namespace halyard::services::metrics
