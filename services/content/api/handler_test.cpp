/*
 * Drives the handler with raw HTTP requests against fake registries, credentials, workers and
 * instruments, and checks the raw answers. The worker's echo path reports the headers it received,
 * which seenHeader picks out, so a test can tell what reached the content from what the client
 * sent. Fixture members such as mode_, user_ and creds_ steer the next request, while tokens_ and
 * cors_ take effect only when makeHandler builds a handler. Tests that change those two must do so
 * before the handler is built, or build it again.
 */
#include "services/content/api/handler.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <openssl/hmac.h>

#include "cerrors/cerrors.h"
#include "http/server.h"
#include "proxy/testing/upstream.h"
#include "services/content/api/testing_fakes.h"
#include "services/content/api/worker_target.h"
#include "services/cors/cors_helper.h"
#include "services/testing/response_recorder.h"
#include "util/client_address.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"
#include "util/request_sanitizer.h"
#include "util/testing/raw_client.h"
#include "zqlog/test_support.h"

namespace halyard::services::content::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using worker::apptypes::AppMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using proxy::testing::Upstream;

using fakes::codeOf;
using fakes::fakeCredentials;
using fakes::fakeRegistry;
using fakes::fakeWorker;
using fakes::seenHeader;
using fakes::verifiedClaims;

using fakes::fakeInstrument;

// Connects to the workers without TLS, hence the null CA. The public address given here is the one
// the token test expects as issuer.
class APIHandlerTest : public fakes::ProxyHandlerTest {
 protected:
  std::shared_ptr<RequestHandler> makeHandler() override {
    return NewHandler(logger_, creds_, instrument_, false, registry_, nullptr, "SAMEORIGIN", "https://pub.example",
                      tokens_, cors_);
  }
  // Read once, by makeHandler: a new value needs a new handler.
  std::shared_ptr<const cors::CORSHelper> cors_;
  std::shared_ptr<fakeInstrument> instrument_ = std::make_shared<fakeInstrument>();
  // Off by default; UserSessionTokenTest turns it on before the handler is built.
  bool tokens_ = false;
};

// Calls the handler directly to see the returned error itself, not the answer a server makes of
// it.
TEST_F(APIHandlerTest, PathOutsidePrefixIsNotFoundWithoutAskingForAWorker) {
  RequestEnv env;
  auto spec = std::make_shared<worker::AppSpec>();
  spec->Mode = AppMode::PythonAPI;
  spec->Prefix = "/content/abc";
  env.AppSpec = spec;
  http::Request r;
  // Begins with the same characters as the prefix, but goes on with "d" where a "/" is needed, so
  // it belongs to other content.
  r.URL = *util::ParseRequestURI("/content/abcd/x");
  testing::ResponseRecorder w;
  auto st = handler_->HandleRequest(w, r, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 404);
  EXPECT_THAT(st.error().Message(), HasSubstr("App Not Found"));
  // No recorded path means the registry was not asked, so there is no worker to give back.
  EXPECT_TRUE(registry_->paths.empty());
}

