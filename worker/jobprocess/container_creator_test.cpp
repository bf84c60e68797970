// The container creator's job for content in its own image, assembled with
// the real helpers against a cluster runner context that keeps the job.
#include "worker/jobprocess/container_creator.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/apikey/provisioner.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "job/capabilities/testing_support.h"
#include "job/runners/context.h"
#include "job/session/payload.h"
#include "store/testing/identity_test_fixture.h"
#include "util/crypt/session_tls.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "worker/jobprocess/testing_support.h"

namespace halyard::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptypes::AppMode;

TEST(ContainerCreatorRules, TakesTenInteractiveModesOnlyInAContainer) {
  const std::vector<AppMode> taken = {AppMode::Brisca,          AppMode::API,          AppMode::PythonAPI,
                                      AppMode::PythonDash,      AppMode::PythonGradio, AppMode::PythonStreamlit,
                                      AppMode::PythonBokeh,     AppMode::PythonPanel,  AppMode::PythonFastAPI,
                                      AppMode::PythonBrisca};
  auto previous = config::Config();
  config::SetConfig(std::make_shared<config::Configuration>());
  auto rc = testing::NewRunnerContext(std::make_shared<testing::RecordingRunner>(), "/nonexistent");
  ContainerAppProcessCreator creator(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, rc, nullptr);
  config::SetConfig(previous);
  for (int n = -1; n <= 21; n++) {
    SCOPED_TRACE(n);
    AppSpec spec;
    spec.Mode = AppMode(n);
    EXPECT_FALSE(creator.CanCreate(spec));
    spec.IsContainer = true;
    EXPECT_EQ(creator.CanCreate(spec), std::find(taken.begin(), taken.end(), spec.Mode) != taken.end());
  }
}

// Keeps the job log's error lines.
class errorLines final : public job::jogger::ListeningLogger, public std::enable_shared_from_this<errorLines> {
 public:
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields&) override { return shared_from_this(); }
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    if (level == zqlog::Level::Error) lines.push_back(VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }
  std::vector<std::string> lines;
};

