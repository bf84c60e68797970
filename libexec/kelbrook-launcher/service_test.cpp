/*
 * Drives a running launcher over HTTP and checks its answers, first with the local plug-in and
 * then with the Kubernetes plug-in against a fake API server. Each suite starts one launcher, kept
 * in a static member and shared by its tests, so jobs and accepted signatures carry over from one
 * test to the next. Requests are either built and signed by hand, which lets a test spoil one part
 * of them, or sent through the server's own client, which signs afresh and suits polling. Without
 * root and the nobody account the launcher is never started and the tests skip themselves.
 */
#include "libexec/kelbrook-launcher/service.h"

#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "job/sandbox/testing/install_root.h"
#include "kubernetes/testing/fake_cluster.h"
#include "launcher/jobs.h"
#include "launcher/testing/local_launcher.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"
#include "util/testing/shell.h"

namespace halyard::kelbrook {
namespace {

using namespace std::chrono_literals;

// What is wrong with a hand-made request. kNone leaves it valid, and each other value spoils a
// single aspect, so a refusal can be traced to that aspect.
enum class Forge { kNone, kUnsigned, kOtherKey, kStaleDate, kBadCookie, kNoCookie };

class LauncherService : public ::testing::Test {
 protected:
  // Returning early leaves launcher_ null, which is what SetUp looks at to skip each test.
  static void SetUpTestSuite() {
    if (!job::sandbox::testing::CanSandbox()) return;
    auto l = launcher::testing::StartLocalLauncher(HALYARD_LAUNCHER_BINARY, HALYARD_LOCAL_LAUNCHER_BINARY,
                                                   HALYARD_CELLWARDEN_BINARY, std::string(32, 'k'));
    ASSERT_TRUE(l) << l.error().Message();
    launcher_ = std::move(*l);
    // A genuine RSA key that the launcher was not given: a signature made with it is well formed
    // and fails only because the key is the wrong one.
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
    // One time t feeds the date, the signature and the cookie, so they agree with each other even
    // when the request is skewed or stale.
    httpclient::Request req;
    req.Method = method;
    req.URL = launcher_->url + path;
    req.Body = body;
    // The launcher's certificate is checked against its own CA file, which the client has to be
    // handed for the connection to succeed.
    req.TLS.ExtraCAPEM = launcher::testing::readTextFile(launcher_->caFile);
    auto t = std::chrono::system_clock::now() + skew;
    // Moved before signing, so the signature still matches its date and the age alone is at fault.
    if (forge == Forge::kStaleDate) t -= 10min;
    const std::string date = launcher::FormatHTTPDate(t);
    auto own = *launcher::ParseRSAPrivateKey(launcher_->signingKeyPEM);
    const launcher::RSAKey& key = forge == Forge::kOtherKey ? *otherKey_ : *own;
    // An unsigned request lacks the Date header as well as the signature, but still carries a
    // valid cookie.
    if (forge != Forge::kUnsigned) {
      req.Headers.Set("Date", date);
      // The signature covers the date and the body, not the method or path. Two requests with the
      // same body and the same formatted date therefore sign the same input, which the replay test
      // has to allow for.
      req.Headers.Set("X-ZQ-Message-Signature", *launcher::SignMessage(key, date, body));
    }
    // The bad cookie names the right user and time but is made with another key.
    const std::string cookieKey = forge == Forge::kBadCookie ? "not-the-key" : launcher::testing::readTextFile(launcher_->cookieFile);
    if (forge != Forge::kNoCookie) {
      req.Headers.Set("Cookie", "user-id=" + launcher::UserCookieValue(launcher_->serverUser, cookieKey, t));
    }
    if (!body.empty()) req.Headers.Set("Content-Type", "application/json");
    return req;
  }
  // Gives the status and body of the answer. A request that gets no answer yields status 0 with
  // the error's text, so it fails a comparison with any real status and the message shows why.
  static std::pair<int, std::string> send(const httpclient::Request& req) {
    auto r = httpclient::Do(req);
    if (!r) return {0, r.error().Message()};
    auto body = httpclient::ReadAll((*r)->Body());
    return {(*r)->Status, body ? *body : body.error().Message()};
  }
  // Counts the entries in the local cluster's scratch directory. A directory that does not exist
  // sets ec and counts as 0, which is right when no job has run yet.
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

// The adjacent literals join into one JSON object. Exit code 3 tells the job's own result apart
// from a default 0, and the environment value and stdin are there to check that the launcher
// blanks them when it shows the job.
const std::string kJob =
    R"({"user":"nobody","exe":"/bin/sh","args":["-c","echo hi; exit 3"],"workingDirectory":"/tmp",)"
    R"("container":{"runAsGroupId":65534},"environment":[{"name":"SECRET","value":"s3cret"}],"stdin":"private"})";

// The 401 cases fail the request checks. The 400 and 404 cases use Forge::kNone to get past those
// checks, so that the body or the job id is what gets refused.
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
  // Holds only while no earlier test of this suite has submitted a job, since the launcher and its
  // scratch directory are shared. A test that starts jobs belongs below this one.
  EXPECT_EQ(jobsStarted(), 0u);
}

TEST_F(LauncherService, SignedRequestIsServedOnceAndItsReplayRefused) {
  // Dated apart from every other request of the suite, within the allowance.
  const httpclient::Request status = request("GET", "/v1/status", "", Forge::kNone, -90s);
  EXPECT_EQ(send(status).first, 200);
  // The very same request object, hence the same date and signature, is refused the second time.
  EXPECT_EQ(send(status).first, 401);
  // The same signature on another target is another request.
  httpclient::Request info = status;
  // Only the URL changes; the copied headers still pass, because the signature does not cover the
  // path and the replay check tells targets apart.
  info.URL = launcher_->url + "/v1/info";
  auto [code, body] = send(info);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(nlohmann::json::parse(body)["clusters"][0]["name"], "Local");

  // A signature is used up even when the request it came with is turned down for its content: the
  // first try gets 400 for the incomplete job, the second 401 as a replay. The body differs from
  // the empty one above, so the shared date does not make the signatures collide.
  const httpclient::Request bad = request("POST", "/v1/jobs", R"({"name":"replayed"})", Forge::kNone, -90s);
  EXPECT_EQ(send(bad).first, 400);
  EXPECT_EQ(send(bad).first, 401);
}

TEST_F(LauncherService, SignedJobFinishesWithItsExitCodeAndOutput) {
  // The server's own client: it never signs two like requests alike.
  launcher::Client& client = *launcher_->ctx->Client;
  // Polls through the client because a hand-signed GET repeated within the same second would be
  // refused as a replay.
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
  // Waits up to 200 × 50 ms, about 10 seconds plus the time of the requests. If the job is still
  // going after that, the status check below fails.
  for (int i = 0; i < 200; i++) {
    job = nlohmann::json::parse(get("/v1/jobs/" + id).second);
    if (job["status"] != "Pending" && job["status"] != "Running") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(job["status"], "Finished");
  // A non-zero exit is still "Finished"; the code is reported separately from the status.
  EXPECT_EQ(job["exitCode"], 3);
  // What the job was given is not shown again.
  EXPECT_EQ(job["stdin"], "");
  // The variable's name stays visible while its value is emptied.
  EXPECT_EQ(job["environment"][0]["name"], "SECRET");
  EXPECT_EQ(job["environment"][0]["value"], "");
  auto [outCode, output] = get("/v1/jobs/" + id + "/output");
  EXPECT_EQ(outCode, 200);
  // In the raw string \n is the two-character JSON escape, matching the encoded text of the stream
  // and not a real line break.
  EXPECT_NE(output.find(R"({"output":"hi\n","outputType":"stdout"})"), std::string::npos) << output;
  // The status stream of an ended job opens with its final status and ends.
  auto [stCode, statuses] = get("/v1/jobs/" + id + "/status");
  EXPECT_EQ(stCode, 200);
  EXPECT_NE(statuses.find(R"("status":"Finished")"), std::string::npos) << statuses;
  // A finished job can be neither cancelled nor killed.
  for (std::string_view op : {launcher::OperationCancel, launcher::OperationKill}) {
    auto c = launcher::Control(launcher_->ctx->Config, client, id, op);
    ASSERT_FALSE(c);
    // The refusal must be the conflict error, so a failed connection or an unknown id would not
    // pass for it.
    EXPECT_TRUE(errors::Is(c.error(), launcher::JobConflictError)) << c.error().Message();
  }
}

// The Kubernetes plug-in against the fake API server, whose kubelet runs
// each pod's command here.
class KubernetesLauncherService : public ::testing::Test {
 protected:
  // Checks for root and the account directly, as the pods' commands run on this host under the
  // fake kubelet.
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) return;
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("kelbrook-k8s-" + std::to_string(::getpid()));
    fake_ = std::make_unique<kubernetes::testing::FakeCluster>(dir_, std::vector<std::string>{"--kubelet"});
    ASSERT_GT(fake_->Port(), 0);
    // Stored before the launcher starts, so that the accounts are there when the plug-in lists
    // them. The info test expects exactly these two.
    for (const char* account : {"default", "reports"}) {
      fake_->Put("serviceaccounts", "jobs-ns", account, {{"metadata", {{"name", account}, {"namespace", "jobs-ns"}}}});
    }
    auto l = launcher::testing::StartKubernetesLauncher(HALYARD_LAUNCHER_BINARY, HALYARD_KUBERNETES_LAUNCHER_BINARY,
                                                        fake_->URL(), "jobs-ns", std::string(32, 'k'));
    ASSERT_TRUE(l) << l.error().Message();
    launcher_ = std::move(*l);
  }
  static void TearDownTestSuite() {
    // The launcher goes first, while the API server it talks to is still up, and the directory
    // last. dir_ is empty when the suite was skipped, and then nothing is removed.
    launcher_.reset();
    fake_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!launcher_) GTEST_SKIP() << "needs root and the nobody account";
  }

