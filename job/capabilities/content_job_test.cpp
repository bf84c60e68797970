// A Python bundle assembled by a builder that follows the reference helper
// order and run through the native runner under the real sandbox and
// in-session helpers, as the run-as account.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "apps/apikey/provisioner.h"
#include "config/configuration.h"
#include "cruntime/environment.h"
#include "cruntime/environments.h"
#include "job/capabilities/assembly.h"
#include "job/capabilities/integration_env.h"
#include "job/capabilities/testing_support.h"
#include "job/jobutil/jobutil.h"
#include "job/runners/context.h"
#include "job/runners/native.h"
#include "job/sandbox/testing/install_root.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "store/apikeys.h"
#include "store/jobs.h"
#include "store/testing/identity_test_fixture.h"
#include "tensorflow/hold.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"
#include "versioning/version.h"
#include "worker/appspec/app_spec.h"

namespace halyard::job::capabilities {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class outputSink final : public jogger::ListeningLogger {
 public:
  struct shared {
    std::mutex m;
    std::vector<std::string> lines;
  };
  explicit outputSink(std::shared_ptr<shared> s) : s_(std::move(s)) {}
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields&) override {
    return std::make_shared<outputSink>(s_);
  }
  void Logv(zqlog::Level, std::string_view format, std::span<const Value> args) override {
    std::lock_guard lock(s_->m);
    s_->lines.push_back(VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }

 private:
  std::shared_ptr<shared> s_;
};

[[maybe_unused]] ::testing::Environment* const kInstallRoot =
    sandbox::testing::InstallRootFirst(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);

// Reports what the process sees as one JSON line, leaves its API key in the
// job directory for the test, then waits or exits as asked.
constexpr const char* kAppScript = R"PY(import json, os, sys, time
def listing(d):
    try:
        return sorted(os.listdir(d))
    except OSError as e:
        return ["<%s>" % e.strerror]
report = {"cwd": os.getcwd(), "files": listing("."), "env": dict(os.environ),
          "masked": {d: listing(d) for d in json.load(open("masked.json"))}}
key = os.environ.get("HALYARD_API_KEY", "")
with open(os.path.join(sys.argv[2], "key"), "w") as f:
    f.write(key)
print(json.dumps(report), flush=True)
if sys.argv[1] == "wait":
    time.sleep(60)
sys.exit(int(sys.argv[1]) if sys.argv[1] != "wait" else 0)
)PY";

