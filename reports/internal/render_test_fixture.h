// For the report package's tests only: renders run for real under the
// sandbox and in-session helpers, with the render scripts of share/, a
// content item with a bundle directory, a "Local" environment holding
// /usr/bin/R and /usr/bin/python3, and an action that moves a successful
// output aside as publishing does.
#pragma once


#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "apps/apikey/provisioner.h"
#include "cerrors/cerrors.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "cruntime/environment.h"
#include "cruntime/environments.h"
#include "job/capabilities/testing_support.h"
#include "job/runners/errors.h"
#include "job/runners/native.h"
#include "job/sandbox/testing/install_root.h"
#include "job/session/payload.h"
#include "job/session/token_refresher.h"
#include "python/hold.h"
#include "r/hold.h"
#include "reports/document_runner.h"
#include "reports/output.h"
#include "reports/overrides.h"
#include "scrivel/hold.h"
#include "store/testing/identity_test_fixture.h"
#include "tensorflow/hold.h"
#include "util/crypt/session_tls.h"
#include "util/file_info.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"
#include "versioning/version.h"
#include "worker/jobprocess/testing_support.h"

namespace halyard::reports::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test of this binary sees the one installation root.
[[maybe_unused]] inline ::testing::Environment* const installRootFirst =
    job::sandbox::testing::InstallRootFirst(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);

// Asks the installed R for its version and returns the first line it prints. cat adds no newline,
// so the text needs no trimming before ParseVersion reads it. The result is empty when the pipe
// cannot be opened or Rscript prints nothing, and SetUp turns that into a failed assertion.
inline std::string systemRVersion() {
  FILE* p = ::popen("/usr/bin/Rscript -e 'cat(as.character(getRversion()))' 2>/dev/null", "r");
  if (p == nullptr) return "";
  char buf[64] = {};
  // fgets stores at most 63 characters and the terminator; it returns null when there was no
  // output.
  std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ::pclose(p);
  return out;
}

// What the action saw of one finished render; a success moves the output
// aside, as publishing does, so the scope's closers cannot take it.
class recordingAction final : public postRenderAction {
 public:
  // The directory must exist and lie on the same file system as the render output, because rename
  // neither creates parents nor copies across file systems.
  explicit recordingAction(std::string keep) : keep_(std::move(keep)) {}
  Status continueError(const Context&, const store::storetypes::JobKey&, const Error& err,
                       const std::optional<logparser::LoggedError>& logged) override {
    // One lock covers both pushes, so exitCodes and loggedCodes stay equally long and one index
    // means the same failure in both.
    std::lock_guard lock(mu);
    const auto* detail = errors::As<job::runners::ProcessResultError>(err);
    // -1 marks an error that carries no process result, and an empty code below marks a failure
    // without a logged error.
    exitCodes.push_back(detail != nullptr ? detail->ExitCode() : -1);
    loggedCodes.push_back(logged ? logged->Code : "");
    // The error goes back unchanged: the action only observes the failure.
    return Unexpected(err);
  }
  Status continueSuccess(const Context&, const store::storetypes::JobKey&, const std::string& outputDir, TimePoint,
                         Duration) override {
    std::lock_guard lock(mu);
    // The target is numbered by the outputs kept so far: the first goes to <keep>/0, the second to
    // <keep>/1. The size is read and the entry added under one lock, so two renders cannot get the
    // same number.
    const std::string kept = Sprintf("%s/%d", keep_, published.size());
    // This overload throws on failure, so the two vectors below record only outputs that were
    // really moved.
    fs::rename(outputDir, kept);
    outputDirs.push_back(outputDir);
    published.push_back(kept);
    return Ok();
  }
  // Guards the four vectors below. They are public for the tests to read, and a reader needs the
  // lock while a render may still be running.
  std::mutex mu;
  std::vector<int> exitCodes;
  std::vector<std::string> loggedCodes;
  // Where each successful output was before the move; published holds its new place at the same
  // index.
  std::vector<std::string> outputDirs;
  std::vector<std::string> published;

 private:
  std::string keep_;
};

