/*
 * Exercises the build manager, the builder list and the requirement resolution against real stores
 * and fake builders. A fixture prepares a data directory, a process-wide configuration and one
 * active Python bundle, then hands out managers whose builders only count their calls and return a
 * preset result. Build tests judge the outcome by re-reading the stored row and by the lines
 * captured from the job log. One test forks two processes to show that the store, not memory,
 * arbitrates between competing builds. The requirement tests need no store: they feed manifests
 * and content defaults to requirementsFor and compare both the result and the exact log lines.
 */
#include "builders/builders.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "builders/erring.h"
#include "config/configuration.h"
#include "job/runners/context.h"
#include "zqlog/logger.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"
#include "tensorflow/hold.h"
#include "util/fmt.h"
#include "zqlog/capturing_logger.h"

namespace halyard::builders {
namespace {

namespace fs = std::filesystem;
using apptypes = worker::apptypes::AppMode;

// Collects job log output as "level: message" strings so that tests can compare whole lines.
// Appending and copying out both take the mutex, so all() returns a consistent snapshot even if a
// build logs from another thread.
class lines final : public job::jogger::ListeningLogger {
 public:
  // Fields are dropped and the same collector is returned, so lines logged through a derived
  // logger land in the same list.
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields&) override { return shared(); }
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    std::lock_guard lock(mu);
    text.push_back(std::string(zqlog::LevelWord(level)) + ": " + VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }
  std::shared_ptr<lines> shared() {
    // The fixture holds this object by value, so the shared_ptr gets a deleter that does nothing;
    // a normal one would delete memory it does not own. Pointers handed out here therefore do not
    // keep the collector alive and must not be used after the fixture is gone.
    if (!self) self = std::shared_ptr<lines>(this, [](lines*) {});
    return self;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::vector<std::string> text;
  std::shared_ptr<lines> self;
};

// A builder with a scripted outcome: accepts decides Buildable, result is what Build returns, and
// calls shows whether the manager reached it at all.
struct fakeBuilder final : public Builder {
  std::function<bool(const Requirements&)> accepts;
  Status result;
  int delayMs = 0;
  int calls = 0;
  Status Build(JobLog, const cruntime::CompatibleEnvironment&, const BuildMetadata&, store::BundleRecord bundle,
               const manifest::Manifest&, bool, const std::vector<std::string>&) override {
    calls++;
    // The manager must have marked the bundle as pending before it calls a builder, and the copy
    // passed in must already show that.
    EXPECT_EQ(bundle.BuildStatus, store::BuildStatus::BuildStatusPending);
    // Holds the build in flight for a while; the two-process race depends on this, and elsewhere
    // the delay is zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return result;
  }
  bool Buildable(const Requirements& req) const override { return accepts(req); }
};

// Accepts as soon as the manifest led to a Python version constraint, whatever the package
// management setting.
bool wantsPython(const Requirements& r) { return r.EnvironmentRequirements.PythonVersionConstraint.Required(); }

// One local environment offering only Python 3.11.4, the same version the fixture's manifest asks
// for. The R, Scrivel and TensorFlow holds are disabled, so only Python content can match it.
cruntime::EnvironmentPtr localEnv() {
  auto py = *python::NewHoldPy("nearest");
  py->Add({versioning::NewInstallation("/usr/bin/python3.11", versioning::Version(3, 11, 4))});
  return cruntime::NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), py,
                                  scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "", {},
                                  cruntime::EnvMatchingType{"any"});
}

