#include "libexec/kelbrook-launcher/service.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "job/sandbox/testing/install_root.h"
#include "launcher/jobs.h"
#include "launcher/testing/local_launcher.h"
#include "util/fmt.h"
#include "util/testing/built_program.h"

namespace halyard::kelbrook {
namespace {

using namespace std::chrono_literals;

enum class Forge { kNone, kUnsigned, kOtherKey, kStaleDate, kBadCookie, kNoCookie };

class LauncherService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!job::sandbox::testing::CanSandbox()) return;
    auto l = launcher::testing::StartLocalLauncher(HALYARD_LAUNCHER_BINARY, HALYARD_LOCAL_LAUNCHER_BINARY,
                                                   HALYARD_CELLWARDEN_BINARY, std::string(32, 'k'));
    ASSERT_TRUE(l) << l.error().Message();
    launcher_ = std::move(*l);
    otherKey_ = *launcher::ParseRSAPrivateKey(
        *launcher::LoadOrCreateSigningKey(launcher_->dir + "/other.key", launcher_->dir + "/other.pub"));
  }
  static void TearDownTestSuite() { launcher_.reset(); }
  void SetUp() override {
    if (!launcher_) GTEST_SKIP() << "needs root and the nobody account";
  }

  // A request signed as the server signs, then forged as asked.
  static httpclient::Request request(const std::string& method, const std::string& path, const std::string& body,
                                     Forge forge, std::chrono::seconds skew = {}) {
    httpclient::Request req;
    req.Method = method;
    req.URL = launcher_->url + path;
    req.Body = body;
    req.TLS.ExtraCAPEM = launcher::testing::readTextFile(launcher_->caFile);
    auto t = std::chrono::system_clock::now() + skew;
    if (forge == Forge::kStaleDate) t -= 10min;
    const std::string date = launcher::FormatHTTPDate(t);
    auto own = *launcher::ParseRSAPrivateKey(launcher_->signingKeyPEM);
    const launcher::RSAKey& key = forge == Forge::kOtherKey ? *otherKey_ : *own;
    if (forge != Forge::kUnsigned) {
      req.Headers.Set("Date", date);
      req.Headers.Set("X-ZQ-Message-Signature", *launcher::SignMessage(key, date, body));
    }
    const std::string cookieKey = forge == Forge::kBadCookie ? "not-the-key" : launcher::testing::readTextFile(launcher_->cookieFile);
    if (forge != Forge::kNoCookie) {
      req.Headers.Set("Cookie", "user-id=" + launcher::UserCookieValue(launcher_->serverUser, cookieKey, t));
    }
    if (!body.empty()) req.Headers.Set("Content-Type", "application/json");
    return req;
  }
  static std::pair<int, std::string> send(const httpclient::Request& req) {
    auto r = httpclient::Do(req);
    if (!r) return {0, r.error().Message()};
    auto body = httpclient::ReadAll((*r)->Body());
    return {(*r)->Status, body ? *body : body.error().Message()};
  }
  static size_t jobsStarted() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(launcher_->dir + "/scratch/Local", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      n++;
    }
    return n;
  }

  static inline std::unique_ptr<launcher::testing::LocalLauncher> launcher_;
  static inline std::shared_ptr<launcher::RSAKey> otherKey_;
};

const std::string kJob =
    R"({"user":"nobody","exe":"/bin/sh","args":["-c","echo hi; exit 3"],"workingDirectory":"/tmp",)"
    R"("container":{"runAsGroupId":65534},"environment":[{"name":"SECRET","value":"s3cret"}],"stdin":"private"})";

