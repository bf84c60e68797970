// The Python creator's job, assembled for a bundle with its real helpers,
// and started for real under the sandbox and in-session helpers as the
// run-as account.
#include "util/testing/built_program.h"
#include "worker/jobprocess/python_creator.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/apikey/provisioner.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "cruntime/environment.h"
#include "cruntime/environments.h"
#include "job/capabilities/testing_support.h"
#include "job/runners/context.h"
#include "job/runners/native.h"
#include "job/sandbox/testing/install_root.h"
#include "job/session/payload.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "otel/api/testing/recording.h"
#include "otel/api/tracer.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "store/apikeys.h"
#include "store/jobs.h"
#include "store/testing/identity_test_fixture.h"
#include "tensorflow/hold.h"
#include "util/crypt/session_tls.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "versioning/version.h"
#include "worker/jobprocess/testing_support.h"

namespace halyard::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptypes::AppMode;

TEST(PythonCreatorRules, TakesTheNinePythonModesOutsideContainers) {
  const std::vector<AppMode> python = {AppMode::PythonAPI,     AppMode::PythonDash,   AppMode::PythonStreamlit,
                                       AppMode::PythonBokeh,   AppMode::PythonFastAPI, AppMode::PythonBrisca,
                                       AppMode::JupyterVoila,  AppMode::PythonGradio, AppMode::PythonPanel};
  struct onlyRule final : pythonAppBaseProcessCreator {
    onlyRule() : pythonAppBaseProcessCreator(nullptr) {}
    Result<std::shared_ptr<Process>> Create(const Context&, std::shared_ptr<job::jogger::Logger>, const AppSpec&,
                                            const std::string&, const WorkerId&, std::shared_ptr<util::CloseScope>,
                                            std::shared_ptr<events::PrescientEmitter>) override {
      return Unexpected(errors::New("not here"));
    }
  } creator;
  for (int n = -1; n <= 21; n++) {
    AppSpec spec;
    spec.Mode = AppMode(n);
    const bool isPython = std::find(python.begin(), python.end(), spec.Mode) != python.end();
    SCOPED_TRACE(n);
    EXPECT_EQ(creator.CanCreate(spec), isPython);
    spec.IsContainer = true;
    EXPECT_FALSE(creator.CanCreate(spec));
  }
}

TEST(PythonCreatorRules, PrefixByGuidAndPreview) {
  struct row {
    std::string guid;
    bool preview;
    int64_t bundle;
    std::string want;
  };
  for (const row& r : std::vector<row>{{"", false, 3, "/"},
                                       {"", true, 3, "/"},
                                       {"ab-12", false, 3, "/content/ab-12/"},
                                       {"ab-12", true, 3, "/content/ab-12/_bundle3"}}) {
    AppSpec spec;
    spec.AppGUID = r.guid;
    spec.Preview = r.preview;
    spec.BundleId = store::storetypes::BundleId(r.bundle);
    EXPECT_EQ(pythonAppPrefix(spec), r.want) << r.guid << " " << r.preview;
  }
}

const auto& spans = testing::RecordingSpans;

// Answers every HTTP request with the request's headers as JSON.
constexpr const char* kAppScript = R"PY(import json
async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    headers = {k.decode(): v.decode() for k, v in scope["headers"]}
    body = json.dumps({"path": scope["path"], "root_path": scope.get("root_path"), "headers": headers}).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body})
)PY";

using testing::FixedOwners;
using testing::RecordingRunner;
using testing::RunnerFactory;