class BuildManagerTest : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    // With write-ahead logging, SQLite readers can go on while another connection writes, which
    // matters when two child processes open the same database.
    options_.SQLite.WriteAheadLogging = true;
    ContentTest::SetUp();
    // The process id separates test processes running at the same time, and the counter separates
    // the tests within one process.
    dataDir_ = fs::temp_directory_path() / Sprintf("builders-%d-%d", ::getpid(), counter_++);
    fs::create_directories(dataDir_);
    // The source is process-wide and is called later, so the lambda owns a copy of the path
    // instead of referring to the fixture. TearDown removes it again.
    store::SetContentSettingsSource([d = dataDir_.string()] {
      store::ContentSettings s;
      s.DataDir = d;
      return s;
    });
    // The configuration is global to the process; the previous one is kept so that TearDown can
    // put it back for later tests.
    previous_ = config::Config();
    cfg_ = *config::NewDefaultConfiguration();
    cfg_->Python.Enabled = true;
    config::SetConfig(cfg_);
    app_ = NewApp("py");
    bundle_ = NewBundle(app_.Id);
    // Rebuild works from the active bundle, so the content must have one; the record is replaced
    // by the one Activate returns.
    app_ = Activate(app_, bundle_);
    fs::create_directories(bundle_.DirPath());
    manifest_ = *manifest::ParseManifest(R"({"metadata":{"appmode":"python-dash"},"python":{"version":"3.11.4"}})");
    // No container and no content defaults: every choice left open by the manifest falls to the
    // server configuration.
    meta_ = BuildMetadata(app_.Id, app_.Guid.String(), apptypes::PythonDash, owner_, false, std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt);
    log_ = job::jogger::NewLogger();
    log_->AddListener(job::jogger::NewListener(sink_.shared(), {"system"}));
  }
  void TearDown() override {
    config::SetConfig(previous_);
    store::SetContentSettingsSource(nullptr);
    fs::remove_all(dataDir_);
    ContentTest::TearDown();
  }
  // Builds a manager over the given builders, in the order they should run. A caller may pass its
  // own store, as the forked children do; otherwise the fixture's store is used. The
  // instrumentation store stays null, which the dependencies allow.
  std::shared_ptr<BuildManager> manager(std::vector<std::shared_ptr<Builder>> builders,
                                        std::shared_ptr<store::Store> s = nullptr) {
    BuildManagerDeps d;
    d.environments = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({localEnv()}));
    d.cstore = s ? s : store_;
    d.runnerCtx = job::runners::NewNativeRunnerConfig(dataDir_.string());
    d.builders = std::move(builders);
    d.serviceLog = zqlog::DefaultLogger();
    return NewBuildManager(std::move(d));
  }
  // A default-constructed Status means success, so builder() without arguments gives one that
  // succeeds.
  std::shared_ptr<fakeBuilder> builder(Status result = {}) {
    auto b = std::make_shared<fakeBuilder>();
    b->accepts = wantsPython;
    b->result = result;
    return b;
  }
  // Reads the row afresh, so assertions check what was persisted and not the record held in
  // memory.
  store::BundleRecord stored() { return *store::GetBundle(*store_, bundle_.Id); }

  fs::path dataDir_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::AppRecord app_;
  store::BundleRecord bundle_;
  manifest::Manifest manifest_;
  BuildMetadata meta_;
  lines sink_;
  JobLog log_;
  static inline int counter_ = 0;
};

TEST_P(BuildManagerTest, ASuccessfulBuildRecordsTheChosenInstallation) {
  // A marker left in the directory beforehand has to be gone once the build has succeeded; the end
  // of the test checks this.
  std::ofstream(bundle_.DirPath() + "/.preflight") << "";
  auto b = builder();
  auto st = manager({b})->Build(log_, meta_, manifest_, bundle_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(b->calls, 1);
  auto row = stored();
  EXPECT_EQ(row.BuildStatus, store::BuildStatus::BuildStatusComplete);
  EXPECT_EQ(row.PyVersion.String, "3.11.4");
  // Neither the manifest nor the metadata says anything about package management, so the true
  // stored here comes from the server configuration.
  EXPECT_TRUE(row.PyEnvironmentManagement.Valid && row.PyEnvironmentManagement.Bool);
  EXPECT_EQ(row.ClusterName.String, "Local");
  // These columns must be null, not merely empty: the chosen environment has no image and no GUID,
  // and the content uses no R.
  EXPECT_FALSE(row.ImageName.Valid);
  EXPECT_FALSE(row.EnvironmentGuid.Valid);
  EXPECT_FALSE(row.RVersion.Valid);
  // Build takes the bundle by reference and must update the caller's record as well as the row.
  EXPECT_EQ(bundle_.BuildStatus, store::BuildStatus::BuildStatusComplete);
  EXPECT_FALSE(*HasPreflightMarker(bundle_.DirPath()));
  int compatibleLines = 0;
  for (const auto& l : sink_.all()) {
    // The whole line is compared, including its trailing space. Counting matches instead of
    // searching for one also catches a line that is logged twice.
    if (l == "info: Bundle created with Python version 3.11.4 is compatible with environment Local with Python "
             "version 3.11.4 from /usr/bin/python3.11 ") {
      compatibleLines++;
    }
  }
  EXPECT_EQ(compatibleLines, 1);
}

TEST_P(BuildManagerTest, AFailingBuilderStopsTheRestAndRecordsNotBuilt) {
  auto failing = builder(Unexpected(errors::New("restore went wrong")));
  auto next = builder();
  auto st = manager({failing, next})->Build(log_, meta_, manifest_, bundle_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "restore went wrong");
  // Both builders accept this content, so a count of zero shows that the first failure ended the
  // run.
  EXPECT_EQ(next->calls, 0);
  // The status goes back to empty instead of staying pending. Otherwise the next Build of the same
  // bundle in this test would be refused as already in flight.
  EXPECT_EQ(stored().BuildStatus, store::BuildStatus::BuildStatusEmpty);
  auto all = sink_.all();
  EXPECT_NE(std::find(all.begin(), all.end(), "error: Build error: restore went wrong"), all.end());

  // A builder this server does not carry fails rather than being skipped.
  auto inactive = NewInactiveBuilder("R", [](const Requirements&) { return true; });
  // The inactive builder stands first and accepts everything, so its error ends the build although
  // a working Python builder follows it.
  st = manager({inactive, builder()})->Build(log_, meta_, manifest_, bundle_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Building R content is not included in this build");

  // Nothing accepts: not buildable, and the records stay as they were.
  auto never = builder();
  never->accepts = [](const Requirements&) { return false; };
  st = manager({never})->Build(log_, meta_, manifest_, bundle_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), UnsupportedAppModeErr));
}