  static std::pair<int, std::string> get(const std::string& path) {
    httpclient::Request req;
    req.URL = launcher_->url + path;
    auto r = launcher_->ctx->Client->Do(req);
    if (!r) return {0, r.error().Message()};
    return {(*r)->Status, *httpclient::ReadAll((*r)->Body())};
  }
  // Returns the new job's id, or "" when the request fails or the answer has no id; callers assert
  // that it is not empty.
  static std::string submit(const std::string& job) {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = launcher_->url + "/v1/jobs";
    req.Body = job;
    req.Headers.Set("Content-Type", "application/json");
    auto r = launcher_->ctx->Client->Do(req);
    if (!r) return "";
    auto body = httpclient::ReadAll((*r)->Body());
    EXPECT_EQ((*r)->Status, 200) << *body;
    return nlohmann::json::parse(*body, nullptr, false).value("id", "");
  }
  // Polls for up to 300 × 50 ms, about 15 seconds, and returns the last state seen even if the job
  // has not ended, so callers must check the status themselves.
  static nlohmann::json untilDone(const std::string& id) {
    nlohmann::json job;
    for (int i = 0; i < 300; i++) {
      job = nlohmann::json::parse(get("/v1/jobs/" + id).second, nullptr, false);
      if (job.value("status", "") != "Pending" && job.value("status", "") != "Running") break;
      std::this_thread::sleep_for(50ms);
    }
    return job;
  }

