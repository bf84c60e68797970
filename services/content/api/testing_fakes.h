// A worker, a registry, a credentials factory and a visit counter for the
// tests of handlers that proxy.
#pragma once

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cerrors/cerrors.h"
#include "http/server.h"
#include "proxy/testing/upstream.h"
#include "services/common/authorizers.h"
#include "services/content/api/handler.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"
#include "util/testing/raw_client.h"
#include "worker/conntypes/conntypes.h"
#include "zqlog/test_support.h"

namespace halyard::services::content::api::fakes {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using worker::apptypes::AppMode;
using proxy::testing::Upstream;

// Stands in for a worker that is already running: it hands out fixed identities and counts
// releases. Acquire does nothing, so a test judges the balance of an exchange by released alone.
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
  // Wrapped afresh from the public field on each call, so a test that changes jobSecret affects
  // the next token signed, and can pass the same string to verifiedClaims.
  worker::JobSecret GetJobSecret() const override { return worker::JobSecret(jobSecret); }
  std::shared_ptr<worker::WorkerMetrics> Metrics() const override { return nullptr; }
  int PhysicalCount() const override { return 0; }
  void Release(worker::ConnType t) override {
    // Handlers here take workers for HTTP, so a release under another connection type fails the
    // test. It is still counted, which keeps send from waiting out its time limit as well.
    EXPECT_EQ(t, worker::conntypes::HTTP);
    released++;
  }
  const std::string& SharedSecret() const override { return secret_; }
  void Stop() override {}

  // Atomic because the server's threads add to it while the test's thread polls it in send.
  std::atomic<int> released{0};
  std::string jobSecret = std::string(32, 'j');

 private:
  std::string hostPort_;
  std::string id_ = "w1";
  std::string secret_ = "s3";
};

// Answers each lookup with the one shared worker, whatever content or worker id is asked for, and
// records the path it was given.
class fakeRegistry final : public HTTPWorkerRegistry {
 public:
  Result<worker::WorkerPtr> GetHTTPWorker(const worker::AppSpec&, std::string_view path, const std::string&,
                                          const worker::WorkerId&) override {
    // Requests may run on several server threads, and paths is a plain vector, so appending needs
    // the lock.
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a test can also see the path of a lookup that was
    // refused.
    paths.emplace_back(path);
    if (fail) return std::unexpected(*fail);
    return worker;
  }
  std::mutex mu;
  std::vector<std::string> paths;
  std::shared_ptr<fakeWorker> worker;
  // When set, lookups return a copy of this error instead of the worker; the value stays in place
  // for later requests.
  std::optional<Error> fail;
};

// Gives the same credentials for any request, or an error once fail is set, which lets a test
// reach the way out between acquiring a worker and proxying.
class fakeCredentials final : public common::CredentialsFactory {
 public:
  Result<std::string> GetCredentials(const http::Request&, const RequestEnv&) override {
    if (fail) return std::unexpected(Errorf("no credentials"));
    return std::string(R"({"user":"ann","groups":[]})");
  }
  bool fail = false;
};

// Counts the visits it is told of.
class fakeInstrument final : public ondisk::ResourceInstrument {
 public:
  Status Hit(const RequestEnv&, const http::Request&) override {
    hits++;
    return {};
  }
  // Counts at once and leaves the scheduling callback unused, so hits is already up to date when
  // the call returns.
  Status HitNoWait(const RequestEnv& env, const http::Request& r,
                   const std::function<void(std::function<void()>)>&) override {
    return Hit(env, r);
  }
  Status XDMHit(const RequestEnv&, const http::Request&) override { return {}; }
  std::atomic<int> hits{0};
};

// Maps a handler's error to the status the test server sends: the code of a DescriptiveError if
// one is found, otherwise 500. A path outside the prefix thus arrives as 404.
inline int codeOf(const Error& err) {
  auto* d = errors::As<cerrors::DescriptiveError>(err);
  return d ? d->Code() : 500;
}