class ContainerCreator : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    root_ = tmp_.path();
    cfg_ = job::capabilities::testing::NewSandboxedConfiguration(root_, (root_ / "runtime").string());
    cfg_->Kubernetes.Enabled = true;
    cfg_->Launcher.RuntimeProvidesHalyard = true;
    previous_ = config::Config();
    config::SetConfig(cfg_);

    auto owner = MakeUser("owner", "owner", "publisher");
    app_ = MakeApp(owner.PrincipalId, "boxed");
    bundleDir_ = cfg_->Applications.appsDir + "/" + std::to_string(app_.Id) + "/4";
    fs::create_directories(bundleDir_);
    writeManifest({{"metadata", {{"appmode", "python-fastapi"}, {"entrypoint", "main:app"}}}});

    spec_.Id = app_.Id;
    spec_.AppGUID = app_.Guid.String();
    spec_.BundleId = store::storetypes::BundleId(4);
    spec_.Mode = AppMode::PythonFastAPI;
    spec_.IsContainer = true;
    spec_.ImageName = "registry.example/content:" + spec_.AppGUID + "-4";
    spec_.AppDir = bundleDir_;
    spec_.ShortName = "boxed";
    spec_.PyVersion = "3.11.4";
    spec_.ContentRunAs = spec_.EffectiveRunAs = "nobody";
    spec_.SchedOpts.InitTimeout = config::Duration(60s);
    spec_.EnvironmentJson = nlohmann::json{{"GREETING", *cfg_->Crypter()->Encrypt("hello")}}.dump();
    runner_ = std::make_shared<testing::RecordingRunner>();
  }
  void TearDown() override {
    if (cfg_ != nullptr) config::SetConfig(previous_);
    IdentityTest::TearDown();
  }

  void writeManifest(const nlohmann::json& m) { std::ofstream(bundleDir_ + "/manifest.json") << m.dump(); }

  Result<std::shared_ptr<Process>> create() {
    auto rc = std::make_shared<job::runners::Context>();
    rc->ProcessRunnerFactoryValue = std::make_shared<testing::RunnerFactory>(runner_);
    rc->HostPorterFactoryValue = std::make_shared<testing::ClusterHostPorters>();
    rc->ConfigValue = std::make_shared<job::capabilities::testing::FixedRunnerConfig>(cfg_->Server.DataDir, "", "");
    auto c = NewContainerAppProcessCreator(store_, nullptr, std::make_shared<testing::FixedOwners>(), nullptr,
                                           apps::apikey::NewProvisioner(store_), nullptr, rc,
                                           util::crypt::NewNoOpSessionTLSProvider());
    scope_ = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
    errors_ = std::make_shared<errorLines>();
    auto log = job::jogger::NewLogger();
    log->AddListener(job::jogger::NewListener(errors_, {"system"}));
    return c->Create(Context::Background(), log, spec_, "worker-secret-0123", "worker-9", scope_, nullptr);
  }

  // The job's payload and the standard input inside it.
  nlohmann::json payload() const { return nlohmann::json::parse(runner_->job->Stdin); }
  std::string stdinText() const { return payload()["Stdin"].get<std::string>(); }
  std::map<std::string, std::string> dcf() const {
    std::map<std::string, std::string> out;
    std::istringstream in(stdinText());
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(": ");
      if (colon == std::string::npos) {
        auto bare = line.find(':');
        out[line.substr(0, bare)] = "";
        continue;
      }
      out[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return out;
  }
  std::map<std::string, std::string> sealedEnvironment() const {
    auto enc = job::session::NewEncrypter(std::string(32, 'k'));
    std::map<std::string, std::string> out;
    const nlohmann::json p = payload();
    for (const auto& e : p["Environment"]) {
      auto plain = (*enc)->Decrypt(e["value"].get<std::string>());
      EXPECT_TRUE(plain.has_value()) << e["name"] << ": " << plain.error().Message();
      if (plain) out[e["name"].get<std::string>()] = *plain;
    }
    return out;
  }

  util::testing::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::AppRecord app_;
  std::string bundleDir_;
  AppSpec spec_;
  std::shared_ptr<testing::RecordingRunner> runner_;
  std::shared_ptr<util::CloseScope> scope_;
  std::shared_ptr<errorLines> errors_;
};

TEST_P(ContainerCreator, PythonJobRunsTheImageEntryPointWithItsInputSealed) {
  cfg_->Client.ReconnectTimeout = config::Duration(15s);
  auto proc = create();
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  const launcher::Job& job = *runner_->job;
  EXPECT_EQ(job.Name, "run-containerized-application");
  EXPECT_EQ(job.Container.Image, spec_.ImageName);
  EXPECT_EQ(job.Cluster, "Kubernetes");
  EXPECT_EQ(job.User, "nobody");
  EXPECT_EQ(runner_->id.Tag.String(), "run_fastapi_app");
  ASSERT_TRUE(job.Args.has_value());
  EXPECT_EQ(job.Args->back(), "/cnb/process/app");
  ASSERT_TRUE(job.Environment.values.has_value());
  EXPECT_TRUE(job.Environment.values->empty());
  // The runtime tools are in the image: only the job directory is mounted.
  ASSERT_TRUE(job.Mounts.has_value());
  ASSERT_EQ(job.Mounts->size(), 1u);
  EXPECT_EQ(job.Mounts->front().MountPath, cfg_->Mount.jobDir);

  auto input = nlohmann::ordered_json::parse(stdinText());
  std::vector<std::string> keys;
  for (auto& [k, v] : input.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"HalyardDir", "Version", "AppDir", "EnvironmentManager", "BookmarkDir",
                                            "Host", "Port", "SharedSecret", "WorkerId", "StickyWorkerCookie",
                                            "InstalledPythonVersion", "BundlePythonVersion", "Entrypoint",
                                            "MaxEnvironmentBuildDuration", "StaticPageTemplates", "Prefix",
                                            "ServerAddress", "AppMode", "Reconnect", "ReconnectMs",
                                            "DisabledProtocols", "ErrorSanitization"}));
  const std::string layer = "/layers/orvane.halyard.runtime/halyard-runtime/shared";
  const nlohmann::json want = {{"HalyardDir", layer},
                               {"EnvironmentManager", "none"},
                               {"SharedSecret", "worker-secret-0123"},
                               {"WorkerId", "worker-9"},
                               {"StickyWorkerCookie", true},
                               {"InstalledPythonVersion", "3.11.4"},
                               {"Entrypoint", "main:app"},
                               {"MaxEnvironmentBuildDuration", 58},
                               {"StaticPageTemplates", layer + "/python/templates"},
                               {"Prefix", "/content/" + spec_.AppGUID + "/"},
                               {"AppMode", "python-fastapi"},
                               {"Reconnect", true},
                               {"ReconnectMs", 15000}};
  for (auto& [k, v] : want.items()) EXPECT_EQ(input[k], v) << k;
  auto listen = (*proc)->GetServerHostPorter()->ListenHostPort();
  ASSERT_TRUE(listen.has_value());
  EXPECT_EQ(input["Host"], listen->host);
  EXPECT_EQ(input["Port"], listen->port);

  // The content's variables and the job key exist only sealed.
  auto env = sealedEnvironment();
  EXPECT_EQ(env["GREETING"], "hello");
  ASSERT_EQ(env["HALYARD_API_KEY"].size(), 32u);
  EXPECT_EQ(job.Stdin.find(env["HALYARD_API_KEY"]), std::string::npos);
  for (const auto& a : *job.Args) EXPECT_EQ(a.find("worker-secret-0123"), std::string::npos) << a;
  runner_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
  scope_->Release();
}

