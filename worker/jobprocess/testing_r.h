// The fixture of the R creators' tests: a sandboxed configuration with R
// on, an R bundle of a real app record, and a "Local" environment holding
// /usr/bin/R (and /usr/bin/python3); the runner keeps the job it is given.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/apikey/provisioner.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "cruntime/environment.h"
#include "cruntime/environments.h"
#include "job/capabilities/testing_support.h"
#include "job/runners/context.h"
#include "job/runners/native.h"
#include "job/sandbox/testing/install_root.h"
#include "otel/api/testing/recording.h"
#include "otel/api/tracer.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "store/testing/identity_test_fixture.h"
#include "tensorflow/hold.h"
#include "util/crypt/session_tls.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"
#include "versioning/version.h"
#include "worker/jobprocess/testing_support.h"

namespace halyard::worker::testing {

namespace fs = std::filesystem;

// The one recorder of the test binary: a second provider would take the
// spans from the others' tests.
inline const std::shared_ptr<otel::api::testing::RecordingTracerProvider>& spans() { return RecordingSpans(); }

// The version /usr/bin/R reports ("4.2.2"); empty when R does not run.
inline std::string systemRVersion() {
  // popen succeeds even if the shell cannot find Rscript; the error text is discarded and the
  // missing output shows up below as an empty string.
  FILE* p = ::popen("/usr/bin/Rscript -e 'cat(as.character(getRversion()))' 2>/dev/null", "r");
  if (p == nullptr) return "";
  char buf[64] = {};
  // cat prints no newline, so the text needs no trimming. fgets returns null when nothing was
  // printed, and that becomes "".
  std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ::pclose(p);
  return out;
}

inline std::string attr(const otel::api::testing::RecordedSpan& s, const std::string& key) {
  for (const auto& kv : s.attributes) {
    if (kv.Key == key) return kv.Value.AsString();
  }
  return "<none>";
}

// The latest ended span of that name.
inline otel::api::testing::RecordedSpan lastSpan(const std::string& name) {
  // Matches on the name alone, whatever tracer the span came from. If there is none, the result is
  // a default span.
  const auto ended = spans()->Ended();
  for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
    if (it->name == name) return *it;
  }
  return {};
}

// "Key: value" lines in order.
inline std::vector<std::pair<std::string, std::string>> dcfLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first colon followed by a space: "Title: a: b" gives {"Title", "a: b"}.
    // "Title:" with nothing after it has no such separator and gives {"Title:", "<no colon>"}.
    // Repeated keys are kept.
    auto colon = line.find(": ");
    out.push_back(colon == std::string::npos ? std::pair{line, std::string("<no colon>")}
                                             : std::pair{line.substr(0, colon), line.substr(colon + 2)});
  }
  return out;
}