class PythonCreator : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    if (!job::sandbox::testing::CanSandbox()) GTEST_SKIP() << "needs root and the nobody account";
    spans();
    IdentityTest::SetUp();
    installRoot_ = job::sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    fs::create_directories(installRoot_ + "/scripts");
    fs::create_directories(installRoot_ + "/python");
    for (const char* f : {"scripts/with-locale.sh", "python/run_app.py"}) {
      const std::string from = std::string(HALYARD_SOURCE_DIR) + "/share/" + f;
      if (fs::exists(from) && !fs::exists(installRoot_ + "/" + f)) {
        fs::copy_file(from, installRoot_ + "/" + f);
        ::chmod((installRoot_ + "/" + f).c_str(), 0755);
      }
    }
    ::chmod((installRoot_ + "/python").c_str(), 0755);
    root_ = fs::path(installRoot_) / ("py-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    cfg_ = job::capabilities::testing::NewSandboxedConfiguration(root_, installRoot_);
    cfg_->Python.Enabled = true;
    cfg_->OpenTelemetry.CollectorEndpoint = "http://collector.example:4318";
    cfg_->OpenTelemetry.ContentTelemetryEnabled = true;
    previous_ = config::Config();
    config::SetConfig(cfg_);

    auto owner = MakeUser("owner", "owner", "publisher");
    app_ = MakeApp(owner.PrincipalId, "py-api");
    bundleDir_ = cfg_->Applications.appsDir + "/" + std::to_string(app_.Id) + "/3";
    fs::create_directories(bundleDir_);
    pyVersion_ = job::sandbox::testing::SystemPythonVersion();
    ASSERT_FALSE(pyVersion_.empty());
    nlohmann::json manifest = {{"metadata", {{"appmode", "python-fastapi"}, {"entrypoint", "app:app"}}},
                               {"python", {{"version", pyVersion_}}}};
    std::ofstream(bundleDir_ + "/manifest.json") << manifest.dump();
    std::ofstream(bundleDir_ + "/app.py") << kAppScript;
    for (const std::string& d : {cfg_->Applications.appsDir, cfg_->Applications.appsDir + "/" + std::to_string(app_.Id),
                                 bundleDir_}) {
      ::chmod(d.c_str(), 0755);
    }
    for (const char* f : {"manifest.json", "app.py"}) ::chmod((bundleDir_ + "/" + f).c_str(), 0644);

    spec_.Id = app_.Id;
    spec_.AppGUID = app_.Guid.String();
    spec_.BundleId = store::storetypes::BundleId(3);
    spec_.Mode = AppMode::PythonFastAPI;
    spec_.AppDir = bundleDir_;
    spec_.ShortName = "py-api";
    spec_.PyVersion = pyVersion_;
    spec_.PyEnvironmentManagement = {false, true};
    spec_.ContentRunAs = spec_.EffectiveRunAs = "nobody";
    spec_.SchedOpts.InitTimeout = config::Duration(60s);

    environments_ = job::capabilities::testing::LocalPythonEnvironments(pyVersion_);
    recording_ = std::make_shared<RecordingRunner>();
  }
  void TearDown() override {
    if (cfg_ != nullptr) {
      config::SetConfig(previous_);
      fs::remove_all(root_);
    }
    IdentityTest::TearDown();
  }

  std::shared_ptr<PythonAppProcessCreator> creator(std::shared_ptr<job::runners::ProcessRunner> runner) {
    auto rc = testing::NewRunnerContext(std::move(runner), cfg_->Server.DataDir);
    return NewPythonAppProcessCreator(store_, nullptr, std::make_shared<FixedOwners>(), nullptr,
                                      apps::apikey::NewProvisioner(store_), environments_, nullptr, rc,
                                      util::crypt::NewNoOpSessionTLSProvider());
  }

  Result<std::shared_ptr<Process>> create(PythonAppProcessCreator& c, std::shared_ptr<util::CloseScope> scope) {
    return c.Create(Context::Background(), job::jogger::NewLogger(), spec_, "worker-secret-0123", "worker-7",
                    std::move(scope), nullptr);
  }

  std::string installRoot_;
  fs::path root_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::AppRecord app_;
  std::string bundleDir_, pyVersion_;
  AppSpec spec_;
  std::shared_ptr<cruntime::Environments> environments_;
  std::shared_ptr<RecordingRunner> recording_;
  static inline int counter_ = 0;
};