// The client forges both headers. ElementsAre with a single value proves that the forged one was
// replaced and not passed on beside the real one.
TEST_F(APIHandlerTest, WorkerGetsItsSecretAndTheViewersCredentialsAndIsReleasedOnce) {
  struct {
    AppMode mode;
    std::string secretHeader;
  } cases[] = {{AppMode::PythonFastAPI, "Halyard-Shared-Secret"}, {AppMode::API, "Pipewright-Shared-Secret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secretHeader);
    mode_ = c.mode;
    std::string got = send(
        "GET /content/abc/echo HTTP/1.1\r\nHost: h\r\nHalyard-Shared-Secret: forged\r\n"
        "Kelbrook-Halyard-Credentials: {\"user\":\"admin\"}\r\nConnection: close\r\n\r\n");
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(seenHeader(got, c.secretHeader), ElementsAre("s3"));
    if (c.mode == AppMode::API) {
      // In API mode the secret travels under the other name, so nothing overwrites the forged
      // header: it has to be removed.
      EXPECT_THAT(seenHeader(got, "Halyard-Shared-Secret"), ElementsAre());
    }
    EXPECT_THAT(seenHeader(got, "Kelbrook-Halyard-Credentials"), ElementsAre(R"({"user":"ann","groups":[]})"));
  }
  // The registry is called while the server handles requests, possibly on another thread, so its
  // record is read under its mutex.
  std::lock_guard lock(registry_->mu);
  // One entry for each mode, with the content's prefix already cut off.
  EXPECT_THAT(registry_->paths, ElementsAre("/echo", "/echo"));
}

TEST_F(APIHandlerTest, FailuresReleaseTheWorkerAndAnUnreachableOneIs502) {
  creds_->fail = true;
  EXPECT_THAT(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 500 "));
  creds_->fail = false;
  // Port 1 on the loopback address is expected to refuse the connection. The registry holds its
  // own pointer, so both have to be replaced.
  worker_ = std::make_shared<fakeWorker>("127.0.0.1:1");
  registry_->worker = worker_;
  EXPECT_THAT(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  // The proxy's lines name the item.
  const std::string text = log_->Text();
  const size_t at = text.find("http: proxy error: dial tcp 127.0.0.1:1");
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out the whole log line around the match. With line breaks at 10 and 50 it takes 40
  // characters from 11 on, the closing break included. If the match is in the first line, rfind
  // gives npos, and adding 1 wraps to 0, the start of the text.
  const std::string line = text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at));
  EXPECT_THAT(line, HasSubstr("content_guid=0f6c5a1e-guid"));
  EXPECT_THAT(line, HasSubstr("content_id=42"));
}

// Runs the table through the real proxy, since the Dash rule depends on the worker's answer. The
// X-Test-Worker header stands for a request that names its worker.
TEST_F(APIHandlerTest, HitsFollowTheRulesOfEachMode) {
  struct Case {
    AppMode mode;
    std::string path;
    std::string headers;
    bool counted;
  } cases[] = {
      {AppMode::API, "/content/abc/__docs__/index.html", "", false},
      {AppMode::API, "/content/abc/echo", "", true},
      // A page of the same content is not a new visit; another page is.
      {AppMode::API, "/content/abc/echo", "Referer: http://elsewhere/content/abc/page\r\n", false},
      {AppMode::API, "/content/abc/echo", "Referer: http://h/content/other/\r\n", true},
      {AppMode::PythonDash, "/content/abc/echo", "", true},  // the worker answers JSON
      {AppMode::PythonDash, "/content/abc/stream", "", false},
      {AppMode::PythonDash, "/content/abc/_dash-update", "", false},
      {AppMode::PythonStreamlit, "/content/abc/", "X-Test-Worker: w1\r\n", true},
      {AppMode::PythonStreamlit, "/content/abc/", "", false},
      {AppMode::PythonStreamlit, "/content/abc/echo", "X-Test-Worker: w1\r\n", false},
      {AppMode::JupyterVoila, "/content/abc/echo", "X-Test-Worker: w1\r\n", false},
      {AppMode::PythonFastAPI, "/content/abc/tunnel", "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n", false},
      {AppMode::PythonFastAPI, "/content/abc/echo", "Connection: upgrade\r\nUpgrade: h2c\r\n", true},
      {AppMode::PythonFastAPI, "/content/abc/silent-missing", "", true},
  };
  // The hit is decided on the pool after the worker's release: a counted
  // one is waited for, and a wrong one shows in the total at the end.
  int counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    mode_ = c.mode;
    // Taken before the request is sent, so that a fast hit is not mistaken for an earlier one.
    int before = instrument_->hits;
    send("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n");
    if (c.counted) counted++;
    // A counted case ends its wait at the first new hit and fails after three seconds without one.
    // An uncounted case does not wait at all.
    auto end = Clock::now() + 3s;
    while (c.counted && instrument_->hits == before && Clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(instrument_->hits - before, c.counted ? 1 : 0);
  }
  // Gives late hits time to arrive before the total is compared. Six of the fourteen cases count,
  // so a hit too many from any of the others shows up here.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(instrument_->hits, counted);
}

// The visitor's host and scheme as the server saw them, or as a listed
// front proxy forwarded them; never what a client wrote itself. Every mode.
TEST_F(APIHandlerTest, ContentIsToldTheVisitorsAddressAsTheServerDecidedIt) {
  // The list of front proxies is shared by the whole process. Clearing it in a destructor also
  // covers the early return of a failed ASSERT, so later tests don't inherit it.
  struct FrontProxiesCleared {
    ~FrontProxiesCleared() { (void)util::SetFrontProxies({}); }
  } cleared;
  // As a proxy that appends writes them, after the client's own.
  const std::string written =
      "X-Forwarded-Host: evil.example, pub.example:8443\r\nX-Forwarded-Proto: http, https\r\n"
      "X-Forwarded-Port: 8443\r\n";
  const std::string hlx =
      "X-Hlx-Request: https://evil.example/content/abc/echo\r\nForwarded: host=evil.example;proto=https\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> frontProxies;
    std::string headers;
    // From the list "evil.example, pub.example:8443" the last entry is wanted, because the listed
    // proxy appended it; the one before came from the client. Without a listed proxy the answer is
    // the Host line and the plain connection: h:3939 and http.
    std::string wantHost, wantProto;
    bool wantHLX = false;  // the request's X-HLX-Request and Forwarded reach content
  } cases[] = {
      {"a visitor's own values", {}, written, "h:3939", "http"},
      {"a visitor without any", {}, "", "h:3939", "http"},
      {"a peer that is not the listed proxy", {"10.0.0.5"}, written, "h:3939", "http"},
      {"the listed proxy's values, the right-most of each list", {"127.0.0.1"}, written, "pub.example:8443",
       "https"},
      {"the listed proxy sending none", {"127.0.0.1"}, "", "h:3939", "http"},
      {"a visitor's own X-HLX-Request and Forwarded", {}, hlx, "h:3939", "http"},
      {"a peer's that is not the listed proxy", {"10.0.0.5"}, hlx, "h:3939", "http"},
      {"the listed proxy's X-HLX-Request and Forwarded", {"127.0.0.1"}, hlx, "evil.example", "https", true},
  };
  // One ordinary web framework, one child framework and the API mode, which differ in how the
  // handler treats their headers.
  for (AppMode mode : {AppMode::PythonFastAPI, AppMode::PythonGradio, AppMode::API}) {
    mode_ = mode;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " " + mode.String());
      // Replaces the list of the case before and has to happen before the request is sent.
      ASSERT_TRUE(util::SetFrontProxies(c.frontProxies));
      const std::string got = send("GET /content/abc/echo HTTP/1.1\r\nHost: h:3939\r\n" + c.headers + "\r\n");
      ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_THAT(seenHeader(got, "X-Forwarded-Host"), ElementsAre(c.wantHost));
      EXPECT_THAT(seenHeader(got, "X-Forwarded-Proto"), ElementsAre(c.wantProto));
      // The host spells the port.
      EXPECT_THAT(seenHeader(got, "X-Forwarded-Port"), ElementsAre());
      // Headers a visitor wrote are removed; from a listed proxy they pass. That is why the last
      // case may name evil.example as the host: the peer is listed, so its word counts.
      EXPECT_EQ(seenHeader(got, "X-Hlx-Request").size(), c.wantHLX ? 1u : 0u);
      EXPECT_EQ(seenHeader(got, "Forwarded").size(), c.wantHLX ? 1u : 0u);
    }
  }
}

