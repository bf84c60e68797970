/*
 * Drives the parameter extraction from end to end: real sandboxed jobs of a notebook content,
 * started through the manager, the composite and the notebook extractor that the fixture wires
 * together. Each test writes a manifest and a notebook into the bundle, runs the extraction and
 * then looks at the returned status, the controls file, the job rows or the collected log. The
 * tests share the process-wide configuration and the script below the install root, so whoever
 * replaces either has to put it back. Without root and the nobody account they are skipped.
 */
#include "parameters/extractor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/runas/permissions.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "job/capabilities/testing_support.h"
#include "job/manager.h"
#include "job/pyproc/pyproc.h"
#include "job/runners/errors.h"
#include "job/sandbox/testing/install_root.h"
#include "parameters/errors.h"
#include "parameters/reader.h"
#include "store/job_record.h"
#include "store/testing/job_test_fixture.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"
#include "worker/appspec/factory.h"
#include "worker/jobprocess/testing_support.h"
#include "zqlog/capturing_logger.h"

namespace halyard::parameters {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Nothing reads this variable. It exists for its initializer, which runs during static
// initialization, ahead of the tests.
[[maybe_unused]] ::testing::Environment* const installRootFirst =
    job::sandbox::testing::InstallRootFirst(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);

// Relative on purpose: the same path is appended to the source tree's share directory and to the
// install root.
constexpr const char* kScript = "python/extract_jupyter_controls.py";

// Every line a job log was given, in order.
class keptLines {
 public:
  // Listeners made by one object write to the same capture, so text() shows the lines of all the
  // named sources together.
  std::shared_ptr<job::jogger::Listener> Listener(std::vector<std::string> sources) {
    return job::jogger::NewListener(job::jogger::NewWrappedLogger(captured_), std::move(sources));
  }
  // Each message ends in a newline, which lets a test pin the end of a line: a search for
  // "Duration: 90\n" does not match "Duration: 900".
  std::string text() const {
    std::string out;
    for (const std::string& m : captured_->Messages()) out += m + "\n";
    return out;
  }