// Keeps every line of the job log, shown when a case fails.
class keptLines final : public job::jogger::ListeningLogger, public std::enable_shared_from_this<keptLines> {
 public:
  // Drops the fields and returns this same object, so lines logged through the derived logger land
  // in the same text. shared_from_this needs an object owned by a shared_ptr, as lines_ is.
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields&) override { return shared_from_this(); }
  void Logv(zqlog::Level, std::string_view format, std::span<const Value> args) override {
    std::lock_guard lock(mu_);
    text_ += VSprintf(format, args) + "\n";
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    // Takes no lock here, because Logv takes mu_ and a std::mutex must not be locked twice by one
    // thread.
    Logv(level, format, args);
  }
  std::string text() {
    std::lock_guard lock(mu_);
    // The copy is made under the lock, so the caller can use it while other lines are still being
    // added.
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A backend whose two start methods fail with the same error and never hand out a process. Given
// to runner(), it shows how a render behaves when its process cannot be started.
class failingStart final : public job::runners::AsynchronousProcessRunner {
 public:
  Result<std::shared_ptr<job::runners::Process>> Start(std::shared_ptr<job::jogger::Logger>,
                                                       const job::runners::JobIdentity&, const launcher::Job&,
                                                       const std::vector<jobopt::Option>&) override {
    return Unexpected(errors::New("no launcher"));
  }
  Result<std::shared_ptr<job::runners::Process>> StartWithContext(const Context&, std::shared_ptr<job::jogger::Logger>,
                                                                  const job::runners::JobIdentity&,
                                                                  const launcher::Job&,
                                                                  const std::vector<jobopt::Option>&) override {
    return Unexpected(errors::New("no launcher"));
  }
};

// Public: the cases of a table prepare the fixture themselves.
class RenderJobTest : public store::testing::IdentityTest {
 public:
  // Prepares the installation, the configuration, the store records and the spec, in that order.
  // The later parts need the earlier ones: cfg_ is built from installRoot_, the bundle path from
  // cfg_ and the id of app_, and the spec from all of them. A skip or a failed assertion returns
  // at once and leaves the rest unset.
  void SetUp() override {
    // GoogleTest calls TearDown after a skip too, which is why TearDown checks cfg_ before it
    // undoes anything.
    if (!job::sandbox::testing::CanSandbox()) GTEST_SKIP() << "needs root and the nobody account";
    IdentityTest::SetUp();
    rVersion_ = systemRVersion();
    pyVersion_ = job::sandbox::testing::SystemPythonVersion();
    ASSERT_FALSE(rVersion_.empty()) << "R is required";
    if (!fs::exists("/usr/bin/pandoc")) GTEST_SKIP() << "pandoc is required";
    installRoot_ = job::sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    // The render scripts as an installation lays them out.
    for (const char* script : {"R/build_report.R", "R/build_site.R", "R/prosedown.R", "python/build_report.py",
                               "python/run_app.py", "python/venvcache.py", "scripts/with-locale.sh",
                               "scripts/linux-release"}) {
      // Each script keeps its relative path, so R/build_site.R ends up as R/build_site.R below the
      // installation root. That root is shared by the tests of this binary, so from the second
      // test on the files already exist and must be overwritten.
      fs::create_directories(fs::path(installRoot_) / fs::path(script).parent_path());
      fs::copy_file(fs::path(HALYARD_SOURCE_DIR) / "share" / script, fs::path(installRoot_) / script,
                    fs::copy_options::overwrite_existing);
    }
    // The publishing-system driver and our command line beside the helpers.
    fs::copy_file(HALYARD_SCRIVEL_DRIVER, fs::path(installRoot_) / "ext/halyard-scrivel",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(HALYARD_SCRIVEL_COMMAND, scrivelCommand(), fs::copy_options::overwrite_existing);
    // The process id separates test programs that run at the same time and the counter separates
    // the tests of one process: process 4321 uses render-4321-0, then render-4321-1.
    root_ = fs::path(installRoot_) / ("render-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    cfg_ = job::capabilities::testing::NewSandboxedConfiguration(root_, installRoot_);
    cfg_->R.Enabled = true;
    // Read before SetConfig replaces it, so that TearDown can put the process-wide configuration
    // back.
    previous_ = config::Config();
    config::SetConfig(cfg_);
    fs::create_directories(cfg_->Applications.outputDir);
    // The render output's mount point, which the sandboxed configuration
    // leaves to its users.
    fs::create_directories(cfg_->Mount.outputDir);
    overrides_ = (root_ / "overrides").string();
    fs::create_directories(overrides_);
    // Process-wide like the configuration, so TearDown has to replace it before the directory goes
    // away.
    SetVariantOverridesManager(OverridesManager(overrides_, nullptr));
    keep_ = (root_ / "published").string();
    // Created up front because recordingAction renames into it.
    fs::create_directories(keep_);
    action_ = std::make_shared<recordingAction>(keep_);

    auto owner = MakeUser("owner", "owner", "publisher");
    app_ = MakeApp(owner.PrincipalId, "report");
    // The last part of the path is the bundle id and must agree with the BundleId of 4 set in the
    // spec below.
    bundleDir_ = cfg_->Applications.appsDir + "/" + std::to_string(app_.Id) + "/4";
    fs::create_directories(bundleDir_);
    spec_.Id = app_.Id;
    spec_.AppGUID = app_.Guid.String();
    spec_.BundleId = store::storetypes::BundleId(4);
    spec_.VariantId = store::storetypes::VariantId(12);
    spec_.Mode = worker::apptypes::AppMode::XdmStatic;
    spec_.AppDir = bundleDir_;
    // The spec starts as an R document with no Python version. runner() reads spec_ on each call,
    // so a test that needs something else changes it before that call.
    spec_.RVersion = rVersion_;
    spec_.PyVersion = "";
    spec_.REnvironmentManagement = {false, true};
    spec_.PyEnvironmentManagement = {false, true};
    spec_.ContentRunAs = spec_.EffectiveRunAs = "nobody";
    environments_ = environmentsWith(rVersion_, pyVersion_);
  }
  void TearDown() override {
    // Null when SetUp stopped before it made a configuration; then there is nothing of this class
    // to undo. Otherwise the global overrides manager and configuration are replaced first, so
    // neither still points into root_ when it is deleted.
    if (cfg_ != nullptr) {
      SetVariantOverridesManager(OverridesManager("", nullptr));
      config::SetConfig(previous_);
      fs::remove_all(root_);
    }
    IdentityTest::TearDown();
  }

  // Meaningful only after SetUp has set installRoot_ and copied the command there.
  std::string scrivelCommand() const { return installRoot_ + "/ext/scrivel"; }

  // /usr/bin/R and /usr/bin/python3, each under the version given, and our
  // publishing-system command when one is given.
  static std::shared_ptr<cruntime::Environments> environmentsWith(const std::string& r, const std::string& py,
                                                                  const std::string& scrivelPath = "") {
    auto rs = *r::NewHoldR("exact");
    rs->Add({versioning::NewInstallation("/usr/bin/R", *versioning::ParseVersion(r))});
    auto pys = *python::NewHoldPy("exact");
    // Without a version the hold stays empty, so the environment offers no Python.
    if (!py.empty()) pys->Add({versioning::NewInstallation("/usr/bin/python3", *versioning::ParseVersion(py))});
    std::shared_ptr<scrivel::HoldScrivel> scrivels = scrivel::DisabledHoldScrivel();
    if (!scrivelPath.empty()) {
      scrivels = *scrivel::NewHoldScrivel("exact");
      // The version is stated here and not asked of the command, so a test that selects this
      // installation must name 1.4.557.
      scrivels->Add({versioning::NewInstallation(scrivelPath, *versioning::ParseVersion("1.4.557"))});
    }
    auto local = cruntime::NewEnvironment("Local", "Local", "Local", "", rs, pys, scrivels,
                                          tensorflow::DisabledHoldTensorFlow(), "", {},
                                          cruntime::EnvMatchingType{"exact"});
    return cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({local}));
  }

  // Writes the manifest first and then the files, whose names are relative to the bundle
  // directory; missing parent directories are created. Files of an earlier call stay unless they
  // are named again, and an entry called "manifest.json" would replace the manifest.
  void writeBundle(const nlohmann::json& manifest, const std::map<std::string, std::string>& files) {
    std::ofstream(bundleDir_ + "/manifest.json") << manifest.dump();
    for (const auto& [name, text] : files) {
      fs::create_directories(fs::path(bundleDir_ + "/" + name).parent_path());
      // The temporary stream is closed at the end of the statement, so the text is written out
      // before a render can look for it.
      std::ofstream(bundleDir_ + "/" + name) << text;
    }
  }
  void writeDocument(const std::string& body) {
    // The platform is the version of the installed R, the same one that environments_ offers.
    writeBundle({{"metadata", {{"appmode", "xdm-static"}}}, {"platform", rVersion_}}, {{"index.Xdm", body}});
  }


  // Builds a runner from the fixture's present state, so changes to spec_, environments_ or
  // makeRunner_ must come before the call. A given backend takes the place of the native process
  // runner, and kubernetes only swaps the host porter factory.
  std::shared_ptr<ReportRunner> runner(bool notebook,
                                       std::shared_ptr<job::runners::AsynchronousProcessRunner> backend = nullptr,
                                       bool kubernetes = false) {
    auto rc = worker::testing::NewRunnerContext(nullptr, cfg_->Server.DataDir);
    if (kubernetes) rc->HostPorterFactoryValue = std::make_shared<worker::testing::ClusterHostPorters>();
    documentRunnerDeps d;
    d.environments = environments_;
    d.store = store_;
    d.ownersService = std::make_shared<worker::testing::FixedOwners>();
    d.keyProvisioner = apps::apikey::NewProvisioner(store_);
    d.encrypter = *job::session::NewEncrypter(cfg_->SessionPayloadKey());
    d.contentSessionTokenCreator = job::session::NewHostTokenCreator(cfg_->Server.Address);
    // The native runner is constructed only when no backend was passed.
    d.processRunner = NewDefaultProcessRunner(
        store_, nullptr, backend ? backend : job::runners::NewNativeRunner(store_, nullptr, nullptr, nullptr));
    d.runnerCtx = rc;
    d.sessionTLSProvider = util::crypt::NewNoOpSessionTLSProvider();
    d.logger = log_;
    // Activate and Email are not set here and keep their default of false.
    d.control.Source.Name = "Quarterly";
    d.control.Reason = "requested";
    d.action = action_;
    d.appSpec = spec_;
    // Takes precedence over notebook, which then has no effect.
    if (makeRunner_) return makeRunner_(std::move(d));
    return notebook ? newJupyterRunner(std::move(d)) : newProsedownRunner(std::move(d));
  }

  // Runs one render to its end.
  Result<std::shared_ptr<ReportJob>> render(bool notebook = false) {
    // A render that cannot be started returns its error at once, without waiting.
    auto job = runner(notebook)->Run(Context::Background(), {}, {});
    if (job) {
      // A render that takes longer than 60 seconds fails the test here instead of hanging it. The
      // job's Error may be read only once the close has been seen.
      EXPECT_EQ((*job)->CloseChannel->ReceiveFor(Duration(60s)).status, util::RecvStatus::kClosed);
    }
    return job;
  }

  // The private directories left in the variant's output directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    const std::string dir = GetVariantOutputDir(spec_.Id, spec_.VariantId.Int64());
    // directory_iterator throws on a missing directory, and here a missing one simply means that
    // nothing is left over.
    if (!fs::exists(dir)) return out;
    // The order of the entries is unspecified, so a test that expects several names should not
    // rely on it.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  // Set: runner() makes this runner instead of a document runner.
  std::function<std::shared_ptr<ReportRunner>(documentRunnerDeps)> makeRunner_;
  std::string installRoot_, rVersion_, pyVersion_, overrides_, keep_, bundleDir_;
  fs::path root_;
  std::shared_ptr<config::Configuration> cfg_;
  // Keeps the replaced configuration alive until TearDown restores it.
  std::shared_ptr<const config::Configuration> previous_;
  store::AppRecord app_;
  worker::AppSpec spec_;
  std::shared_ptr<cruntime::Environments> environments_;
  std::shared_ptr<keptLines> lines_ = std::make_shared<keptLines>();
  // Must stay declared after lines_: members are initialized in order of declaration, and this
  // initializer hands lines_ to the listener.
  std::shared_ptr<job::jogger::Logger> log_ = [this] {
    auto l = job::jogger::NewLogger();
    l->AddListener(job::jogger::NewListener(lines_, {"system", "stdout", "stderr"}));
    return l;
  }();
  std::shared_ptr<recordingAction> action_;
  // Shared by all tests of the process, since each test gets a fresh fixture object and a plain
  // member would start at 0 again.
  static inline int counter_ = 0;
};


}  // namespace halyard::reports::testing