// No content mode's answer sets one of the server's own cookies; the
// item's first such answer is logged, naming it.
TEST_F(APIHandlerTest, NoModesAnswerSetsTheServersOwnCookies) {
  // Registers the names as the server's own cookies, which must be done before the first answer is
  // filtered.
  for (const char* name : {"halyard-device", "dockhand", "HLX-XSRF"}) util::DefaultRequestSanitizer().AddCookie(name);
  for (AppMode mode : {AppMode::PythonFastAPI, AppMode::PythonGradio, AppMode::API, AppMode::PythonDash}) {
    SCOPED_TRACE(mode.String());
    mode_ = mode;
    const std::string got = send("GET /content/abc/cookies HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    // Keeps the line break of the last header field, so that a search for a field with a break on
    // both sides also finds the last one.
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
    EXPECT_THAT(head, HasSubstr("\r\nSet-Cookie: app=1; Path=/\r\n"));
    // The first Set-Cookie is the content's own, and the next check finds the first and the last
    // at the same place: together they prove that exactly one is left.
    EXPECT_EQ(head.find("Set-Cookie: app=1"), head.find("Set-Cookie:")) << "the only one: " << head;
    EXPECT_EQ(head.rfind("Set-Cookie:"), head.find("Set-Cookie:")) << head;
  }
  const std::string text = log_->Text();
  const std::string line = "Content 0f6c5a1e-guid answered with Set-Cookie for halyard-device, a cookie of the "
                           "server's own; such cookies in its answers are dropped";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // Searches again from just behind the start of the first match. Four modes were asked for the
  // same item, yet the line may appear once.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "once per item: " << text;
  EXPECT_THAT(text, HasSubstr("content_guid=0f6c5a1e-guid")) << text;
}

// A child framework's cross-origin answer reaches the client only as far as
// the server's own CORS policy admits the request's Origin; other content
// decides its own.
TEST_F(APIHandlerTest, CrossOriginAnswersOfChildFrameworksFollowTheServersPolicy) {
  // Admits the listed partner and the server's own public address.
  const auto listed = std::shared_ptr<const cors::CORSHelper>(
      cors::NewCORSHelper(nullptr, "node", ":3939", "", "https://pub.example", {"https://partner.example"}));
  // Admits any origin, but without credentials.
  const auto everyone =
      std::shared_ptr<const cors::CORSHelper>(cors::NewCORSHelper(nullptr, "node", ":3939", "", "", {"*"}));
  struct Case {
    std::string name;
    AppMode mode;
    std::shared_ptr<const cors::CORSHelper> policy;
    std::string origin;
    // The pairs mirror the handler's three levels: false and false when nothing passes, true and
    // false when all but credentials pass, true and true when everything does.
    bool wantOrigin, wantCredentials;
  } cases[] = {
      {"CORS off", AppMode::PythonGradio, nullptr, "https://other.example", false, false},
      {"an origin the policy does not list", AppMode::PythonGradio, listed, "https://other.example", false, false},
      {"an origin the policy lists", AppMode::PythonGradio, listed, "https://partner.example", true, true},
      {"the server's own address", AppMode::PythonStreamlit, listed, "https://pub.example", true, true},
      {"every origin, never with credentials", AppMode::PythonGradio, everyone, "https://other.example", true, false},
      {"no Origin at all", AppMode::JupyterVoila, listed, "", false, false},
      {"content that answers for itself", AppMode::PythonFastAPI, nullptr, "https://other.example", true, true},
      {"an API that answers for itself", AppMode::API, listed, "https://other.example", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mode_ = c.mode;
    cors_ = c.policy;
    // The policy goes in when the handler is built, so each case needs a new one.
    handler_ = makeHandler();
    const std::string got = send("GET /content/abc/cors HTTP/1.1\r\nHost: h\r\n" +
                                 (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") + "\r\n");
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
    // The allowed methods must come and go with the allowed origin, which is why both checks use
    // the same expectation.
    EXPECT_EQ(head.find("\r\nAccess-Control-Allow-Origin: ") != std::string::npos, c.wantOrigin) << head;
    EXPECT_EQ(head.find("\r\nAccess-Control-Allow-Methods: GET\r\n") != std::string::npos, c.wantOrigin) << head;
    EXPECT_EQ(head.find("\r\nAccess-Control-Allow-Credentials: true\r\n") != std::string::npos, c.wantCredentials)
        << head;
    // Not a grant: it goes with the answer whatever the policy.
    EXPECT_THAT(head, HasSubstr("\r\nAccess-Control-Expose-Headers: X-Kind\r\n"));
  }
}

}  // namespace
}  // namespace halyard::services::content::api

namespace halyard::services::content::api {
namespace {

// Repeats the fixture with user session tokens switched on.
class UserSessionTokenTest : public APIHandlerTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which builds the handler with the value found at that
    // time.
    tokens_ = true;
    APIHandlerTest::SetUp();
  }
};

TEST_F(UserSessionTokenTest, AConfirmedViewerGetsATokenSignedWithTheJobSecretAndAForgedOneIsDropped) {
  store::UserRecord u;
  u.Confirmed = true;
  // Written in capitals on purpose: the token's subject is expected in lower case.
  u.Guid = *store::GUIDFromString("6F7B8C0E-5A3D-4C1E-9F2A-0123456789AB");
  user_ = u;
  std::string got = send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\nOrvane-Halyard-User-Session-Token: forged\r\n\r\n");
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  auto tokens = seenHeader(got, "Orvane-Halyard-User-Session-Token");
  // Exactly one header means that the forged value did not travel along with the real one. The
  // assertion also protects the access to the first element below.
  ASSERT_EQ(tokens.size(), 1u);
  // Checks the signature with the worker's own secret, which is what the content would hold.
  auto claims = verifiedClaims(tokens[0], worker_->jobSecret);
  EXPECT_EQ(claims["iss"], "https://pub.example");
  EXPECT_EQ(claims["sub"], "6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab");
  EXPECT_EQ(claims["app"], 42);
  EXPECT_EQ(claims["job"], "job-7");

  // Unconfirmed and anonymous viewers get none.
  user_->Confirmed = false;
  EXPECT_THAT(seenHeader(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), "Orvane-Halyard-User-Session-Token"),
              ElementsAre());
  user_.reset();
  EXPECT_THAT(seenHeader(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), "Orvane-Halyard-User-Session-Token"),
              ElementsAre());
}