TEST_P(BuildManagerTest, ABuildOfABuildingBundleIsRefused) {
  // Only the row is marked, by id; the bundle_ record in memory does not change. The refusal
  // therefore has to come from the stored state.
  ASSERT_TRUE(store::MarkBundleBuildStarted(*store_, bundle_.Id));
  auto b = builder();
  auto st = manager({b})->Build(log_, meta_, manifest_, bundle_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "A build for this bundle is already in-flight.");
  EXPECT_EQ(b->calls, 0);
  // The pending status belongs to the build already under way, so a refused build must not reset
  // it.
  EXPECT_EQ(stored().BuildStatus, store::BuildStatus::BuildStatusPending);
}

// Two server processes start a build of the same bundle at once: the store
// lets exactly one through.
TEST_P(BuildManagerTest, TwoProcessesRaceForOneBundle) {
  // The first pipe is a starting gate that both children block on; the second carries one result
  // letter back from each.
  int go[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; i++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // A child that gets no byte, for example because the parent ended early, exits with 3 and so
      // fails the exit status check below.
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      // Each child opens its own store after the fork, because a database connection must not be
      // shared between parent and child.
      auto s = OpenStore();
      auto b = builder();
      // The winner stays in its builder for 1.5 seconds so that the other child tries while the
      // bundle is still pending. Were the first build to finish before that, the second could be
      // let through as well.
      b->delayMs = 1500;
      store::BundleRecord bundle = *store::GetBundle(*s, bundle_.Id);
      auto st = manager({b}, s)->Build(job::jogger::NewLogger(), meta_, manifest_, bundle);
      // 'b' means built, 'f' means refused as in flight, and 'x' stands for any other error, which
      // makes the final comparison fail.
      char r = st ? 'b' : (st.error().Message() == "A build for this bundle is already in-flight." ? 'f' : 'x');
      // The child leaves through _exit, so it neither runs the fixture's cleanup, which would
      // delete the parent's directory, nor continues with the remaining tests.
      if (::write(results[1], &r, 1) != 1) ::_exit(4);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  // One byte for each child; both are already forked, so they are released at nearly the same
  // moment.
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);
  // Reading goes on until end of file, which comes only when every write end is closed: the parent
  // has closed its own, and the children's close when they exit.
  std::string got;
  char c;
  while (::read(results[0], &c, 1) == 1) got += c;
  ::close(results[0]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The refused child usually reports first, giving "fb"; sorting makes the comparison independent
  // of arrival order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, "bf");
  EXPECT_EQ(stored().BuildStatus, store::BuildStatus::BuildStatusComplete);
}

TEST_P(BuildManagerTest, RebuildsNeedABundle) {
  // This content never gets a bundle, unlike the fixture's app_, which has an active one.
  auto app = NewApp("nobundle");
  BuildMetadata meta(app.Id, app.Guid.String(), apptypes::PythonDash, owner_, false, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt);
  auto b = builder();
  auto m = manager({b});
  // Despite being asynchronous, the call reports the lack of a bundle directly through its
  // returned status.
  auto st = m->AsyncRebuild(meta, manifest_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), NoBundleToRebuildErr));
  EXPECT_EQ(b->calls, 0);
  // The registry's rebuild reads the manifest first.
  st = m->AsyncRebuildForRegistry(app_.Id);
  ASSERT_FALSE(st);
  // The fixture creates the bundle directory but writes no manifest into it, so the rebuild stops
  // at opening that file.
  EXPECT_NE(st.error().Message().find("Cannot open manifest"), std::string::npos) << st.error().Message();

  // The synchronous rebuild is given the parsed manifest, so the absent file does not matter, and
  // it finds the active bundle by itself.
  st = m->Rebuild(log_, meta_, manifest_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(b->calls, 1);
  EXPECT_EQ(stored().BuildStatus, store::BuildStatus::BuildStatusComplete);
  // The build state is kept on the content row too, and both rows must agree after a rebuild.
  EXPECT_EQ(store::GetAppRecord(*store_, app_.Id)->BuildStatus, store::BuildStatus::BuildStatusComplete);
}