class ContentJob : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    if (!sandbox::testing::CanSandbox()) GTEST_SKIP() << "needs root and the nobody account";
    IdentityTest::SetUp();
    installRoot_ = sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    fs::create_directories(installRoot_ + "/scripts");
    if (!fs::exists(installRoot_ + "/scripts/with-locale.sh")) {
      fs::copy_file(std::string(HALYARD_SOURCE_DIR) + "/share/scripts/with-locale.sh",
                    installRoot_ + "/scripts/with-locale.sh");
      ::chmod((installRoot_ + "/scripts/with-locale.sh").c_str(), 0755);
    }
    root_ = fs::path(installRoot_) / ("content-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    cfg_ = testing::NewSandboxedConfiguration(root_, installRoot_);
    std::ofstream(cfg_->SQLite.Dir + "/halyard.db") << "x";
    cfg_->Server.RemoveHalyardEnvVars = true;
    cfg_->Applications.ProhibitedEnvironment = {"HOME", "PROHIBITED_TOKEN"};
    previous_ = config::Config();
    config::SetConfig(cfg_);
    ::setenv("HALYARD_SERVER_ONLY_SECRET", "must-not-leak", 1);

    owner_ = MakeUser("owner", "owner", "publisher");
    app_ = MakeApp(owner_.PrincipalId, "py-app");
    bundleDir_ = cfg_->Applications.appsDir + "/" + std::to_string(app_.Id) + "/3";
    fs::create_directories(bundleDir_);
    pyVersion_ = sandbox::testing::SystemPythonVersion();
    ASSERT_FALSE(pyVersion_.empty());
    nlohmann::json manifest = {{"metadata", {{"appmode", "python-dash"}, {"entrypoint", "app.py"}}},
                               {"python", {{"version", pyVersion_}}}};
    std::ofstream(bundleDir_ + "/manifest.json") << manifest.dump();
    std::ofstream(bundleDir_ + "/app.py") << kAppScript;
    nlohmann::json masked = {cfg_->Server.DataDir, cfg_->SQLite.Dir, cfg_->Server.workspacesDir};
    for (const std::string& d : jobutil::FindConfigDirectories()) masked.push_back(d);
    std::ofstream(bundleDir_ + "/masked.json") << masked.dump();
    for (const std::string& d : {cfg_->Applications.appsDir, cfg_->Applications.appsDir + "/" + std::to_string(app_.Id),
                                 bundleDir_}) {
      ::chmod(d.c_str(), 0755);
    }
    for (const char* f : {"manifest.json", "app.py", "masked.json"}) {
      ::chmod((bundleDir_ + "/" + std::string(f)).c_str(), 0644);
    }

    spec_.Id = app_.Id;
    spec_.AppGUID = app_.Guid.String();
    spec_.BundleId = store::storetypes::BundleId(3);
    spec_.Mode = worker::apptypes::AppMode::PythonDash;
    spec_.AppDir = bundleDir_;
    spec_.ShortName = "py-app";
    spec_.PyVersion = pyVersion_;
    spec_.PyEnvironmentManagement = {true, true};
    spec_.ContentRunAs = spec_.EffectiveRunAs = "nobody";
    auto sealed = [&](const char* v) { return *cfg_->Crypter()->Encrypt(v); };
    spec_.EnvironmentJson = nlohmann::json{{"HOME", sealed("/nowhere")},
                                           {"PROHIBITED_TOKEN", sealed("secret-value")},
                                           {"CONTENT_SETTING", sealed("from-content")}}
                                .dump();

    environments_ = testing::LocalPythonEnvironments(pyVersion_);
    provisioner_ = apps::apikey::NewProvisioner(store_);
    runnerConfig_ = runners::NewNativeRunnerConfig(cfg_->Server.DataDir);
    hostPorters_ = hostport::NewLocalHostPorterFactory(true);
    owners_.SharedGroup = {"nogroup", 65534};
    owners_.ProcessUser = owners_.RuntimeUser = owners_.BuildUser = {"nobody", 65534};
    owners_.ProcessGroup = owners_.RuntimeGroup = owners_.BuildGroup = {"nogroup", 65534};
  }
  void TearDown() override {
    ::unsetenv("HALYARD_SERVER_ONLY_SECRET");
    if (cfg_ != nullptr) {
      config::SetConfig(previous_);
      fs::remove_all(root_);
    }
    IdentityTest::TearDown();
  }

  struct pythonContext : BaseCommandContext {
    PythonHelper Python;
    EnvironmentManagerPythonHelper EnvManagerPy;
    ContentWorkingDirHelper Working;
    JobDirHelper Job;
    AppDataDirHelper AppData;
    ProxyHelper Proxy;
    ServerHelper Server;
    StandardInputJSONHelper Stdin;
    TLSCertHelper TLSCert;
  };

  // The builder of a Python application, in the reference order.
  Result<launcher::Job> build(pythonContext& c, testing::LinesLogger& log, util::CloseScope& scope,
                              const std::string& exitAs) {
    const bool k8s = hostPorters_->Kubernetes();
    c.Directories.Setup(*cfg_, runnerConfig_);
    const Directories& dirs = c.Directories.Directories();
    if (auto st = BundleDirExists(log, spec_.AppDir); !st) return Unexpected(st.error());
    if (auto st = c.Cluster.Setup(log, *environments_, runnerConfig_->Cluster(), spec_.ClusterName,
                                  spec_.EnvironmentGuid);
        !st) {
      return Unexpected(st.error());
    }
    if (auto st = c.Manifest.Setup(spec_.AppDir); !st) return Unexpected(st.error());
    if (auto st = c.Python.Setup(log, *c.Cluster.Environment(), *c.Manifest.Manifest(), spec_.PyVersion, dirs,
                                 spec_.PyEnvironmentManagement, runnerConfig_);
        !st) {
      return Unexpected(st.error());
    }
    c.Working.Setup(spec_, k8s, dirs, runnerConfig_);
    if (auto st = c.Temp.Setup(k8s, owners_, scope, runnerConfig_); !st) return Unexpected(st.error());
    if (auto st = c.Home.Setup(k8s, owners_, c.Temp, runnerConfig_); !st) return Unexpected(st.error());
    c.Runtime.Setup(cfg_->Launcher.HalyardDir, cfg_->Launcher.HalyardExtDir, cfg_->Launcher.HalyardDir,
                    cfg_->Launcher.RuntimeProvidesHalyard);
    c.Masking.Setup(k8s);
    if (auto st = c.Job.Setup(spec_.Id, owners_, dirs, runnerConfig_); !st) return Unexpected(st.error());
    if (auto st = c.JobSecret.Setup(store_, spec_.Id, c.Job.Key(), scope); !st) return Unexpected(st.error());
    if (auto st = c.AppData.Setup(*cfg_, spec_.AppGUID, owners_, dirs, runnerConfig_); !st) {
      return Unexpected(st.error());
    }
    auto finder = util::NewDefaultFinder();
    for (Status st : {c.Session.Setup(*hostPorters_, finder), c.Proxy.Setup(*hostPorters_, finder),
                      c.Server.Setup(*hostPorters_, cfg_->Applications.ContentSessionTLS, finder)}) {
      if (!st) return Unexpected(st.error());
    }
    if (auto st = c.BaseEnvironment.Setup(k8s); !st) return Unexpected(st.error());
    if (auto st = c.Programmer.Setup(*provisioner_, nullptr, scope, spec_.Id, spec_.AppGUID, c.Job.Key()); !st) {
      return Unexpected(st.error());
    }
    if (cfg_->EarlyAccess.PersistentDataDirectories && !c.AppData.ContainerDir().empty()) {
      c.Programmer.Append("HALYARD_CONTENT_DATA_DIR", c.AppData.ContainerDir());
    }
    c.Programmer.SetSessionTokenFile(*cfg_, c.Job.ContainerDir());
    if (auto st = c.EnvManagerPy.Setup(spec_.PyEnvironmentManagement); !st) return Unexpected(st.error());
    c.Stdin.encoded = "{}";
    IntegrationEnvHelper integration;
    if (auto st = integration.Setup(*cfg_, *store_, spec_.AppGUID, *cfg_->Crypter()); !st) {
      return Unexpected(st.error());
    }
    EnvironmentValues initial =
        InitialEnvironment(c.BaseEnvironment, c.Programmer, {}, integration.Values(), &c.TLSCert);

    session::NoopProxyConfigurator proxy;
    auto encrypter = session::NewEncrypter(std::string(32, 'k'));
    if (!encrypter) return Unexpected(encrypter.error());
    CommandSetupInput in;
    in.logger = &log;
    in.breadcrumbs = worker::appspec::NewBreadcrumbsFromAppSpec(spec_, c.Job.Key());
    in.sessionHostPorter = &c.Session;
    in.sessionWritesPIDs = c.Session.WritesPIDs();
    in.proxy = &proxy;
    in.encrypter = encrypter->get();
    in.jobMountedDir = c.Job.ContainerDir();
    in.runtimeTargetDir = c.Runtime.RuntimeDir();
    in.environmentJSON = spec_.EnvironmentJson;
    in.prohibitedEnvironment = cfg_->Applications.ProhibitedEnvironment;
    in.initialEnvironment = initial;
    in.supervisor = c.Cluster.Environment()->Supervisor();
    in.commandStdin = c.Stdin.encoded;
    in.command = {c.Python.Installation()->Executable(), c.Python.EntryPoint(), exitAs, c.Job.ContainerDir()};
    if (auto st = c.Command.Setup(in); !st) return Unexpected(st.error());

    c.Constraints = ConstraintsFromSchedOpts(spec_.SchedOpts, k8s);
    c.Annotations.annotations = JobAnnotations(runnerConfig_->InteractiveContentAnnotations(), cfg_->Server.Address);
    if (auto st = c.Labels.Setup(spec_, &owner_, cfg_->Server.NodeName, c.Job.Key(), "run_app", std::nullopt,
                                 c.Python.Version(), std::nullopt, std::nullopt, nullptr);
        !st) {
      return Unexpected(st.error());
    }
    auto volumes = c.Volumes.Mounts();
    if (!volumes) return Unexpected(volumes.error());

    JobAssembly a;
    a.name = std::string(jobnames::PythonApplication);
    a.cluster = c.Cluster.Environment()->Cluster();
    a.image = c.Cluster.Environment()->Name();
    a.user = owners_.ProcessUser.Name;
    a.workingDirectory = c.Working.ContainerDir();
    a.command = &c.Command;
    a.limits = c.Constraints.ResourceLimits();
    a.dirMounts = {{&c.Working, false}, {&c.Job, false}, {&c.Python.Cache, true}, {&c.Temp, false},
                   {&c.Home, false},    {&c.AppData, false}};
    a.runtimeMounts = c.Runtime.Mounts();
    a.maskingMounts = c.Masking.Mounts();
    a.volumeMounts = *volumes;
    a.exposedPorts = c.Server.ExposedPorts();
    a.exposedPorts.insert(a.exposedPorts.end(), c.Session.ExposedPorts().begin(), c.Session.ExposedPorts().end());
    a.homeDir = c.Home.ContainerDir();
    a.tempDir = c.Temp.ContainerDir();
    a.labels = c.Labels.Labels();
    a.annotations = c.Annotations.annotations;
    return AssembleJob(a, launcher::NewMountsBuilder(MountParams(*cfg_), nullptr));
  }

  struct outcome {
    nlohmann::json report;
    int exitCode = -1;
    int64_t jobId = 0;
    std::string key;
    std::string jobKey;
    bool keyAcceptedWhileRunning = false;
    launcher::Job job;
    std::vector<std::string> logLines;
  };

  outcome runOnce(const std::string& exitAs, bool kill) {
    outcome o;
    testing::LinesLogger log;
    auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
    pythonContext c;
    auto job = build(c, log, *scope, exitAs);
    EXPECT_TRUE(job.has_value()) << (job ? "" : job.error().Message());
    if (!job) return o;
    o.jobKey = c.Job.Key().String();
    o.job = *job;

    auto out = std::make_shared<outputSink::shared>();
    auto logger = jogger::NewLogger();
    auto other = std::make_shared<outputSink::shared>();
    logger->AddListener({jogger::NewListener(std::make_shared<outputSink>(out), {"stdout"}),
                         jogger::NewListener(std::make_shared<outputSink>(other), {"stderr", "system"})});
    runners::JobIdentity id;
    id.AppId = spec_.Id;
    id.AppGuid = spec_.AppGUID;
    id.BundleId = spec_.BundleId;
    id.SharedGroup = owners_.SharedGroup.Name;
    id.JobKey = c.Job.Key();
    id.Tag = jobtag::Tag("run_app");
    auto runner = runners::NewNativeRunner(store_, nullptr, nullptr, nullptr);
    auto proc = runner->Start(logger, id, *job, {});
    EXPECT_TRUE(proc.has_value()) << (proc ? "" : proc.error().Message());
    if (!proc) return o;
    if (kill) {
      const std::string keyFile = c.Job.LocalDir() + "/key";
      for (int i = 0; i < 200 && !(fs::exists(keyFile) && fs::file_size(keyFile) > 0); i++) {
        std::this_thread::sleep_for(50ms);
      }
      std::ifstream in(keyFile);
      std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      o.keyAcceptedWhileRunning = !key.empty() && store::GetKeyByKey(*store_, key).has_value();
      EXPECT_TRUE((*proc)->Kill());
    }
    EXPECT_TRUE((*proc)->WaitDone(60s));
    o.exitCode = (*proc)->ExitCode();
    o.jobId = (*proc)->JobId;
    {
      std::ifstream in(c.Job.LocalDir() + "/key");
      o.key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    {
      std::lock_guard lock(other->m);
      o.logLines = other->lines;
      for (const std::string& line : log.Lines()) o.logLines.push_back(line);
    }
    if (o.exitCode != (exitAs == "wait" ? 137 : std::stoi(exitAs))) {
      std::lock_guard lock(other->m);
      for (const std::string& line : other->lines) ADD_FAILURE() << "job log: " << line;
      for (const std::string& line : log.Lines()) ADD_FAILURE() << "helper log: " << line;
    }
    // The helper stamps each output line and long lines arrive in pieces.
    std::lock_guard lock(out->m);
    std::string text;
    static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+ )");
    for (const std::string& line : out->lines) text += std::regex_replace(line, stamp, "");
    if (auto b = text.find('{'), e = text.rfind('}'); b != std::string::npos && e != std::string::npos && e > b) {
      auto j = nlohmann::json::parse(text.substr(b, e - b + 1), nullptr, false);
      if (!j.is_discarded() && j.is_object() && j.contains("cwd")) o.report = j;
    }
    if (!o.report.is_object()) {
      for (const std::string& line : out->lines) ADD_FAILURE() << "stdout: " << line.substr(0, 300);
    }
    scope->Release();
    return o;
  }

  std::string installRoot_;
  fs::path root_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::UserRecord owner_;
  store::AppRecord app_;
  std::string bundleDir_, pyVersion_;
  worker::appspec::AppSpec spec_;
  std::shared_ptr<cruntime::Environments> environments_;
  std::shared_ptr<apps::apikey::Provisioner> provisioner_;
  std::shared_ptr<runners::Config> runnerConfig_;
  std::shared_ptr<hostport::HostPorterFactory> hostPorters_;
  mounts::Owners owners_;
  static inline int counter_ = 0;
};

