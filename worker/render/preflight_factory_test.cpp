#include "worker/render/preflight_factory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/accessors.h"
#include "config/configuration.h"
#include "util/testing/fs.h"
#include "worker/jobprocess/testing_support.h"
#include "zqlog/capturing_logger.h"

namespace halyard::worker::render {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts its runs and how many overlapped; fails while told to.
class countingRunner final : public PreflightRunner {
 public:
  std::atomic<int> runs{0}, active{0}, mostActive{0};
  std::atomic<bool> fail{false};
  Duration hold{std::chrono::milliseconds(0)};

  Status Run(std::shared_ptr<job::jogger::Logger>, const AppSpec&) override {
    runs++;
    const int now = ++active;
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // the stored value is at least now. With now 2 and a stored 1 it writes 2; if another thread
    // has stored 2 already, it stops.
    for (int seen = mostActive; now > seen && !mostActive.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(hold.ns));
    active--;
    // The failure comes after the counting, so a failed run still counts in runs.
    if (fail) return Unexpected(errors::New("render failed"));
    return Ok();
  }
};

class MarkedPreflight : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing a file's owner to another account needs root, so the whole fixture is skipped for
    // other users.
    if (::geteuid() != 0) GTEST_SKIP() << "gives the marker to another account";
    spec_.AppDir = dir_.path();
  }
  // The job-log messages of one run.
  std::vector<std::string> run(Status* result = nullptr) {
    // Each call has its own capturing logger, so two threads may call run at once without mixing
    // their messages.
    auto captured = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    auto log = job::jogger::NewLogger();
    log->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(captured), {"system"}));
    Status st = marked_->Run(log, spec_);
    if (result != nullptr) *result = st;
    return captured->Messages();
  }
  bool marked() const { return fs::exists(dir_ / ".preflight"); }

  util::testing::TempDir dir_;
  AppSpec spec_;
  std::shared_ptr<countingRunner> inner_ = std::make_shared<countingRunner>();
  // Must stay declared after inner_: members are initialised in order of declaration, and this one
  // copies that pointer.
  std::shared_ptr<PreflightRunner> marked_ =
      NewMarkedPreflightRunner(std::make_shared<testing::FixedOwners>(), inner_);
};

TEST_F(MarkedPreflight, TheFirstStartRendersAndMarksTheBundleAndLaterStartsSkip) {
  EXPECT_EQ(run(), (std::vector<std::string>{"Running preflight", "Completed preflight"}));
  ASSERT_TRUE(marked());
  struct stat st{};
  ASSERT_EQ(::lstat((dir_ / ".preflight").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The second start logs one line and leaves the run count at 1.
  EXPECT_EQ(run(), std::vector<std::string>{"Skipping preflight; previous result available"});
  EXPECT_EQ(inner_->runs, 1);
}

TEST_F(MarkedPreflight, AFailedRenderLeavesNoMarkerSoTheNextStartTriesAgain) {
  inner_->fail = true;
  Status st;
  EXPECT_EQ(run(&st), std::vector<std::string>{"Running preflight"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "render failed");
  EXPECT_FALSE(marked());
  inner_->fail = false;
  EXPECT_EQ(run(), (std::vector<std::string>{"Running preflight", "Completed preflight"}));
  EXPECT_EQ(inner_->runs, 2);
}

TEST_F(MarkedPreflight, TwoFirstStartsOfOneBundleRenderItOnce) {
  // Long enough for the two starts to overlap: without the lock, both would find no marker and
  // render.
  inner_->hold = Duration(300ms);
  std::vector<std::string> first, second;
  {
    std::jthread a([&] { first = run(); });
    std::jthread b([&] { second = run(); });
  }
  // The jthreads have joined at the end of the block above, so the counts and both vectors are
  // final here.
  EXPECT_EQ(inner_->runs, 1);
  EXPECT_EQ(inner_->mostActive, 1);
  const std::vector<std::string> rendered = {"Running preflight", "Completed preflight"};
  const std::vector<std::string> skipped = {"Skipping preflight; previous result available"};
  // Either thread may get the lock first, so both outcomes are accepted.
  EXPECT_TRUE((first == rendered && second == skipped) || (first == skipped && second == rendered))
      << ::testing::PrintToString(first) << ::testing::PrintToString(second);
}

TEST_F(MarkedPreflight, AMarkerThatCannotBeCheckedIsAnError) {
  // With no directory the marker check itself fails, before any message is logged or the renderer
  // is called.
  spec_.AppDir = dir_ / "missing";
  Status st;
  EXPECT_TRUE(run(&st).empty());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(inner_->runs, 0);
}

TEST(PreflightFactory, OnlyInteractiveDocumentsArePrerenderedAndOnlyWhenTheirSettingIsOn) {
  auto previous = config::Config();
  // The test keeps this pointer and changes the settings through it; the factory sees them because
  // it reads the configuration at each NewRunner.
  auto cfg = std::shared_ptr<config::Configuration>(*config::NewDefaultConfiguration());
  config::SetConfig(cfg);
  auto runner = std::make_shared<testing::RecordingRunner>();
  PrerenderDeps deps;
  deps.ownersService = std::make_shared<testing::FixedOwners>();
  deps.runnerCtx = testing::NewRunnerContext(runner, "/nonexistent");
  auto factory = NewPreflightFactory(deps);
  using apptypes::AppMode;
  struct row {
    AppMode mode;
    bool xdmSetting, scrivelSetting, prerenders;
  } rows[] = {
      {AppMode::XdmBrisca, true, false, true},    {AppMode::XdmBrisca, false, true, false},
      {AppMode::ScrivelBrisca, false, true, true}, {AppMode::ScrivelBrisca, true, false, false},
      {AppMode::XdmStatic, true, true, false},    {AppMode::Brisca, true, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode.String() + (r.xdmSetting ? " xdm on" : "") + (r.scrivelSetting ? " scrivel on" : ""));
    cfg->Applications.BriscaProsedownPrerendering = r.xdmSetting;
    cfg->Applications.BriscaScrivelPrerendering = r.scrivelSetting;
    // Compares pointers, which works as long as NoPreflightRunner returns the same object at each
    // call.
    EXPECT_EQ(factory->NewRunner(r.mode) != NoPreflightRunner(), r.prerenders);
  }
  EXPECT_NE(factory->NewRunner(AppMode::XdmBrisca), factory->NewRunner(AppMode::ScrivelBrisca));
  config::SetConfig(previous);
}

}  // namespace
}  // namespace halyard::worker::render