  static inline std::filesystem::path dir_;
  static inline std::unique_ptr<kubernetes::testing::FakeCluster> fake_;
  static inline std::unique_ptr<launcher::testing::LocalLauncher> launcher_;
};

TEST_F(KubernetesLauncherService, InfoListsTheNamespacesServiceAccounts) {
  auto [code, body] = get("/v1/info");
  ASSERT_EQ(code, 200) << body;
  // Compares parsed values, so spacing and key order do not matter, but an extra cluster, setting
  // or account fails the test.
  EXPECT_EQ(nlohmann::json::parse(body),
            nlohmann::json::parse(R"({"clusters":[{"name":"Kubernetes","config":[)"
                                  R"({"name":"serviceAccountName","valueType":"enum","value":"default,reports"}]}]})"));
}

TEST_F(KubernetesLauncherService, JobRunsInItsPodWithItsInputAndPublishesItsPort) {
  // The command echoes the line it read, proving that stdin reached the pod, then stays up a
  // second longer so that there is a running pod whose port can be published.
  const std::string id = submit(
      R"({"user":"nobody","exe":"/bin/sh","args":["-c","read line; echo \"got $line\"; sleep 1; exit 3"],)"
      R"("container":{"image":"test.example/job:1","runAsGroupId":65534},"exposedPorts":[{"targetPort":8080}],)"
      R"("stdin":"private\n"})");
  ASSERT_FALSE(id.empty());
  // Its service's address, once the pod runs.
  auto hp = launcher::WaitForKubernetesService(launcher_->ctx->Config, *launcher_->ctx->Client, id, 8080,
                                               std::chrono::system_clock::now() + 20s, Duration(100ms));
  ASSERT_TRUE(hp) << hp.error().Message();
  EXPECT_EQ(*hp, (std::pair<std::string, int>{"127.0.0.1", 8080}));
  const nlohmann::json job = untilDone(id);
  EXPECT_EQ(job["status"], "Finished") << job.dump();
  EXPECT_EQ(job["exitCode"], 3);
  EXPECT_EQ(job["cluster"], "Kubernetes");
  EXPECT_EQ(job["stdin"], "");
  auto [outCode, output] = get("/v1/jobs/" + id + "/output");
  EXPECT_EQ(outCode, 200);
  EXPECT_NE(output.find(R"({"output":"got private\n","outputType":"stdout"})"), std::string::npos) << output;
}

