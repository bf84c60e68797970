/*
 * Runs the proxied handler behind a real HTTP server on the loopback address and checks the raw
 * responses a client receives. A test calls start with the networks to allow, writes a manifest
 * into the temporary bundle directory and sends requests with get. The target is usually a second
 * local server whose reply lists the path and headers it was sent, which shows what the proxy
 * passed on. Credentials and instrument are fakes shared with the handler, so a test can make the
 * first fail and read visit counts from the second.
 */
#include "services/content/proxied/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "cerrors/cerrors.h"
#include "http/server.h"
#include "proxy/testing/upstream.h"
#include "services/content/api/testing_fakes.h"
#include "util/testing/fs.h"
#include "util/testing/raw_client.h"
#include "zqlog/test_support.h"

namespace halyard::services::content::proxied {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using api::fakes::codeOf;
using api::fakes::seenHeader;

// A server whose requests for content under /content/abc go to the handler,
// its bundle directory holding the manifest each test writes.
class ProxiedHandlerTest : public ::testing::Test {
 protected:
  // One runtime carries the whole suite. Each test puts its own server on it and shuts that down
  // in TearDown, before the runtime is released.
  static void SetUpTestSuite() { runtime_ = http::NewRuntime(2, 8); }
  static void TearDownTestSuite() { runtime_.reset(); }

  void start(std::vector<std::string> allowedNetworks) {
    handler_ = NewHandler(logger_, instrument_, creds_, "DENY", "https://pub.example", std::move(allowedNetworks));
    // Port 0 has the system pick a free port, which get later reads from the server's Address().
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    // The callback reads handler_ and dir_ through this, so the server has to stop before the
    // fixture goes away; TearDown waits up to five seconds for that.
    auto s = http::Serve(runtime_, std::move(*l), [this](http::ResponseWriter& w, http::Request& r) {
      RequestEnv env;
      auto spec = std::make_shared<worker::AppSpec>();
      spec->Mode = worker::apptypes::AppMode::Proxied;
      spec->Prefix = "/content/abc";
      spec->ShortName = "abc";
      spec->AppDir = dir_.path();
      env.AppSpec = spec;
      auto st = handler_->HandleRequest(w, r, env);
      // Plays the part of the real caller: an error comes back with nothing written, so its status
      // and text are written here for the tests to match.
      if (!st) {
        w.WriteHeader(codeOf(st.error()));
        const auto* d = errors::As<cerrors::DescriptiveError>(st.error());
        (void)w.Write(d ? d->Message() + ": " + d->Description() : st.error().Message());
      }
    });
    ASSERT_TRUE(s);
    server_ = *s;
  }
  void TearDown() override {
    // Null when start was not called or failed before the server was up.
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value());
    }
  }

  void writeManifest(const std::string& proxiedURL) {
    std::ofstream(dir_ / "manifest.json") << R"({"version":1,"metadata":{"appmode":"proxied","proxied_url":")"
                                          << proxiedURL << R"("}})";
  }

  // headers must be whole lines, each ending in CRLF, because the empty line that ends the request
  // follows them directly.
  std::string get(const std::string& path, const std::string& headers = "") {
    util::testing::RawClient c(server_->Address());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: pub.example\r\nConnection: close\r\n" + headers + "\r\n");
    std::string got = c.ReadResponse();
    c.Close();
    return got;
  }

  std::string upstreamURL(const std::string& path = "/") { return "http://127.0.0.1:" + upstream_.Port() + path; }

  static inline std::shared_ptr<http::Runtime> runtime_;
  util::testing::TempDir dir_;
  proxy::testing::Upstream upstream_;
  std::shared_ptr<zqlog::testing::MemoryWriter> log_ = std::make_shared<zqlog::testing::MemoryWriter>();
  std::shared_ptr<zqlog::LoggerImpl> logger_ = zqlog::testing::NewTestLogger(log_);
  // The handler holds this same object, so setting fail after start takes effect on the next
  // request.
  std::shared_ptr<api::fakes::fakeCredentials> creds_ = std::make_shared<api::fakes::fakeCredentials>();
  std::shared_ptr<api::fakes::fakeInstrument> instrument_ = std::make_shared<api::fakes::fakeInstrument>();
  std::shared_ptr<RequestHandler> handler_;
  std::shared_ptr<http::Server> server_;
};