// Tests adjust spec_ or cfg_ and then call create(), which builds a new assembler from the members
// as they stand. The job that results is read back from recording_.
class RContentTest : public store::testing::IdentityTest {
 protected:
  using AppMode = apptypes::AppMode;
  void SetUp() override {
    if (!job::sandbox::testing::CanSandbox()) GTEST_SKIP() << "needs root and the nobody account";
    spans();
    IdentityTest::SetUp();
    rVersion_ = systemRVersion();
    // Missing R is a failure, not a skip. Like the skip above, it leaves SetUp while cfg_ is null,
    // so TearDown restores and deletes nothing.
    ASSERT_FALSE(rVersion_.empty()) << "R is required";
    pyVersion_ = job::sandbox::testing::SystemPythonVersion();
    installRoot_ = job::sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    // Process id and counter give each test its own tree under the shared installation root, for
    // example rjob-4242-0 and then rjob-4242-1.
    root_ = fs::path(installRoot_) / ("rjob-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    cfg_ = job::capabilities::testing::NewSandboxedConfiguration(root_, installRoot_);
    cfg_->R.Enabled = true;
    cfg_->Applications.BriscaBookmarking = true;
    cfg_->Applications.AllowTraceCollection = true;
    // Must come before SetConfig, or TearDown would have nothing but this test's configuration to
    // put back.
    previous_ = config::Config();
    config::SetConfig(cfg_);
    // The server makes the bookmarks root at start-up.
    fs::create_directories(config::BookmarksDir(cfg_->Applications));

    auto owner = MakeUser("owner", "owner", "publisher");
    app_ = MakeApp(owner.PrincipalId, "r-app");
    // The final "4" is the bundle id and must stay equal to spec_.BundleId below.
    bundleDir_ = cfg_->Applications.appsDir + "/" + std::to_string(app_.Id) + "/4";
    fs::create_directories(bundleDir_);
    // The manifest's platform, spec_.RVersion and the installation added to the hold all use
    // rVersion_. Matching is "exact", so a different value in one of them could leave the bundle
    // without an R.
    nlohmann::json manifest = {{"metadata", {{"appmode", "brisca"}, {"entrypoint", "app.R"}}},
                               {"platform", rVersion_}};
    std::ofstream(bundleDir_ + "/manifest.json") << manifest.dump();

    spec_.Id = app_.Id;
    spec_.AppGUID = app_.Guid.String();
    spec_.BundleId = store::storetypes::BundleId(4);
    spec_.Mode = apptypes::AppMode::Brisca;
    spec_.AppDir = bundleDir_;
    spec_.ShortName = "r-app";
    spec_.RVersion = rVersion_;
    spec_.REnvironmentManagement = {true, true};
    spec_.ContentRunAs = spec_.EffectiveRunAs = "nobody";
    spec_.RunningAsCurrentUser = true;
    spec_.TraceCollectionEnabled = true;

    auto r = *r::NewHoldR("exact");
    r->Add({versioning::NewInstallation("/usr/bin/R", *versioning::ParseVersion(rVersion_))});
    auto py = *python::NewHoldPy("exact");
    // Python is optional: with no version found the hold stays empty and R tests can still run.
    // Parsing an empty version and dereferencing the result is avoided as well.
    if (!pyVersion_.empty()) {
      py->Add({versioning::NewInstallation("/usr/bin/python3", *versioning::ParseVersion(pyVersion_))});
    }
    auto local = cruntime::NewEnvironment("Local", "Local", "Local", "", r, py, scrivel::DisabledHoldScrivel(),
                                          tensorflow::DisabledHoldTensorFlow(), "", {},
                                          cruntime::EnvMatchingType{"exact"});
    environments_ = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({local}));
    recording_ = std::make_shared<RecordingRunner>();
  }
  void TearDown() override {
    // cfg_ is null when SetUp stopped early. Otherwise the old configuration returns before the
    // directories of this one are deleted.
    if (cfg_ != nullptr) {
      config::SetConfig(previous_);
      fs::remove_all(root_);
    }
    IdentityTest::TearDown();
  }

  // Builds a new context and assembler at each call, so changes to environments_ or recording_
  // made earlier in the test take effect. The no-op TLS provider keeps session certificates out of
  // these tests.
  std::unique_ptr<RJobAssembler> assembler() {
    auto rc = NewRunnerContext(recording_, cfg_->Server.DataDir);
    return std::make_unique<RJobAssembler>(store_, nullptr, std::make_shared<FixedOwners>(), nullptr,
                                           apps::apikey::NewProvisioner(store_), environments_, nullptr, rc,
                                           util::crypt::NewNoOpSessionTLSProvider());
  }

  Result<std::shared_ptr<Process>> create(const RJobFamily& family, std::shared_ptr<util::CloseScope> scope,
                                          const RJobInput& input) {
    // The assembler is a temporary that ends with this statement, so the returned process must not
    // rely on it. spec_ is read now, and later edits need another call.
    return assembler()->Create(Context::Background(), job::jogger::NewLogger(), spec_, "worker-3", std::move(scope),
                               family, input);
  }

  // The callback drops the messages and values it is given, so closing a scope prints nothing in
  // the test output.
  static std::shared_ptr<util::CloseScope> newScope() {
    return util::NewCloseScope([](std::string_view, std::span<const Value>) {});
  }

  // pyVersion_ may be empty, when no system Python was found; rVersion_ is not empty once SetUp
  // has completed.
  std::string installRoot_, rVersion_, pyVersion_;
  fs::path root_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::AppRecord app_;
  std::string bundleDir_;
  AppSpec spec_;
  std::shared_ptr<cruntime::Environments> environments_;
  std::shared_ptr<RecordingRunner> recording_;
  // Shared by all fixture objects, since googletest creates one for each test and a plain member
  // would restart at 0.
  static inline int counter_ = 0;
};

}  // namespace halyard::worker::testing