TEST_P(ContentJob, PythonBundleSeesItsOwnDirectoriesAndVariables) {
  outcome o = runOnce("0", false);
  ASSERT_EQ(o.exitCode, 0);
  ASSERT_TRUE(o.report.is_object()) << "no report on stdout";
  EXPECT_EQ(o.report["cwd"], cfg_->Mount.appDir);
  EXPECT_EQ(o.report["files"], (nlohmann::json{"app.py", "manifest.json", "masked.json"}));
  for (auto& [dir, entries] : o.report["masked"].items()) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(entries, nlohmann::json::array());
  }
  const auto& env = o.report["env"];
  EXPECT_EQ(env["USER"], "nobody");
  EXPECT_EQ(env["LOGNAME"], "nobody");
  EXPECT_EQ(env["TMPDIR"], cfg_->Mount.tempDir);
  // nobody has no home: the temporary directory serves.
  EXPECT_EQ(env["HOME"], cfg_->Mount.tempDir);
  EXPECT_EQ(env["HALYARD_CONTENT_GUID"], spec_.AppGUID);
  EXPECT_EQ(env["HALYARD_CONTENT_JOB_KEY"], o.jobKey);
  EXPECT_EQ(env["HALYARD_API_KEY"].get<std::string>().size(), 32u);
  EXPECT_EQ(env["CONTENT_SETTING"], "from-content");
  EXPECT_FALSE(env.contains("PROHIBITED_TOKEN"));
  EXPECT_FALSE(env.contains("HALYARD_SERVER_ONLY_SECRET"));
  EXPECT_EQ(env["LANG"], "C.UTF-8");

  // Secrets travel only sealed: the job's own environment is the five user
  // variables, and neither its command line nor its log holds the key.
  std::vector<std::string> plain;
  for (const auto& v : *o.job.Environment.values) plain.push_back(v.Name);
  EXPECT_EQ(plain, (std::vector<std::string>{"USER", "USERNAME", "LOGNAME", "HOME", "TMPDIR"}));
  ASSERT_EQ(o.key.size(), 32u);
  EXPECT_EQ(o.job.Exe, installRoot_ + "/scripts/with-locale.sh");
  for (const std::string& a : *o.job.Args) EXPECT_EQ(a.find(o.key), std::string::npos) << a;
  for (const std::string& l : o.logLines) EXPECT_EQ(l.find(o.key), std::string::npos) << l;
  EXPECT_EQ(o.job.Stdin.find(o.key), std::string::npos);
  // The bundle, the job directory and one temporary directory that is also home.
  std::vector<std::string> targets;
  for (const auto& m : *o.job.Mounts) targets.push_back(m.MountPath);
  ASSERT_GE(targets.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 4),
            (std::vector<std::string>{cfg_->Mount.appDir, cfg_->Mount.jobDir, cfg_->Mount.pyEnvironmentCacheDir,
                                      cfg_->Mount.tempDir}));
  EXPECT_EQ(std::count(targets.begin(), targets.end(), cfg_->Mount.tempDir), 1);
  EXPECT_EQ(o.job.JobInfo.Annotations->at(std::string(launcher::kLabelPrefix) + "server-address"),
            cfg_->Server.Address);
  EXPECT_EQ(o.job.JobInfo.Labels->at(std::string(launcher::kLabelPrefix) + "job-key"), o.jobKey);

  auto row = store::GetJob(*store_, o.jobId);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->ExitCode.Int64, 0);
  // The scope has closed: the secret row and the key are gone.
  EXPECT_FALSE(store::GetJobSecret(*store_, spec_.Id, store::storetypes::JobKey(o.jobKey)).has_value());
  EXPECT_FALSE(store::GetKeyByKey(*store_, o.key).has_value());
}