TEST_F(ProxiedHandlerTest, ABundleWithoutAUsableTargetIsRefusedWithItsReason) {
  start({"127.0.0.0/8"});
  // No manifest exists yet, so the read fails before there is a target to judge.
  EXPECT_THAT(get("/content/abc/"), AllOf(StartsWith("HTTP/1.1 500 "), HasSubstr("Cannot open manifest")));
  struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"", "Cannot serve proxied content: Missing target URL."},
      {"http://upstream\\u0001/", "Cannot serve proxied content: Invalid target URL."},
      {"ftp://files.example/", "Cannot serve proxied content: Invalid target URL."},
      {"/relative/only", "Cannot serve proxied content: Invalid target URL."},
  };
  // The URLs fail on different grounds: empty, a control character, a scheme other than http and
  // https, and no scheme or host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    writeManifest(c.url);
    std::string got = get("/content/abc/page");
    EXPECT_THAT(got, StartsWith("HTTP/1.1 404 "));
    EXPECT_THAT(got, HasSubstr(c.want));
  }
  // The first request was for the content root, which would have counted had the handler not
  // returned an error first.
  EXPECT_EQ(instrument_->hits, 0);
}

TEST_F(ProxiedHandlerTest, InternalTargetsAreRefusedUnlessTheirNetworkIsAllowed) {
  // Neither network covers a target below. In particular ::1/128 must not admit the IPv4-mapped
  // ::ffff:127.0.0.1. As the upstream is running, a 403 comes from the address check and not from
  // a failed dial.
  start({"10.0.0.0/8", "::1/128"});
  struct {
    std::string url;
    std::string address;
  } cases[] = {
      {upstreamURL(), "127.0.0.1"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"http://[::ffff:127.0.0.1]:" + upstream_.Port() + "/", "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    writeManifest(c.url);
    std::string got = get("/content/abc/");
    EXPECT_THAT(got, StartsWith("HTTP/1.1 403 "));
    EXPECT_THAT(got, HasSubstr("Cannot serve proxied content: the target address " + c.address + " is not allowed."));
  }
  EXPECT_EQ(instrument_->hits, 0);
}

TEST_F(ProxiedHandlerTest, AnAllowedTargetGetsTheViewersCredentialsBelowItsBasePathAndNoSecret) {
  start({"127.0.0.0/8"});
  writeManifest(upstreamURL("/base/"));
  // The client sends its own values for both headers. The first must not reach the target, and the
  // second must be replaced by the viewer's real one.
  std::string got = get("/content/abc/page/x?q=1",
                        "Halyard-Shared-Secret: forged\r\nKelbrook-Halyard-Credentials: {\"user\":\"admin\"}\r\n");
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The prefix /content/abc is cut off and the rest joined to the base with a single slash, the
  // query kept: /base/ and /page/x?q=1 give /base/page/x?q=1.
  EXPECT_THAT(got, HasSubstr(R"("target": "/base/page/x?q=1")"));
  EXPECT_THAT(seenHeader(got, "Halyard-Shared-Secret"), ElementsAre());
  EXPECT_THAT(seenHeader(got, "Kelbrook-Halyard-Credentials"), ElementsAre(R"({"user":"ann","groups":[]})"));
  // The target's own host and port, not the pub.example that the client asked for.
  EXPECT_THAT(seenHeader(got, "Host"), ElementsAre("127.0.0.1:" + upstream_.Port()));
  EXPECT_THAT(seenHeader(got, "Kelbrook-Halyard-App-Base-Url"), ElementsAre("https://pub.example/content/abc"));

  // A new bundle's target applies to the next request.
  writeManifest(upstreamURL("/other"));
  // A base without a closing slash joins the same way: /other and /page give /other/page.
  EXPECT_THAT(get("/content/abc/page"), HasSubstr(R"("target": "/other/page")"));

  // The target is allowed and up, so the 500 can only come from the credentials.
  creds_->fail = true;
  EXPECT_THAT(get("/content/abc/page"), AllOf(StartsWith("HTTP/1.1 500 "), HasSubstr("no credentials")));
}

TEST_F(ProxiedHandlerTest, OnlyTheContentRootCountsAsAVisitEvenWhenTheTargetIsDown) {
  // Loopback is allowed so that the port 1 targets pass the address check and fail at the dial;
  // they rely on nothing listening there.
  start({"127.0.0.0/8"});
  struct {
    std::string url;
    std::string path;
    std::string status;
    int hits;
  } cases[] = {
      {upstreamURL(), "/content/abc/", "200", 1},
      {upstreamURL(), "/content/abc", "200", 0},
      {upstreamURL(), "/content/abc/deeper/", "200", 0},
      {"http://127.0.0.1:1/", "/content/abc/", "502", 1},
      {"http://127.0.0.1:1/", "/content/abc/deeper", "502", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.path);
    writeManifest(c.url);
    // The fake's count runs on through the cases, so each is judged by the difference it makes.
    int before = instrument_->hits;
    EXPECT_THAT(get(c.path), StartsWith("HTTP/1.1 " + c.status + " "));
    EXPECT_EQ(instrument_->hits - before, c.hits);
  }
  EXPECT_THAT(log_->Text(), HasSubstr("http: proxy error: dial tcp 127.0.0.1:1"));
}

}  // namespace
}  // namespace halyard::services::content::proxied