TEST_P(ContainerCreator, InputEdgesOfPrefixReconnectAndMountedRuntime) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const nlohmann::json& input, const launcher::Job& job)> check;
  };
  const row rows[] = {
      {"no guid", [&] { spec_.AppGUID = ""; },
       [](const nlohmann::json& in, const launcher::Job&) { EXPECT_EQ(in["Prefix"], "/"); }},
      {"no reconnect", [&] { cfg_->Client.ReconnectTimeout = config::Duration(0s); },
       [](const nlohmann::json& in, const launcher::Job&) {
         EXPECT_EQ(in["Reconnect"], false);
         EXPECT_EQ(in["ReconnectMs"], 0);
       }},
      {"sticky cookie off",
       [&] {
         writeManifest({{"metadata", {{"appmode", "python-fastapi"}, {"entrypoint", "main:app"}}},
                        {"environment", {{"sticky_worker_cookie", false}}}});
       },
       [](const nlohmann::json& in, const launcher::Job&) { EXPECT_EQ(in["StickyWorkerCookie"], false); }},
      {"runtime mounted from the host",
       [&] {
         cfg_->Launcher.RuntimeProvidesHalyard = false;
         cfg_->Launcher.HalyardExtDir = "ext-2";
       },
       [&](const nlohmann::json&, const launcher::Job& job) {
         std::vector<std::string> paths;
         for (const auto& m : *job.Mounts) paths.push_back(m.MountPath);
         const std::string t = "/opt/kelbrook-halyard-runtime";
         EXPECT_EQ(paths, (std::vector<std::string>{t, t + "/ext", cfg_->Mount.jobDir}));
         EXPECT_EQ(job.Exe, t + "/scripts/with-locale.sh");
       }},
      {"memory in megabytes", [&] { spec_.SchedOpts.MemoryLimit = config::ByteSize(2'500'000); },
       [](const nlohmann::json&, const launcher::Job& job) {
         bool found = false;
         for (const auto& l : *job.ResourceLimits) {
           if (l.Type == "memory") {
             found = true;
             EXPECT_EQ(l.Value, "2");
           }
         }
         EXPECT_TRUE(found);
       }},
  };
  const AppSpec original = spec_;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    spec_ = original;
    cfg_->Client.ReconnectTimeout = config::Duration(15s);
    cfg_->Launcher.RuntimeProvidesHalyard = true;
    cfg_->Launcher.HalyardExtDir = "ext";
    writeManifest({{"metadata", {{"appmode", "python-fastapi"}, {"entrypoint", "main:app"}}}});
    r.arrange();
    auto proc = create();
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    r.check(nlohmann::json::parse(stdinText()), *runner_->job);
    runner_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
    scope_->Release();
  }
}