TEST_P(PythonCreator, JobCarriesTheInputAndSecretsOnlySealed) {
  auto c = creator(recording_);
  auto scope = testing::NewTestScope();
  auto proc = create(*c, scope);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  ASSERT_TRUE(recording_->job.has_value());
  const launcher::Job& job = *recording_->job;
  EXPECT_EQ(job.Name, "run-python-application");
  EXPECT_EQ(recording_->id.Tag.String(), "run_fastapi_app");
  EXPECT_EQ(job.User, "nobody");
  ASSERT_TRUE(job.Args.has_value());
  ASSERT_GE(job.Args->size(), 2u);
  EXPECT_EQ(job.Args->at(job.Args->size() - 2), "/usr/bin/python3");
  EXPECT_EQ(job.Args->back(), installRoot_ + "/python/run_app.py");

  auto payload = nlohmann::json::parse(job.Stdin);
  auto input = nlohmann::ordered_json::parse(payload["Stdin"].get<std::string>());
  std::vector<std::string> keys;
  for (auto& [k, v] : input.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"HalyardDir", "Version", "AppDir", "EnvironmentManager", "BookmarkDir",
                                            "Host", "Port", "SharedSecret", "WorkerId", "StickyWorkerCookie",
                                            "InstalledPythonVersion", "BundlePythonVersion", "Entrypoint",
                                            "MaxEnvironmentBuildDuration", "StaticPageTemplates", "Prefix",
                                            "ServerAddress", "AppMode", "Reconnect", "ReconnectMs",
                                            "DisabledProtocols", "ErrorSanitization"}));
  const nlohmann::json want = {{"HalyardDir", installRoot_},
                               {"AppDir", cfg_->Mount.appDir},
                               {"EnvironmentManager", "none"},
                               {"BookmarkDir", ""},
                               {"SharedSecret", "worker-secret-0123"},
                               {"WorkerId", "worker-7"},
                               {"StickyWorkerCookie", true},
                               {"InstalledPythonVersion", pyVersion_},
                               {"BundlePythonVersion", pyVersion_},
                               {"Entrypoint", "app:app"},
                               {"MaxEnvironmentBuildDuration", 58},
                               {"StaticPageTemplates", installRoot_ + "/python/templates"},
                               {"Prefix", "/content/" + spec_.AppGUID + "/"},
                               {"ServerAddress", "https://halyard.example.org/"},
                               {"AppMode", "python-fastapi"}};
  for (auto& [k, v] : want.items()) EXPECT_EQ(input[k], v) << k;
  auto listen = (*proc)->GetServerHostPorter()->ListenHostPort();
  ASSERT_TRUE(listen.has_value());
  EXPECT_EQ(input["Port"], listen->port);
  EXPECT_EQ(input["Host"], listen->host);

  // The plain environment: the account and directories, then telemetry.
  std::vector<std::string> names;
  for (const auto& v : *job.Environment.values) names.push_back(v.Name);
  ASSERT_GE(names.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"USER", "USERNAME", "LOGNAME", "HOME", "TMPDIR"}));
  EXPECT_EQ(names[5], "TRACELET_PREFIX");
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_PROTOCOL", "OTEL_LOGS_EXPORTER",
                                      "OTEL_METRICS_EXPORTER", "OTEL_TRACES_EXPORTER", "OTEL_SERVICE_NAME"}));

  // The key exists only sealed in the payload.
  auto encrypter = job::session::NewEncrypter(std::string(32, 'k'));
  ASSERT_TRUE(encrypter);
  std::string key;
  for (const auto& e : payload["Environment"]) {
    if (e["name"] == "HALYARD_API_KEY") key = *(*encrypter)->Decrypt(e["value"].get<std::string>());
  }
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(job.Stdin.find(key), std::string::npos);
  for (const auto& a : *job.Args) EXPECT_EQ(a.find(key), std::string::npos) << a;
  for (const auto& v : *job.Environment.values) {
    EXPECT_EQ(v.Value.find(key), std::string::npos) << v.Name;
    EXPECT_EQ(v.Value.find("worker-secret-0123"), std::string::npos) << v.Name;
  }
  EXPECT_TRUE(store::GetKeyByKey(*store_, key).has_value());

  // Four phases: the three children end inside the creation span.
  std::vector<std::string> ended;
  std::string traceparent;
  for (const auto& s : spans()->Ended()) {
    if (s.scope == "halyard/worker") ended.push_back(s.name);
  }
  for (const auto& v : *job.Environment.values) {
    if (v.Name == "TRACELET_TRACEPARENT") traceparent = v.Value;
  }
  ASSERT_GE(ended.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ended.end() - 4, ended.end()),
            (std::vector<std::string>{"worker.process.context.setup", "worker.process.job.define",
                                      "worker.process.startup", "worker.process.create"}));
  const auto startup = spans()->Ended()[spans()->Ended().size() - 2];
  EXPECT_NE(traceparent.find(startup.context.GetSpanID().String()), std::string::npos) << traceparent;

  recording_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
  EXPECT_EQ((*proc)->CloseChannel()->ReceiveFor(Duration(5s)).status, util::RecvStatus::kClosed);
  scope->Release();
  EXPECT_FALSE(store::GetKeyByKey(*store_, key).has_value());
}