 private:
  std::shared_ptr<zqlog::CapturingLogger> captured_ = zqlog::NewCapturingLogger({zqlog::LogLevel("DEBUG"), false});
};

// Three cells, of which only the middle one is tagged "parameters". The last one is code too, but
// untagged, so its use of region must not add a control.
nlohmann::json notebook(const std::vector<std::string>& parametersCell) {
  return {{"cells",
           {{{"cell_type", "markdown"}, {"metadata", nlohmann::json::object()}, {"source", "# Sales"}},
            {{"cell_type", "code"}, {"metadata", {{"tags", {"parameters"}}}}, {"source", parametersCell}},
            {{"cell_type", "code"}, {"metadata", nlohmann::json::object()}, {"source", "print(region)"}}}},
          {"metadata", nlohmann::json::object()},
          {"nbformat", 4},
          {"nbformat_minor", 5}};
}

// Gives each test its own content, directories and configuration. What is shared between tests is
// the install root with its script.
class Extraction : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    // The skip comes before anything is set up, so cfg_ is still null when TearDown runs.
    if (!job::sandbox::testing::CanSandbox()) GTEST_SKIP() << "needs root and the nobody account";
    JobStoreTest::SetUp();
    pyVersion_ = job::sandbox::testing::SystemPythonVersion();
    ASSERT_FALSE(pyVersion_.empty()) << "/usr/bin/python3 is required";
    installRoot_ = job::sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    installScript(fs::path(HALYARD_SOURCE_DIR) / "share" / kScript);
    // The process id separates concurrent runs and the counter separates the tests of one run, so
    // no two tests share a directory.
    root_ = fs::path(installRoot_) / ("extract-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    cfg_ = job::capabilities::testing::NewSandboxedConfiguration(root_, installRoot_);
    cfg_->Server.NewParameterizationEnabled = true;
    // Half a second over on purpose: the script is given whole seconds, so 90.5 s has to arrive as
    // 90, which the first test checks in the log.
    cfg_->Python.MaxEnvironmentBuildDuration = config::Duration(Duration(90500ms));
    // The bundle's mount point, which the sandboxed configuration leaves to
    // its users.
    fs::create_directories(cfg_->Mount.outputDir);
    // Has to be read before SetConfig replaces it, as TearDown puts this one back.
    previous_ = config::Config();
    config::SetConfig(cfg_);
    // The data directory is captured by copy, so the callback does not depend on this test's cfg_
    // staying alive.
    store::SetContentSettingsSource([data = cfg_->Server.DataDir] {
      store::ContentSettings s;
      s.NodeName = "node-a";
      s.DataDir = data;
      return s;
    });

    app_.Id = MakeApp("notebook");
    app_.AppMode = worker::apptypes::AppMode::JupyterStatic;
    app_.BundleId = store::NullInt64{3, true};
    app_.PyVersion = store::NullString{pyVersion_, true};
    bundleDir_ = app_.AppDir().String;
    fs::create_directories(bundleDir_);
    // Walks up from the bundle and stops before root_ itself, opening each directory so that the
    // content's account can reach the bundle. With root_ at /r and the bundle at /r/data/apps/1 it
    // changes 1, apps and data. The bundle alone is then given to account 65534, which has to
    // create the controls file there.
    for (fs::path d = bundleDir_; d.string().size() > root_.string().size(); d = d.parent_path()) {
      ::chmod(d.c_str(), 0755);
    }
    ::chown(bundleDir_.c_str(), 65534, 65534);

    job::ManagerSettings s;
    s.NodeName = "node-a";
    s.InstallRoot = installRoot_;
    s.SessionPayloadKey = cfg_->SessionPayloadKey();
    s.PidWait = Duration(5s);
    s.IdleTimeout = Duration(0);
    auto manager = job::NewManager(store_, nullptr, cfg_->Server.jobsDir, s);
    auto owners = std::make_shared<worker::testing::FixedOwners>();
    JupyterExtractorDeps d;
    d.ownersService = owners;
    d.environments = job::capabilities::testing::LocalPythonEnvironments(pyVersion_);
    d.pyprocf = std::make_shared<job::pyproc::PyProcFactory>(job::sandboxed_proc::ProcServices{
        owners, apps::runas::NewPermissionsManager(*cfg_), manager, nullptr,
        job::sandboxed_proc::NewDefaultScriptCommandMaker()});
    // Every content runs as nobody, whatever its record says, which is why the bundle was handed
    // to that account.
    d.asFactory = worker::appspec::NewFactory(
        nullptr, [](const store::AppRecord&, int64_t) { return Result<apps::runas::RunAs>(apps::runas::RunAs{"nobody", "nobody"}); },
        {}, false);
    jupyter_ = NewJupyterExtractor(d);
    // The composite knows this one mode only, so any other counts as unsupported. The grace of 2 s
    // replaces the default of 10 s and keeps the test of a hanging script short.
    manager_ = NewExtractorManager(NewCompositeExtractor({{worker::apptypes::AppMode::JupyterStatic.Number(), jupyter_}}),
                                   Duration(2s));
  }
  void TearDown() override {
    // Null when SetUp skipped or failed early. There is then no saved configuration to restore and
    // no directory to remove.
    if (cfg_ != nullptr) {
      config::SetConfig(previous_);
      fs::remove_all(root_);
    }
    JobStoreTest::TearDown();
  }