TEST_F(LauncherService, HostileRequestsAreRefusedAndStartNothing) {
  struct Case {
    std::string name, method, path, body;
    Forge forge;
    int want;
  } cases[] = {
      {"unsigned", "GET", "/v1/status", "", Forge::kUnsigned, 401},
      {"unsigned job", "POST", "/v1/jobs", kJob, Forge::kUnsigned, 401},
      {"other key", "POST", "/v1/jobs", kJob, Forge::kOtherKey, 401},
      {"stale date", "POST", "/v1/jobs", kJob, Forge::kStaleDate, 401},
      {"bad cookie", "POST", "/v1/jobs", kJob, Forge::kBadCookie, 401},
      {"no cookie", "POST", "/v1/jobs", kJob, Forge::kNoCookie, 401},
      {"no job in the body", "POST", "/v1/jobs", "{}", Forge::kNone, 400},
      {"not JSON", "POST", "/v1/jobs", "exit 0", Forge::kNone, 400},
      {"unknown user", "POST", "/v1/jobs", R"({"user":"no-such-account-here","exe":"/bin/true"})", Forge::kNone, 400},
      {"unknown id", "GET", "/v1/jobs/0123456789abcdef", "", Forge::kNone, 404},
      {"control of unknown id", "POST", "/v1/jobs/0123456789abcdef/control", R"({"operation":"Kill"})",
       Forge::kNone, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = send(request(c.method, c.path, c.body, c.forge));
    EXPECT_EQ(status, c.want) << body;
  }
  EXPECT_EQ(jobsStarted(), 0u);
}

TEST_F(LauncherService, SignedRequestIsServedOnceAndItsReplayRefused) {
  // Dated apart from every other request of the suite, within the allowance.
  const httpclient::Request status = request("GET", "/v1/status", "", Forge::kNone, -90s);
  EXPECT_EQ(send(status).first, 200);
  EXPECT_EQ(send(status).first, 401);
  // The same signature on another target is another request.
  httpclient::Request info = status;
  info.URL = launcher_->url + "/v1/info";
  auto [code, body] = send(info);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(nlohmann::json::parse(body)["clusters"][0]["name"], "Local");

  const httpclient::Request bad = request("POST", "/v1/jobs", R"({"name":"replayed"})", Forge::kNone, -90s);
  EXPECT_EQ(send(bad).first, 400);
  EXPECT_EQ(send(bad).first, 401);
}

TEST_F(LauncherService, SignedJobFinishesWithItsExitCodeAndOutput) {
  // The server's own client: it never signs two like requests alike.
  launcher::Client& client = *launcher_->ctx->Client;
  auto get = [&](const std::string& path) {
    httpclient::Request req;
    req.URL = launcher_->url + path;
    auto r = client.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return std::pair<int, std::string>{0, ""};
    return std::pair<int, std::string>{(*r)->Status, *httpclient::ReadAll((*r)->Body())};
  };
  auto [code, body] = send(request("POST", "/v1/jobs", kJob, Forge::kNone));
  ASSERT_EQ(code, 200) << body;
  const auto created = nlohmann::json::parse(body);
  const std::string id = created["id"];
  EXPECT_EQ(created["status"], "Pending");
  nlohmann::json job;
  for (int i = 0; i < 200; i++) {
    job = nlohmann::json::parse(get("/v1/jobs/" + id).second);
    if (job["status"] != "Pending" && job["status"] != "Running") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(job["status"], "Finished");
  EXPECT_EQ(job["exitCode"], 3);
  // What the job was given is not shown again.
  EXPECT_EQ(job["stdin"], "");
  EXPECT_EQ(job["environment"][0]["name"], "SECRET");
  EXPECT_EQ(job["environment"][0]["value"], "");
  auto [outCode, output] = get("/v1/jobs/" + id + "/output");
  EXPECT_EQ(outCode, 200);
  EXPECT_NE(output.find(R"({"output":"hi\n","outputType":"stdout"})"), std::string::npos) << output;
  // The status stream of an ended job opens with its final status and ends.
  auto [stCode, statuses] = get("/v1/jobs/" + id + "/status");
  EXPECT_EQ(stCode, 200);
  EXPECT_NE(statuses.find(R"("status":"Finished")"), std::string::npos) << statuses;
  // A finished job can be neither cancelled nor killed.
  for (std::string_view op : {launcher::OperationCancel, launcher::OperationKill}) {
    auto c = launcher::Control(launcher_->ctx->Config, client, id, op);
    ASSERT_FALSE(c);
    EXPECT_TRUE(errors::Is(c.error(), launcher::JobConflictError)) << c.error().Message();
  }
}

TEST(LauncherProgram, RefusesTheKubernetesPlugIn) {
  const std::string dir = std::filesystem::temp_directory_path() / ("kelbrook-k8s-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  launcher::testing::writeTextFile(dir + "/launcher.conf",
                                   "\n[server]\nscratch-path=/tmp\n\n[cluster]\nname=Kubernetes\ntype=kubernetes\n");
  FILE* p = ::popen((std::string(HALYARD_LAUNCHER_BINARY) + " " + dir + "/launcher.conf 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = ::pclose(p);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(std::string(buf, n), "kelbrook-launcher: this launcher has no Kubernetes plug-in\n");
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace halyard::kelbrook