TEST_F(KubernetesLauncherService, KilledJobEndsAsKilledBySignallingItsPod) {
  const std::string id = submit(R"({"user":"nobody","exe":"/bin/sleep","args":["60"],)"
                                R"("container":{"image":"test.example/job:1","runAsGroupId":65534}})");
  ASSERT_FALSE(id.empty());
  // Starts as an empty object because value() throws on a null one, and the loop condition calls
  // it before the first answer.
  nlohmann::json job = nlohmann::json::object();
  for (int i = 0; i < 200 && job.value("status", "") != "Running"; i++) {
    std::this_thread::sleep_for(50ms);
    job = nlohmann::json::parse(get("/v1/jobs/" + id).second, nullptr, false);
  }
  // The kill has to reach a job that is running; without this check a slow start would show up as
  // a confusing failure further down.
  ASSERT_EQ(job["status"], "Running") << job.dump();
  auto killed = launcher::Control(launcher_->ctx->Config, *launcher_->ctx->Client, id, launcher::OperationKill);
  ASSERT_TRUE(killed) << killed.error().Message();
  job = untilDone(id);
  EXPECT_EQ(job["status"], "Killed") << job.dump();
  // 137 is 128 + 9, the usual exit code of a process ended by SIGKILL.
  EXPECT_EQ(job["exitCode"], 137);
  // The count covers the whole suite's fake cluster, so another test that kills a job would change
  // it.
  EXPECT_EQ(fake_->Requests("exec kill -9 1"), 1);
}


// A token sent in the clear is anyone's on the path: the plug-in refuses to
// send one over plain http except to this host, before it calls anything.
TEST_F(KubernetesLauncherService, TheTokenGoesOverPlainHttpOnlyToLoopback) {
  const std::string port = fake_->URL().substr(fake_->URL().rfind(':') + 1);
  struct Case {
    std::string url;
    bool refused;
  };
  // The third address is a host name that merely begins like a loopback address, so a check on the
  // prefix alone would let it through.
  const std::vector<Case> cases = {
      {"http://cluster.example:6443", true},
      {"http://10.0.0.5:8080", true},
      {"http://127.0.0.2.example:" + port, true},
      {"http://127.0.0.1:" + port, false},
      {"http://localhost:" + port, false},
      {"http://[::1]:" + port, false},
  };
  const std::string conf = (dir_ / "token.conf").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The temporary stream closes at the end of the statement, so the settings are complete on
    // disk before the plug-in reads them. Each case overwrites the previous file.
    std::ofstream(conf) << "api-url=" << c.url << "\nauth-token=tok-3f9a\nkubernetes-namespace=jobs-ns\n";
    // A plug-in that got past its settings goes on to watch the cluster,
    // without the service's descriptor: it is stopped after a while.
    const auto r = util::testing::RunShell("timeout 10 " + std::string(HALYARD_KUBERNETES_LAUNCHER_BINARY) + " " +
                                           conf + " 3>&- 2>&1");
    // The exit status is checked for refusals only: an accepted plug-in may run until timeout
    // stops it, and its status then says nothing about the address.
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << r.output;
    }
    const std::string refusal = "auth-token is not sent over plain http: api-url " + c.url +
                                " must use https, or name a loopback address";
    // Checked both ways: the message must appear for a refused address and must be absent for a
    // loopback one.
    EXPECT_EQ(r.output.find(refusal) != std::string::npos, c.refused) << r.output;
    // The token must stay out of the output whether or not the address was accepted.
    EXPECT_EQ(r.output.find("tok-3f9a"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace halyard::kelbrook