// A server on 127.0.0.1 whose requests go to makeHandler()'s handler for
// content 42 under /content/abc, with an upstream echo server as worker.
class ProxyHandlerTest : public ::testing::Test {
 protected:
  virtual std::shared_ptr<RequestHandler> makeHandler() = 0;
  // The runtime is made once for the suite and shared by its tests, while server, worker and
  // registry are new for each test.
  static void SetUpTestSuite() { runtime_ = http::NewRuntime(2, 8); }
  static void TearDownTestSuite() { runtime_.reset(); }
  void SetUp() override {
    // The registry needs its worker before the first request, as it would otherwise hand out a
    // null pointer.
    registry_->worker = worker_;
    handler_ = makeHandler();
    // Port 0 lets the system pick a free port, so tests can run side by side; send asks the server
    // for the address it got.
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    // The lambda reads mode_, appDir_ and user_ through this for each request, so a test may set
    // them after SetUp, as long as it does so before sending.
    auto s = http::Serve(runtime_, std::move(*l), [this](http::ResponseWriter& w, http::Request& r) {
      RequestEnv env;
      auto spec = std::make_shared<worker::AppSpec>();
      spec->Mode = mode_;
      spec->Prefix = "/content/abc";
      spec->ShortName = "abc";
      spec->Id = 42;
      spec->AppGUID = "0f6c5a1e-guid";
      spec->AppDir = appDir_;
      env.AppSpec = spec;
      if (user_) env.SetUser(*user_);
      // Lets a test choose the targeted worker id per request, by sending this header.
      env.WorkerId = r.Header.Get("X-Test-Worker");
      auto st = handler_->HandleRequest(w, r, env);
      if (!st) {
        // Handlers return errors with nothing written, so status and message can still be sent
        // here.
        w.WriteHeader(codeOf(st.error()));
        (void)w.Write(st.error().Message());
      }
    });
    ASSERT_TRUE(s);
    server_ = *s;
  }
  // The server's callback uses the fixture's members, so the server is shut down, with up to 5
  // seconds for it, before they are destroyed.
  void TearDown() override { EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value()); }

  // Sends one request and waits until its worker is released.
  std::string send(const std::string& request) {
    // Read before sending, as the release may happen before the response has been read completely.
    int before = worker_->released;
    util::testing::RawClient c(server_->Address());
    c.Send(request);
    std::string got = c.ReadResponse();
    c.Close();
    // The release runs when the proxy finishes the exchange, which can be after the client has its
    // response, hence the polling. A request that takes no worker, such as one for an index page,
    // waits the full 3 seconds and fails the expectation below.
    auto end = Clock::now() + 3s;
    while (worker_->released == before && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(worker_->released, before + 1);
    return got;
  }

  static inline std::shared_ptr<http::Runtime> runtime_;
  // Declared ahead of worker_, whose initializer asks for its port; members are initialized in
  // order of declaration. The same holds for log_ and logger_.
  Upstream upstream_;
  std::shared_ptr<zqlog::testing::MemoryWriter> log_ = std::make_shared<zqlog::testing::MemoryWriter>();
  std::shared_ptr<zqlog::LoggerImpl> logger_ = zqlog::testing::NewTestLogger(log_);
  std::shared_ptr<fakeWorker> worker_ = std::make_shared<fakeWorker>("127.0.0.1:" + upstream_.Port());
  std::shared_ptr<fakeRegistry> registry_ = std::make_shared<fakeRegistry>();
  std::shared_ptr<fakeCredentials> creds_ = std::make_shared<fakeCredentials>();
  std::shared_ptr<RequestHandler> handler_;
  std::shared_ptr<http::Server> server_;
  AppMode mode_ = AppMode::PythonFastAPI;
  std::string appDir_;
  std::optional<store::UserRecord> user_;
};

inline std::vector<std::string> seenHeader(const std::string& response, std::string_view name) {
  // The body starts 4 characters after the start of the blank line's "\r\n\r\n". It is the
  // upstream's JSON, whose "headers" is a list of name and value pairs.
  auto j = nlohmann::json::parse(response.substr(response.find("\r\n\r\n") + 4));
  std::vector<std::string> out;
  for (const auto& p : j["headers"]) {
    // Names are compared with regard to case, and repeated headers give one entry each in the
    // order listed, so a test can tell a replaced header from an added one.
    if (p[0].get<std::string>() == name) out.push_back(p[1].get<std::string>());
  }
  return out;
}

// Splits a compact token and checks its HS256 signature with secret.
inline nlohmann::json verifiedClaims(const std::string& token, const std::string& secret) {
  // For "aa.bb.cc" dot1 is 2 and dot2 is 5: the signed input is "aa.bb", the signature "cc" and
  // the payload the 2 characters from position 3, "bb".
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  std::string input = token.substr(0, dot2);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  auto sig = util::Base64Decode(token.substr(dot2 + 1), util::Base64Alphabet::kURL, false);
  // A mismatch is reported without stopping, so the claims are still returned for the caller's own
  // checks.
  EXPECT_TRUE(sig && *sig == std::string(reinterpret_cast<char*>(mac), len)) << token;
  auto payload = util::Base64Decode(token.substr(dot1 + 1, dot2 - dot1 - 1), util::Base64Alphabet::kURL, false);
  // A payload that does not decode gives a null JSON value.
  return payload ? nlohmann::json::parse(*payload) : nlohmann::json();
}

}  // namespace halyard::services::content::api::fakes