  // The script where an installation has it, beside the locale wrapper
  // that the supervisor runs.
  void installScript(const fs::path& from) {
    const fs::path root(installRoot_);
    fs::create_directories(root / "python");
    fs::create_directories(root / "scripts");
    // copy_file takes over the source's permissions, so the modes are set explicitly after each
    // copy: the script readable by the sandboxed account, the wrapper executable as well.
    fs::copy_file(from, root / kScript, fs::copy_options::overwrite_existing);
    ::chmod((root / kScript).c_str(), 0644);
    fs::copy_file(fs::path(HALYARD_SOURCE_DIR) / "share/scripts/with-locale.sh", root / "scripts/with-locale.sh",
                  fs::copy_options::overwrite_existing);
    ::chmod((root / "scripts/with-locale.sh").c_str(), 0755);
  }
  // Both streams are temporaries, closed at the end of their statement, so the files are complete
  // before an extraction starts.
  void writeBundle(const nlohmann::json& manifest, const nlohmann::json& nb) {
    std::ofstream(bundleDir_ + "/manifest.json") << manifest.dump();
    std::ofstream(bundleDir_ + "/sales.ipynb") << nb.dump();
  }
  nlohmann::json manifest(const std::string& entrypoint = "sales.ipynb") const {
    return {{"version", 1},
            {"metadata", {{"appmode", "jupyter-static"}, {"entrypoint", entrypoint}}},
            {"python", {{"version", pyVersion_}}}};
  }
  // Lists only this test's content. A failed query is reported here, so an empty result cannot
  // quietly pass for "no job was started".
  std::vector<store::JobRecord> jobs() const {
    std::vector<store::JobRecord> listed;
    Status st = store_->Select(listed, store_->Rebind("SELECT * FROM jobs WHERE app_id = ?"), app_.Id);
    EXPECT_TRUE(st) << st.error().Message();
    return listed;
  }

  std::string pyVersion_, installRoot_, bundleDir_;
  fs::path root_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::AppRecord app_;
  std::shared_ptr<Extractor> jupyter_;
  std::shared_ptr<deploy::ParameterExtractor> manager_;
  std::shared_ptr<keptLines> lines_ = std::make_shared<keptLines>();
  // The initializer uses lines_, and members are initialized in the order of declaration, so
  // lines_ must stay declared above log_.
  std::shared_ptr<job::jogger::Logger> log_ = [this] {
    auto l = job::jogger::NewLogger();
    l->AddListener(lines_->Listener({"system", "stdout", "stderr"}));
    return l;
  }();
  static inline int counter_ = 0;
};