TEST_P(ContainerCreator, RContentReadsDCFWithNoPackageManagerOrLibrary) {
  struct row {
    AppMode mode;
    std::string python;
    std::map<std::string, std::string> want;
    std::vector<std::string> absent;
  };
  const std::string layer = "/layers/orvane.halyard.runtime/halyard-runtime/shared";
  const row rows[] = {
      {AppMode::Brisca,
       "3.10.2",
       {{"HalyardDir", layer},
        {"InstalledRVersion", "4.3.1"},
        {"RPackageManager", "none"},
        {"AppMode", "brisca"},
        {"TraceFlushReact", "true"},
        {"InstalledPythonVersion", "3.10.2"},
        {"PythonExecutable", "python"},
        {"PythonEnvironmentManager", "none"},
        {"RLibraryDir", ""}},
       {}},
      {AppMode::API,
       "",
       {{"HalyardDir", layer},
        {"InstalledRVersion", "4.3.1"},
        {"RPackageManager", "none"},
        {"InstalledPythonVersion", ""},
        {"PythonExecutable", ""},
        {"PythonEnvironmentManager", ""},
        {"RLibraryDir", ""}},
       {"AppMode", "TraceFlushReact", "BookmarkDir"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(apptypes::AppModeToString(r.mode));
    spec_.Mode = r.mode;
    spec_.RVersion = "4.3.1";
    cfg_->R.ConfigActive = "boxed";
    spec_.PyVersion = r.python;
    auto proc = create();
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    auto fields = dcf();
    for (const auto& [k, v] : r.want) EXPECT_EQ(fields[k], v) << k;
    for (const auto& k : r.absent) EXPECT_EQ(fields.count(k), 0u) << k;
    EXPECT_EQ(sealedEnvironment()["R_CONFIG_ACTIVE"], "boxed");
    runner_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
    scope_->Release();
  }
}

TEST_P(ContainerCreator, RefusalsAndTheRebuildRewrite) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const row rows[] = {
      {"not off host", [&] { cfg_->Kubernetes.Enabled = false; },
       "content requested to run an image but off-host execution is not enabled"},
      {"no image", [&] { spec_.ImageName = ""; },
       "content requested to run an image but no container image was specified"},
      {"python without a version", [&] { spec_.PyVersion = ""; },
       "cannot run python-fastapi content in a container without a Python version"},
      {"R without a version", [&] { spec_.Mode = AppMode::Brisca; },
       "cannot run brisca content in a container without an R version"},
      {"unsupported mode", [&] { spec_.Mode = AppMode::TensorFlowSavedModel; },
       "tensorflow-saved-model is not supported for containerized apps"},
      {"line break in a DCF value",
       [&] {
         spec_.Mode = AppMode::Brisca;
         spec_.RVersion = "4.3.1";
         cfg_->Server.HtmlInclude = "<script>\n</script>";
       },
       "can't encode field HTMLInclude"},
      {"rebuild asked for", [&] { runner_->startErr = cerrors::NewRebuildError(); },
       "a rebuild error was returned but this bundle is containerized, skipping rebuild"},
  };
  const AppSpec original = spec_;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    spec_ = original;
    cfg_->Kubernetes.Enabled = true;
    cfg_->Server.HtmlInclude = "";
    runner_->startErr.reset();
    r.arrange();
    auto proc = create();
    ASSERT_FALSE(proc.has_value());
    EXPECT_EQ(proc.error().Message(), r.want);
    EXPECT_FALSE(cerrors::IsRebuildError(proc.error()));
    scope_->Release();
  }
  bool logged = false;
  for (const auto& l : errors_->lines) {
    logged |= l.rfind("A rebuild error was returned but this bundle is containerized: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(, ContainerCreator,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::worker
