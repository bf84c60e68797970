#include "services/content/api/handler.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <openssl/hmac.h>

#include "cerrors/cerrors.h"
#include "util/encoding.h"
#include "http/server.h"
#include "proxy/testing/upstream.h"
#include "services/testing/response_recorder.h"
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

class fakeWorker final : public worker::Worker {
 public:
  explicit fakeWorker(std::string hostPort) : hostPort_(std::move(hostPort)) {}
  void Acquire(worker::ConnType, std::string_view) override {}
  Result<worker::WorkerResultChannel> CreateWaitChannel() override { return worker::WorkerResultChannel{}; }
  metrics::events::EventSource EventSource() const override { return {}; }
  std::string HostPort() const override { return hostPort_; }
  const worker::WorkerId& Id() const override { return id_; }
  void IncomingMsg(const std::string&, std::chrono::system_clock::time_point) override {}
  bool IsPreloading() const override { return false; }
  bool IsRunning() const override { return true; }
  worker::JobKey GetJobKey() const override { return worker::JobKey("job-7"); }
  worker::JobSecret GetJobSecret() const override { return worker::JobSecret(jobSecret); }
  std::shared_ptr<worker::WorkerMetrics> Metrics() const override { return nullptr; }
  int PhysicalCount() const override { return 0; }
  void Release(worker::ConnType t) override {
    EXPECT_EQ(t, worker::conntypes::HTTP);
    released++;
  }
  const std::string& SharedSecret() const override { return secret_; }
  void Stop() override {}

  std::atomic<int> released{0};
  std::string jobSecret = std::string(32, 'j');

 private:
  std::string hostPort_;
  std::string id_ = "w1";
  std::string secret_ = "s3";
};

class fakeRegistry final : public HTTPWorkerRegistry {
 public:
  Result<worker::WorkerPtr> GetHTTPWorker(const worker::AppSpec&, std::string_view path, const std::string&,
                                          const worker::WorkerId&) override {
    std::lock_guard lock(mu);
    paths.emplace_back(path);
    if (fail) return std::unexpected(*fail);
    return worker;
  }
  std::mutex mu;
  std::vector<std::string> paths;
  std::shared_ptr<fakeWorker> worker;
  std::optional<Error> fail;
};

class fakeCredentials final : public common::CredentialsFactory {
 public:
  Result<std::string> GetCredentials(const http::Request&, const RequestEnv&) override {
    if (fail) return std::unexpected(Errorf("no credentials"));
    return std::string(R"({"user":"ann","groups":[]})");
  }
  bool fail = false;
};

class fakeInstrument final : public ondisk::ResourceInstrument {
 public:
  Status Hit(const RequestEnv&, const http::Request&) override {
    hits++;
    return {};
  }
  Status XDMHit(const RequestEnv&, const http::Request&) override { return {}; }
  std::atomic<int> hits{0};
};

int codeOf(const Error& err) {
  auto* d = errors::As<cerrors::DescriptiveError>(err);
  return d ? d->Code() : 500;
}

class APIHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = http::NewRuntime(2, 8); }
  static void TearDownTestSuite() { runtime_.reset(); }
  void SetUp() override {
    registry_->worker = worker_;
    handler_ = NewHandler(logger_, creds_, instrument_, false, registry_, nullptr, "SAMEORIGIN", "https://pub.example",
                          tokens_);
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    auto s = http::Serve(runtime_, std::move(*l), [this](http::ResponseWriter& w, http::Request& r) {
      RequestEnv env;
      auto spec = std::make_shared<worker::AppSpec>();
      spec->Mode = mode_;
      spec->Prefix = "/content/abc";
      spec->ShortName = "abc";
      spec->Id = 42;
      spec->AppGUID = "0f6c5a1e-guid";
      env.AppSpec = spec;
      if (user_) env.SetUser(*user_);
      env.WorkerId = r.Header.Get("X-Test-Worker");
      auto st = handler_->HandleRequest(w, r, env);
      if (!st) {
        w.WriteHeader(codeOf(st.error()));
        (void)w.Write(st.error().Message());
      }
    });
    ASSERT_TRUE(s);
    server_ = *s;
  }
  void TearDown() override { EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value()); }

  // Sends one request and waits until its worker is released.
  std::string send(const std::string& request) {
    int before = worker_->released;
    util::testing::RawClient c(server_->Address());
    c.Send(request);
    std::string got = c.ReadResponse();
    c.Close();
    auto end = Clock::now() + 3s;
    while (worker_->released == before && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(worker_->released, before + 1);
    return got;
  }

  static inline std::shared_ptr<http::Runtime> runtime_;
  Upstream upstream_;
  std::shared_ptr<zqlog::testing::MemoryWriter> log_ = std::make_shared<zqlog::testing::MemoryWriter>();
  std::shared_ptr<zqlog::LoggerImpl> logger_ = zqlog::testing::NewTestLogger(log_);
  std::shared_ptr<fakeWorker> worker_ = std::make_shared<fakeWorker>("127.0.0.1:" + upstream_.Port());
  std::shared_ptr<fakeRegistry> registry_ = std::make_shared<fakeRegistry>();
  std::shared_ptr<fakeCredentials> creds_ = std::make_shared<fakeCredentials>();
  std::shared_ptr<fakeInstrument> instrument_ = std::make_shared<fakeInstrument>();
  std::shared_ptr<RequestHandler> handler_;
  std::shared_ptr<http::Server> server_;
  AppMode mode_ = AppMode::PythonFastAPI;
  bool tokens_ = false;
  std::optional<store::UserRecord> user_;
};