TEST_P(PythonCreator, RefusalsComeBackUnchanged) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const Error&)> check;
  };
  const row rows[] = {
      {"python off", [&] { cfg_->Python.Enabled = false; },
       [](const Error& e) {
         EXPECT_EQ(e.Message(), "Python is not available or not configured on this Orvane Halyard server.");
         auto* d = errors::As<cerrors::DescriptiveError>(e);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->Code(), 403);
       }},
      {"environment management unset", [&] { spec_.PyEnvironmentManagement = {}; },
       [](const Error& e) { EXPECT_TRUE(cerrors::IsRebuildError(e)) << e.Message(); }},
      {"start-up time-out too short", [&] { spec_.SchedOpts.InitTimeout = config::Duration(2s); },
       [](const Error& e) { EXPECT_EQ(e.Message(), "InitTimeout should be at least 5 seconds"); }},
      {"build allowance too short",
       [&] {
         spec_.SchedOpts.InitTimeout = config::Duration(4s);
       },
       [](const Error& e) {
         EXPECT_EQ(e.Message(),
                   "Python.MaxEnvironmentBuildDuration should be at least 3 seconds and less than InitTimeout (4 "
                   "seconds)");
       }},
      {"start fails", [&] { recording_->startErr = errors::New("no room on the back end"); },
       [](const Error& e) {
         EXPECT_EQ(e.Message(), "no room on the back end");
         const auto ended = spans()->Ended();
         const auto startup = ended[ended.size() - 2];
         EXPECT_EQ(startup.name, "worker.process.startup");
         EXPECT_EQ(startup.status, otel::api::StatusCode::Error);
         EXPECT_EQ(startup.statusDescription, "error starting process");
       }},
  };
  const AppSpec original = spec_;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    spec_ = original;
    cfg_->Python.Enabled = true;
    recording_->startErr.reset();
    r.arrange();
    auto scope = testing::NewTestScope();
    auto proc = create(*creator(recording_), scope);
    ASSERT_FALSE(proc.has_value());
    r.check(proc.error());
    scope->Release();
  }
}

TEST_P(PythonCreator, StartedApplicationAnswersWithTheSecret) {
  if (!fs::exists(installRoot_ + "/python/run_app.py")) GTEST_SKIP() << "no application runner in this tree";
  auto c = creator(job::runners::NewNativeRunner(store_, nullptr, nullptr, nullptr));
  auto scope = testing::NewTestScope();
  auto proc = create(*c, scope);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto addr = (*proc)->GetServerHostPorter()->DialHostPort(std::chrono::system_clock::now() + 5s);
  ASSERT_TRUE(addr.has_value()) << addr.error().Message();
  const std::string path = "/content/" + spec_.AppGUID + "/echo";
  std::pair<int, std::string> answer;
  for (int i = 0; i < 100 && answer.first != 200; i++) {
    answer = testing::CurlGet(*addr, path, "HALYARD-SHARED-SECRET: worker-secret-0123");
    if (answer.first != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(answer.first, 200) << answer.second;
  auto body = nlohmann::json::parse(answer.second);
  EXPECT_EQ(body["path"], "/echo");
  EXPECT_EQ(body["root_path"], "/content/" + spec_.AppGUID);
  EXPECT_FALSE(body["headers"].contains("halyard-shared-secret"));
  EXPECT_EQ(testing::CurlGet(*addr, path, "HALYARD-SHARED-SECRET: forged").first, 403);

  EXPECT_TRUE((*proc)->Stop());
  EXPECT_EQ((*proc)->CloseChannel()->ReceiveFor(Duration(30s)).status, util::RecvStatus::kClosed);
  // Ended by its session helper on the stop, without a grace: never 0.
  EXPECT_EQ((*proc)->ExitCode(), 128 + SIGKILL);
  scope->Release();
}

INSTANTIATE_TEST_SUITE_P(, PythonCreator,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::worker