TEST_P(ContentJob, ExitStatusesAndKillAreRecorded) {
  outcome failed = runOnce("3", false);
  EXPECT_EQ(failed.exitCode, 3);
  auto row = store::GetJob(*store_, failed.jobId);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ExitCode.Int64, 3);

  outcome killed = runOnce("wait", true);
  EXPECT_TRUE(killed.keyAcceptedWhileRunning);
  EXPECT_EQ(killed.exitCode, 137);
  auto killedRow = store::GetJob(*store_, killed.jobId);
  ASSERT_TRUE(killedRow);
  EXPECT_EQ(killedRow->ExitCode.Int64, 137);
  EXPECT_FALSE(store::GetKeyByKey(*store_, killed.key).has_value());
  EXPECT_FALSE(store::GetJobSecret(*store_, spec_.Id, store::storetypes::JobKey(killed.jobKey)).has_value());
}

TEST_P(ContentJob, HostileInputStopsTheBuilder) {
  testing::LinesLogger log;
  auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
  {
    pythonContext c;
    std::ofstream(bundleDir_ + "/manifest.json")
        << nlohmann::json{{"metadata", {{"appmode", "python-dash"}}}, {"python", {{"version", pyVersion_}}}}.dump();
    auto job = build(c, log, *scope, "0");
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().Message(), "The content manifest does not name an entry point");
  }
  {
    pythonContext c;
    spec_.AppDir = bundleDir_ + "-gone";
    auto job = build(c, log, *scope, "0");
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().Message(), "Target content directory does not exist");
  }
  scope->Release();
}

INSTANTIATE_TEST_SUITE_P(, ContentJob,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::job::capabilities