std::vector<std::string> seenHeader(const std::string& response, std::string_view name) {
  auto j = nlohmann::json::parse(response.substr(response.find("\r\n\r\n") + 4));
  std::vector<std::string> out;
  for (const auto& p : j["headers"]) {
    if (p[0].get<std::string>() == name) out.push_back(p[1].get<std::string>());
  }
  return out;
}

TEST_F(APIHandlerTest, PathOutsidePrefixIsNotFoundWithoutAskingForAWorker) {
  RequestEnv env;
  auto spec = std::make_shared<worker::AppSpec>();
  spec->Mode = AppMode::PythonAPI;
  spec->Prefix = "/content/abc";
  env.AppSpec = spec;
  http::Request r;
  r.URL = *util::ParseRequestURI("/content/abcd/x");
  testing::ResponseRecorder w;
  auto st = handler_->HandleRequest(w, r, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 404);
  EXPECT_THAT(st.error().Message(), HasSubstr("App Not Found"));
  EXPECT_TRUE(registry_->paths.empty());
}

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
      EXPECT_THAT(seenHeader(got, "Halyard-Shared-Secret"), ElementsAre());
    }
    EXPECT_THAT(seenHeader(got, "Kelbrook-Halyard-Credentials"), ElementsAre(R"({"user":"ann","groups":[]})"));
  }
  std::lock_guard lock(registry_->mu);
  EXPECT_THAT(registry_->paths, ElementsAre("/echo", "/echo"));
}

TEST_F(APIHandlerTest, FailuresReleaseTheWorkerAndAnUnreachableOneIs502) {
  creds_->fail = true;
  EXPECT_THAT(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 500 "));
  creds_->fail = false;
  worker_ = std::make_shared<fakeWorker>("127.0.0.1:1");
  registry_->worker = worker_;
  EXPECT_THAT(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  // The proxy's lines name the item.
  const std::string text = log_->Text();
  const size_t at = text.find("http: proxy error: dial tcp 127.0.0.1:1");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at));
  EXPECT_THAT(line, HasSubstr("content_guid=0f6c5a1e-guid"));
  EXPECT_THAT(line, HasSubstr("content_id=42"));
}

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
    int before = instrument_->hits;
    send("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n");
    if (c.counted) counted++;
    auto end = Clock::now() + 3s;
    while (c.counted && instrument_->hits == before && Clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(instrument_->hits - before, c.counted ? 1 : 0);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(instrument_->hits, counted);
}

}  // namespace
}  // namespace halyard::services::content::api

namespace halyard::services::content::api {
namespace {

class UserSessionTokenTest : public APIHandlerTest {
 protected:
  void SetUp() override {
    tokens_ = true;
    APIHandlerTest::SetUp();
  }
};

// Splits a compact token and checks its HS256 signature with secret.
nlohmann::json verifiedClaims(const std::string& token, const std::string& secret) {
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  std::string input = token.substr(0, dot2);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  auto sig = util::Base64Decode(token.substr(dot2 + 1), util::Base64Alphabet::kURL, false);
  EXPECT_TRUE(sig && *sig == std::string(reinterpret_cast<char*>(mac), len)) << token;
  auto payload = util::Base64Decode(token.substr(dot1 + 1, dot2 - dot1 - 1), util::Base64Alphabet::kURL, false);
  return payload ? nlohmann::json::parse(*payload) : nlohmann::json();
}

TEST_F(UserSessionTokenTest, AConfirmedViewerGetsATokenSignedWithTheJobSecretAndAForgedOneIsDropped) {
  store::UserRecord u;
  u.Confirmed = true;
  u.Guid = *store::GUIDFromString("6F7B8C0E-5A3D-4C1E-9F2A-0123456789AB");
  user_ = u;
  std::string got = send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\nOrvane-Halyard-User-Session-Token: forged\r\n\r\n");
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  auto tokens = seenHeader(got, "Orvane-Halyard-User-Session-Token");
  ASSERT_EQ(tokens.size(), 1u);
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
  worker_->jobSecret = "short";
  EXPECT_THAT(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 500 "));
  EXPECT_THAT(log_->Text(), HasSubstr("Unable to generate signed user session token: JWT signing key must be at least 32 bytes"));
}

TEST_F(APIHandlerTest, WithoutTokensSwitchedOnAConfirmedViewerGetsNone) {
  store::UserRecord u;
  u.Confirmed = true;
  user_ = u;
  EXPECT_THAT(seenHeader(send("GET /content/abc/echo HTTP/1.1\r\nHost: h\r\n\r\n"), "Orvane-Halyard-User-Session-Token"),
              ElementsAre());
}

}  // namespace
}  // namespace halyard::services::content::api