TEST_P(Extraction, ASandboxedJobLeavesTheNotebooksControlsInTheBundle) {
  // One assignment for each kind of control. The dict at the end has no matching control and must
  // come back as an error entry without failing the extraction.
  writeBundle(manifest(), notebook({"flag = True\n", "n = 3\n", "region = 'west'\n", "day = '2024-05-01'\n",
                                    "at = '2024-05-01T13:45:00Z'\n", "regions = ['west', 'east']\n",
                                    "table = {'a': 1}\n"}));
  Status extracted = manager_->Extract(log_, app_);
  ASSERT_TRUE(extracted) << extracted.error().Message() << "\n" << lines_->text();

  auto controls = NewControlsFileReader()->Read(app_.AppDir());
  ASSERT_TRUE(controls) << controls.error().Message();
  struct Want {
    std::string name;
    ControlType type;
    bool multiple;
    std::string value;
  };
  // In the order of the assignments. Values are compared as JSON text, so a string keeps its
  // quotes, while the dict has no value and is matched by the empty string.
  const Want want[] = {
      {"flag", ControlType::Checkbox, false, "true"},
      {"n", ControlType::Number, false, "3"},
      {"region", ControlType::Textinput, false, "\"west\""},
      {"day", ControlType::Datepicker, false, "\"2024-05-01\""},
      {"at", ControlType::Datetimepicker, false, "\"2024-05-01T13:45:00Z\""},
      {"regions", ControlType::Select, true, "[\"west\",\"east\"]"},
      {"table", ControlType::Error, false, ""},
  };
  // Fatal, because the loop below indexes the parameters by the positions in want.
  ASSERT_EQ(controls->Parameters.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const Parameter& p = controls->Parameters[i];
    EXPECT_EQ(p.Name, want[i].name);
    EXPECT_EQ(p.Type, want[i].type);
    EXPECT_EQ(p.Multiple, want[i].multiple);
    EXPECT_EQ(p.Value.value_or(""), want[i].value);
  }
  ASSERT_TRUE(controls->Parameters.back().Details.has_value());
  EXPECT_EQ(controls->Parameters.back().Details->errorType, ErrorType::InputTypeNotSupported);
  EXPECT_FALSE(controls->Generated.IsZero());
  // Written by the content's account, not the server's.
  struct stat st {};
  ASSERT_EQ(::stat((bundleDir_ + "/.controls.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  auto listed = jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Tag.Text, "ctrl_extraction");
  const std::string log = lines_->text();
  EXPECT_NE(log.find("Creating parameters extraction process"), std::string::npos) << log;
  EXPECT_NE(log.find("Staring parameters extraction process"), std::string::npos) << log;
  // The expected text stops at "Version: " so that the test does not depend on the product's
  // version. The field after it is checked separately.
  EXPECT_NE(log.find(Sprintf("Sending data to extract parameters. Data: HalyardDir: %s, PyVersion: %s, JupyterFile: "
                             "sales.ipynb, OutputDir: %s, Version: ",
                             installRoot_, pyVersion_, cfg_->Mount.outputDir)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("MaxEnvironmentBuildDuration: 90\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Extracted 7 parameters from sales.ipynb"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished parameters extraction process"), std::string::npos) << log;
}

TEST_P(Extraction, RunsNothingWhenSwitchedOffOrForOtherModes) {
  writeBundle(manifest(), notebook({"n = 3\n"}));
  // Changed in place, without another SetConfig: the test relies on cfg_ being the object the
  // manager reads at each call.
  cfg_->Server.NewParameterizationEnabled = false;
  ASSERT_TRUE(manager_->Extract(log_, app_));
  cfg_->Server.NewParameterizationEnabled = true;
  store::AppRecord site = app_;
  // Static has no entry in the composite. The manager is expected to turn the resulting
  // ErrNotSupportedAppMode into success.
  site.AppMode = worker::apptypes::AppMode::Static;
  ASSERT_TRUE(manager_->Extract(log_, site));
  EXPECT_TRUE(jobs().empty());
  EXPECT_FALSE(fs::exists(bundleDir_ + "/.controls.json"));
  // The composite itself names the missing mode by identity.
  auto none = NewCompositeExtractor({})->Extract(log_, app_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrNotSupportedAppMode));
}

TEST_P(Extraction, RefusesBeforeStartingWhatCannotRun) {
  struct Case {
    std::string name;
    nlohmann::json manifest;
    std::string pyVersion;
    std::string want;
    bool rebuild = false;
  };
  // Recorded as the content's version, in place of the installed one. What follows then depends on
  // the manifest: one asking for pyVersion_ can be met, so a rebuild error is due, while 2.7.18 is
  // met by nothing and gives a pre-start user error.
  const std::string otherVersion = "3.0.1";
  const Case cases[] = {
      {"an empty entry point", manifest(""), pyVersion_, "process failed to start: Missing entrypoint in manifest"},
      {"a version no installation has, the manifest met by another", manifest(), otherVersion,
       "", true},
      {"a version no installation matches",
       {{"metadata", {{"appmode", "jupyter-static"}, {"entrypoint", "sales.ipynb"}}},
        {"python", {{"version", "2.7.18"}}}},
       otherVersion, "process failed to start: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBundle(c.manifest, notebook({"n = 3\n"}));
    store::AppRecord app = app_;
    app.PyVersion = store::NullString{c.pyVersion, true};
    Status st = manager_->Extract(log_, app);
    ASSERT_FALSE(st);
    if (c.rebuild) {
      EXPECT_TRUE(cerrors::IsRebuildError(st.error())) << st.error().Message();
    } else {
      EXPECT_NE(errors::As<job::runners::PrestartUserError>(st.error()), nullptr) << st.error().Message();
      // rfind from position 0 tests for a prefix. The last case gives only the common start, as
      // the rest of its message is not pinned.
      EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    }
  }
  // None of the three cases may have got as far as a job row.
  EXPECT_TRUE(jobs().empty());
  EXPECT_NE(lines_->text().find("Unable to locate a Python installation: "), std::string::npos);
}

TEST_P(Extraction, AFailingScriptFailsTheExtraction) {
  std::ofstream(bundleDir_ + "/manifest.json") << manifest().dump();
  // Makes the script itself fail: the returned error speaks of the exit, while the script's own
  // explanation is found only in the log.
  std::ofstream(bundleDir_ + "/sales.ipynb") << "not a notebook";
  Status st = manager_->Extract(log_, app_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("exit"), std::string::npos) << st.error().Message();
  EXPECT_NE(lines_->text().find("Unable to read the notebook sales.ipynb"), std::string::npos) << lines_->text();
  EXPECT_FALSE(fs::exists(bundleDir_ + "/.controls.json"));
}

TEST_P(Extraction, AScriptThatHangsIsStoppedAfterTheLimit) {
  const fs::path sleeper = root_ / "sleeper.py";
  // The flush pushes the line out before the sleep, so it must be in the log although the script
  // never ends by itself. The 600 s are far beyond any limit used here.
  std::ofstream(sleeper) << "import time\nprint('working', flush=True)\ntime.sleep(600)\n";
  installScript(sleeper);
  cfg_->Python.MaxEnvironmentBuildDuration = config::Duration(Duration(3s));
  writeBundle(manifest(), notebook({"n = 3\n"}));
  const auto start = std::chrono::steady_clock::now();
  Status st = manager_->Extract(log_, app_);
  const auto took = std::chrono::steady_clock::now() - start;
  // Restored before the first fatal assertion, which would leave the test and the sleeper
  // installed.
  installScript(fs::path(HALYARD_SOURCE_DIR) / "share" / kScript);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "The parameter extraction did not finish within Python.MaxEnvironmentBuildDuration (3s) and was stopped");
  EXPECT_GE(took, 3s);
  // The limit of 3 s plus the grace of 2 s makes about 5 s. The rest is slack for a slow machine.
  EXPECT_LT(took, 20s);
  EXPECT_NE(lines_->text().find("working"), std::string::npos) << lines_->text();
}

TEST_P(Extraction, TheServerAddressReachesTheScriptOnlyWhenConfigured) {
  const fs::path printer = root_ / "printer.py";
  // Prints "-" for an unset variable, so both passes have a definite line to look for. It writes
  // no controls file, and the extraction still succeeds, since the job's outcome is what counts.
  std::ofstream(printer) << "import os\nprint('server=' + os.environ.get('HALYARD_SERVER', '-'))\n";
  installScript(printer);
  writeBundle(manifest(), notebook({"n = 3\n"}));
  cfg_->Server.EnvAddress = "https://halyard.example.org/";
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    cfg_->Applications.DefaultServerEnv = on;
    // A new capture for each pass, or the first pass's output could satisfy the second one's
    // search.
    auto lines = std::make_shared<keptLines>();
    auto log = job::jogger::NewLogger();
    log->AddListener(lines->Listener({"stdout"}));
    Status st = manager_->Extract(log, app_);
    ASSERT_TRUE(st) << st.error().Message();
    // Output lines carry the session helper's time stamp in front.
    const std::string text = lines->text();
    EXPECT_NE(text.find(on ? " server=https://halyard.example.org/\n" : " server=-\n"), std::string::npos) << text;
  }
  installScript(fs::path(HALYARD_SOURCE_DIR) / "share" / kScript);
}

// TEST_P cases run only through an instantiation such as this one.
HALYARD_INSTANTIATE_SQLITE_ONLY(Extraction);

}  // namespace
}  // namespace halyard::parameters