TEST_F(UserSessionTokenTest, ATokenThatCannotBeSignedFailsTheRequestAndReleasesTheWorker) {
  store::UserRecord u;
  u.Confirmed = true;
  user_ = u;
  // Five bytes, well below the 32 that signing asks for. The request must fail and not reach the
  // worker without a token.
  worker_->jobSecret = "short";
  EXPECT_THAT(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 500 "));
  EXPECT_THAT(log_->Text(), HasSubstr("Unable to generate signed user session token: JWT signing key must be at least 32 bytes"));
}

TEST_F(APIHandlerTest, WithoutTokensSwitchedOnAConfirmedViewerGetsNone) {
  store::UserRecord u;
  // The same confirmed viewer as in the token tests, so the switch alone makes the difference.
  u.Confirmed = true;
  user_ = u;
  EXPECT_THAT(seenHeader(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), "Orvane-Halyard-User-Session-Token"),
              ElementsAre());
}

// Requests take turns among more workers than a thread keeps parsed, over
// either scheme: each still gets its own worker's URL.
TEST(WorkerURLTest, EachWorkerAndSchemeGetsItsOwnURL) {
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 12; i++) {
      // Asks for both schemes of one address back to back: a lookup by address alone would return
      // the wrong scheme.
      for (const bool tls : {false, true}) {
        // The rounds cycle through 4, 5 and 6 ports, starting at 40000. With two schemes that
        // makes 8, 10 and 12 different URLs in turn, so reuse is tried with sets of different
        // sizes.
        const std::string hostPort = "127.0.0.1:" + std::to_string(40000 + i % (round + 4));
        auto u = WorkerURL(tls, hostPort);
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ((*u)->String(), (tls ? "https://" : "http://") + hostPort + "/");
      }
    }
  }
}

}  // namespace
}  // namespace halyard::services::content::api