TEST_P(BuildManagerTest, PreflightMarkerRefusesPlantedLinks) {
  const std::string dir = bundle_.DirPath();
  job::mounts::Owners owners;
  // The ids are those of the running process, so handing the marker over to them needs no special
  // privileges.
  owners.RuntimeUser = {"nobody", static_cast<int64_t>(::getuid())};
  owners.SharedGroup = {"nogroup", static_cast<int64_t>(::getgid())};
  EXPECT_FALSE(*HasPreflightMarker(dir));
  ASSERT_TRUE(CreatePreflightMarker(dir, owners));
  EXPECT_TRUE(*HasPreflightMarker(dir));
  ASSERT_TRUE(RemovePreflightMarker(dir));
  // Removing a marker that is no longer there counts as success, so callers need not check first.
  ASSERT_TRUE(RemovePreflightMarker(dir));

  const std::string victim = dataDir_.string() + "/victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, dir + "/.preflight");
  // Creation has to fail on the existing link instead of opening its target. The size check then
  // shows the target untouched: "keep me" is 7 bytes, and a truncating open would have left 0.
  EXPECT_FALSE(CreatePreflightMarker(dir, owners));
  EXPECT_EQ(fs::file_size(victim), 7u);
}

// Each BuildManagerTest case runs once on SQLite and once on Postgres, so the in-flight check is
// tested on both.
INSTANTIATE_TEST_SUITE_P(, BuildManagerTest,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

TEST(BuilderList, InactiveRowsAreLoggedAndRefuseWhatTheyWouldBuild) {
  auto log = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  auto python = std::make_shared<fakeBuilder>();
  python->accepts = wantsPython;
  auto noop = std::make_shared<fakeBuilder>();
  noop->accepts = [](const Requirements&) { return false; };
  // Only the two Python builders are supplied. With containerization on there are seven rows, so
  // five are inactive and each of these logs one message.
  auto list = BuilderList(DefaultBuilderRows(noop, python, true), *log);
  ASSERT_EQ(list.size(), 7u);
  // Positions matter because builders run in list order: here the Python no-op sits at index 1 and
  // the Python builder at index 3, with inactive R rows at 0 and 2.
  EXPECT_EQ(list[3], python);
  EXPECT_EQ(list[1], noop);
  EXPECT_EQ(log->Messages().size(), 5u);
  EXPECT_EQ(log->Messages()[0], "The R no-op builder is not included in this build; R content fails to build");
  Requirements r;
  r.EnvironmentRequirements.RVersionConstraint = versioning::NewVersionConstraint("4.3.2", "").constraint;
  // Package management decides which R row applies: when it is on, the no-op row at index 0
  // declines and the restoring row at index 2 accepts.
  r.REnvironmentManagement = true;
  EXPECT_FALSE(list[0]->Buildable(r));
  ASSERT_TRUE(list[2]->Buildable(r));
  // An inactive builder fails before using its arguments, so a null log and empty records are
  // enough here.
  auto st = list[2]->Build(nullptr, {}, {}, {}, {}, false, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Building R content is not included in this build");
}

// ---- requirements

class lineLog final : public job::jogger::SimpleLogger {
 public:
  // Keeps the text without its level, since the requirement tests compare only wording and order.
  void Logv(zqlog::Level, std::string_view format, std::span<const Value> args) override {
    lines.push_back(VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level l, std::string_view f, std::span<const Value> a) override {
    Logv(l, f, a);
  }
  std::vector<std::string> lines;
};

// Package installation is settled by the first source that speaks and is allowed to: manifest,
// then content default, then server. In the second row the manifest says false but is prohibited,
// so the content default of true wins over a server setting of false.
TEST(Requirements, PackageInstallationPrecedence) {
  struct row {
    const char* what;
    const char* manifestPython;  // environment_management.python, or null
    std::optional<bool> contentDefault;
    // The first two switches say whether the manifest and the content default may decide; server
    // is the fallback value.
    bool manifestAllowed, defaultAllowed, server;
    bool want;
    // The exact lines in order. An ignored request is logged before the source that decides, while
    // a server setting of true logs nothing.
    std::vector<std::string> log;
  };
  const std::vector<row> rows = {
      {"manifest decides", "true", false, true, true, false, true,
       {"The manifest.json requests Python package installation."}},
      {"manifest ignored, content default decides", "false", true, false, true, false, true,
       {"The manifest.json Python environment management request is ignored because configuration by the manifest "
        "is prohibited by the server.",
        "The content defaults request Python package installation."}},
      {"both ignored, server decides", "false", true, false, false, false, false,
       {"The manifest.json Python environment management request is ignored because configuration by the manifest "
        "is prohibited by the server.",
        "The content defaults Python environment management request is ignored because configuration by content is "
        "prohibited by the server.",
        "The server configuration requests no Python package installation."}},
      {"content default asks for none", nullptr, false, true, true, true, false,
       {"The content defaults request no Python package installation."}},
      {"server on says nothing", nullptr, std::nullopt, true, true, true, true, {}},
  };
  auto cfg = *config::NewDefaultConfiguration();
  auto rc = job::runners::NewNativeRunnerConfig("/data");
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The configuration object is shared by all rows, so each row sets all three switches and
    // inherits nothing from the one before.
    cfg->Applications.ManifestEnvironmentManagementSelection = r.manifestAllowed;
    cfg->Applications.DefaultEnvironmentManagementSelection = r.defaultAllowed;
    cfg->Python.EnvironmentManagement = r.server;
    std::string json = R"({"metadata":{"appmode":"python-api"},"python":{"version":"3.11.4"})";
    // The value is inserted without quotes so that it parses as a JSON boolean. A null pointer
    // leaves the whole environment section out, which is how a manifest stays silent.
    if (r.manifestPython) json += Sprintf(R"(,"environment":{"environment_management":{"python":%s}})", r.manifestPython);
    json += "}";
    auto m = *manifest::ParseManifest(json);
    BuildMetadata meta(1, "g", apptypes::PythonAPI, {}, false, std::nullopt, std::nullopt, std::nullopt,
                       r.contentDefault);
    lineLog log;
    auto req = requirementsFor(*cfg, log, *rc, meta, m);
    ASSERT_TRUE(req) << req.error().Message();
    EXPECT_EQ(req->PythonEnvironmentManagement, r.want);
    EXPECT_EQ(log.lines, r.log);
    EXPECT_EQ(req->EnvironmentRequirements.ClusterName, "Local");
  }
}

TEST(Requirements, ModesTargetsAndRefusals) {
  auto cfg = *config::NewDefaultConfiguration();
  auto rc = job::runners::NewNativeRunnerConfig("/data");
  auto parse = [](const char* json) { return *manifest::ParseManifest(json); };
  // Supplies both a default environment and a default image, so the blocks below can show which of
  // the two wins.
  auto meta = [](apptypes mode, bool container = false) {
    return BuildMetadata(1, "g", mode, {}, container, store::GUIDFromStringOrNil("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"),
                         std::string("team/default"), std::nullopt, std::nullopt);
  };
  {
    // The manifest lists a Knitr engine but carries no R version, which gives RNotAttachedErr.
    // With jupyter as the only engine and the static mode, the same lack of R is accepted and no R
    // constraint is set.
    lineLog log;
    auto req = requirementsFor(*cfg, log, *rc, meta(apptypes::ScrivelBrisca),
                               parse(R"({"scrivel":{"version":"1.4.5","engines":["jupyter","Knitr"]}})"));
    ASSERT_FALSE(req);
    EXPECT_TRUE(errors::Is(req.error(), RNotAttachedErr));
    req = requirementsFor(*cfg, log, *rc, meta(apptypes::ScrivelStatic),
                          parse(R"({"scrivel":{"version":"1.4.5","engines":["jupyter"]}})"));
    ASSERT_TRUE(req);
    EXPECT_FALSE(req->EnvironmentRequirements.RVersionConstraint.Required());
    EXPECT_TRUE(req->EnvironmentRequirements.ScrivelVersionConstraint.Required());
  }
  {
    lineLog log;
    auto req = requirementsFor(*cfg, log, *rc, meta(apptypes::TensorFlowSavedModel), parse("{}"));
    ASSERT_TRUE(req);
    // The manifest names no TensorFlow version, yet a constraint is still produced, with 2.999.999
    // as its version and an empty requires text.
    EXPECT_EQ(req->EnvironmentRequirements.TensorFlowVersionConstraint.VersionText(), "2.999.999");
    EXPECT_EQ(req->EnvironmentRequirements.TensorFlowVersionConstraint.RequiresText(), "");
  }
  {
    lineLog log;
    auto req = requirementsFor(*cfg, log, *rc, meta(apptypes::PythonDash),
                               parse(R"({"environment":{"identifier":"env-1","image":"team/img"}})"));
    ASSERT_TRUE(req);
    EXPECT_FALSE(req->EnvironmentRequirements.PythonVersionConstraint.Required());
    EXPECT_EQ(req->EnvironmentRequirements.Identifier, "env-1");
    // Within each source an environment identifier beats an image, and the manifest beats the
    // content default. The image stays empty even though both sources named one.
    EXPECT_EQ(req->EnvironmentRequirements.ImageName, "");
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "The content requested a default environment aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.",
                             "The content requested default image team/default is ignored because the content also "
                             "requested default environment: aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.",
                             "The manifest.json requested environment env-1.",
                             "The manifest.json requested image team/img is ignored because the manifest also "
                             "requested environment env-1."}));
    cfg->Applications.ManifestEnvironmentSelectionEnabled = false;
    // The log is reused for a second call, so it is emptied to keep the count of four from
    // including earlier lines.
    log.lines.clear();
    req = requirementsFor(*cfg, log, *rc, meta(apptypes::PythonDash),
                          parse(R"({"environment":{"identifier":"env-1","image":"team/img"}})"));
    ASSERT_TRUE(req);
    // With manifest selection switched off, the content's default environment is the one that
    // remains.
    EXPECT_EQ(req->EnvironmentRequirements.Identifier, "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    EXPECT_EQ(log.lines.size(), 4u);
    // Later blocks share this configuration, so the switch is put back.
    cfg->Applications.ManifestEnvironmentSelectionEnabled = true;
  }
  {
    lineLog log;
    auto req = requirementsFor(*cfg, log, *rc, meta(apptypes::PythonDash, true), parse("{}"));
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().Message(), "containerization was requested but off-host execution is not enabled");
    // The container request is refused before any target is resolved, hence not even the default
    // environment is logged.
    EXPECT_TRUE(log.lines.empty());
  }
  {
    lineLog log;
    cfg->Python.Enabled = false;
    auto req = requirementsFor(*cfg, log, *rc, meta(apptypes::PythonDash), parse(R"({"python":{"version":"3.11.4"}})"));
    // A disabled language does not stop the requirements from being computed; only
    // validateRequirements turns it into an error, so callers need both steps.
    ASSERT_TRUE(req);
    auto st = validateRequirements(*cfg, *req);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no compatible environment because Python is disabled");
  }
}

// The engine never builds: each refusal is the one sentinel, and Buildable
// answers false without failing so that callers skip the build.
TEST(ErringBuildManager, RefusesEveryBuildAndIsNeverBuildable) {
  auto m = NewErringBuildManager();
  BuildMetadata meta;
  manifest::Manifest man;
  store::BundleRecord bundle;
  // The null logs work because each call is refused without touching its arguments.
  const Status refusals[] = {m->AsyncRebuild(meta, man), m->AsyncRebuildForRegistry(7),
                             m->Build(nullptr, meta, man, bundle), m->Rebuild(nullptr, meta, man)};
  for (size_t i = 0; i < std::size(refusals); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(refusals[i].has_value());
    EXPECT_TRUE(errors::Is(refusals[i].error(), ErrRebuildingNotSupported));
    EXPECT_EQ(refusals[i].error().Message(), "rebuilding not supported");
  }
  auto buildable = m->Buildable(nullptr, meta, man);
  // The outer result must hold a value, which is then false: "not buildable" is an answer here,
  // not an error.
  ASSERT_TRUE(buildable.has_value());
  EXPECT_FALSE(*buildable);
}

}  // namespace
}  // namespace halyard::builders
