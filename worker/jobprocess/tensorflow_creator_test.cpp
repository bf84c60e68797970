// The model creator's job, assembled for a bundle with its real helpers, and
// the model-server stand-in started for real under the sandbox and
// in-session helpers as the run-as account.
#include "util/testing/built_program.h"
#include "worker/jobprocess/tensorflow_creator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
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
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "worker/jobprocess/testing_support.h"

namespace halyard::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptypes::AppMode;

// The installation root is fixed before any test reads the configuration.
[[maybe_unused]] ::testing::Environment* const kInstallRoot =
    job::sandbox::testing::InstallRootFirst(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);

// Needs no sandbox or database: the creator is built with null collaborators, so neither its
// constructor nor CanCreate may touch them. The answer has to come from the spec alone.
TEST(TensorFlowCreatorRules, TakesModelsOutsideContainersOnly) {
  auto previous = config::Config();
  // A default configuration is in force only while the creator is constructed; the earlier one is
  // back before CanCreate runs, so the cases below do not depend on the default one.
  config::SetConfig(*config::NewDefaultConfiguration());
  auto c = NewTensorFlowProcessCreator(nullptr, nullptr, nullptr, nullptr, nullptr,
                                       testing::NewRunnerContext(nullptr, "/tmp"), nullptr);
  config::SetConfig(previous);
  // Mode and container flag must both fit. The second row differs from the accepted one only in
  // the container flag, the last two only in the mode, so each condition is tested by itself.
  struct Case {
    AppMode mode;
    bool container, want;
  } cases[] = {{AppMode::TensorFlowSavedModel, false, true},
               {AppMode::TensorFlowSavedModel, true, false},
               {AppMode::PythonAPI, false, false},
               {AppMode::API, false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode.String() + (k.container ? " in a container" : ""));
    AppSpec spec;
    spec.Mode = k.mode;
    spec.IsContainer = k.container;
    EXPECT_EQ(c->CanCreate(spec), k.want);
  }
}

// Binds to the function itself, so nothing is called during static initialisation; the recorder is
// reached only through spans().
const auto& spans = testing::RecordingSpans;

// The last ended span of the worker's tracer with that name.
otel::api::testing::RecordedSpan lastSpan(const std::string& name) {
  // The recorder is shared by the tests of the binary and keeps spans of earlier ones, hence the
  // walk from the back. The scope check passes over a span of the same name from another tracer.
  const auto ended = spans()->Ended();
  for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
    if (it->scope == "halyard/worker" && it->name == name) return *it;
  }
  // A missing span comes back default-constructed, not as an error, so callers notice it only
  // through the fields they compare.
  return {};
}

using testing::FixedOwners;
using testing::RecordingRunner;

// Runs each TEST_P against a store backend and a real directory tree. Tests change spec_, cfg_,
// environments_ and recording_ first and call creator() and create() afterwards, because those
// helpers read the members at the moment of the call.
class TensorFlowCreator : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once and leaves cfg_ null, which is how TearDown knows that
    // there is no configuration to restore and no directory to delete.
    if (!job::sandbox::testing::CanSandbox()) GTEST_SKIP() << "needs root and the nobody account";
    // Called for its effect, before any creator of this test exists; the result is not needed
    // here.
    spans();
    IdentityTest::SetUp();
    installRoot_ = job::sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    fs::create_directories(installRoot_ + "/scripts");
    const std::string locale = installRoot_ + "/scripts/with-locale.sh";
    // The installation root outlives a single test, and copy_file without options fails on an
    // existing target, so the script is copied only the first time.
    if (!fs::exists(locale)) {
      fs::copy_file(std::string(HALYARD_SOURCE_DIR) + "/share/scripts/with-locale.sh", locale);
      ::chmod(locale.c_str(), 0755);
    }
    // Process id and counter keep runs and tests apart: in process 4242 the first test gets
    // tf-4242-0 and the second tf-4242-1. TearDown can then delete its own tree without touching
    // the shared root.
    root_ = fs::path(installRoot_) / ("tf-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    cfg_ = job::capabilities::testing::NewSandboxedConfiguration(root_, installRoot_);
    cfg_->TensorFlow.Enabled = true;
    // The old configuration must be saved before SetConfig replaces it. Tests go on editing cfg_
    // after this point and expect the creator to see the change.
    previous_ = config::Config();
    config::SetConfig(cfg_);

    // The model server is run as nobody, so both the script and the directory that holds it are
    // opened to other accounts with 0755.
    modelServer_ = root_.string() + "/model_server";
    fs::copy_file(std::string(HALYARD_SOURCE_DIR) + "/worker/testdata/model_server.py", modelServer_);
    ::chmod(modelServer_.c_str(), 0755);
    ::chmod(root_.c_str(), 0755);

    auto owner = MakeUser("owner", "owner", "publisher");
    app_ = MakeApp(owner.PrincipalId, "model");
    // The last path element is the bundle id and must agree with spec_.BundleId below; an app with
    // id 12 gets <appsDir>/12/3.
    bundleDir_ = cfg_->Applications.appsDir + "/" + std::to_string(app_.Id) + "/3";
    fs::create_directories(bundleDir_);
    std::ofstream(bundleDir_ + "/manifest.json") << R"({"metadata":{"appmode":"tensorflow-saved-model"}})";
    // Modes from create_directories are cut down by the umask. Each level is set explicitly, since
    // a single directory without the search bit would keep the run-as account from the manifest
    // and the model.
    for (const std::string& d : {cfg_->Applications.appsDir, cfg_->Applications.appsDir + "/" + std::to_string(app_.Id),
                                 bundleDir_}) {
      ::chmod(d.c_str(), 0755);
    }
    ::chmod((bundleDir_ + "/manifest.json").c_str(), 0644);

    spec_.Id = app_.Id;
    spec_.AppGUID = app_.Guid.String();
    spec_.BundleId = store::storetypes::BundleId(3);
    spec_.Mode = AppMode::TensorFlowSavedModel;
    spec_.AppDir = bundleDir_;
    spec_.ShortName = "model";
    // Requested and effective account are the same, so the job's user can be compared with
    // "nobody" directly.
    spec_.ContentRunAs = spec_.EffectiveRunAs = "nobody";
    spec_.SchedOpts.InitTimeout = config::Duration(60s);
    environments_ = environmentsWith(tensorflow::NewHoldTensorFlow());
    recording_ = std::make_shared<RecordingRunner>();
  }
  void TearDown() override {
    // Also reached after a skipped SetUp, when cfg_ is still null. The previous configuration goes
    // back before the tree that cfg_ points into is removed.
    if (cfg_ != nullptr) {
      config::SetConfig(previous_);
      fs::remove_all(root_);
    }
    IdentityTest::TearDown();
  }

  // One "Local" environment whose model server is the stand-in, when hold
  // is not the disabled one.
  std::shared_ptr<cruntime::Environments> environmentsWith(std::shared_ptr<tensorflow::HoldTensorFlow> hold) {
    // 2.0.0 is the version the creator asks for. Add is called on the disabled hold too, and the
    // "no model server" row relies on that hold still offering nothing afterwards.
    hold->Add({versioning::NewInstallation(modelServer_, versioning::Version(2, 0, 0))});
    auto local = cruntime::NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), python::DisabledHoldPy(),
                                          scrivel::DisabledHoldScrivel(), hold, "", {},
                                          cruntime::EnvMatchingType{"any"});
    return cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({local}));
  }

  // Takes environments_ as it is now, so a test that swaps the environments must do so before
  // calling this. With kubernetes set, the context gets the cluster host porters before the
  // creator receives it.
  std::shared_ptr<TensorFlowProcessCreator> creator(std::shared_ptr<job::runners::ProcessRunner> runner,
                                                    bool kubernetes = false) {
    auto rc = testing::NewRunnerContext(std::move(runner), cfg_->Server.DataDir);
    if (kubernetes) rc->HostPorterFactoryValue = std::make_shared<testing::ClusterHostPorters>();
    return NewTensorFlowProcessCreator(store_, nullptr, std::make_shared<FixedOwners>(), environments_, nullptr, rc,
                                       util::crypt::NewNoOpSessionTLSProvider());
  }

  Result<std::shared_ptr<Process>> create(TensorFlowProcessCreator& c, std::shared_ptr<util::CloseScope> scope) {
    // The shared secret is a recognisable string so that a test can search the finished job for
    // it. No emitter is passed, as the creator does not use one.
    return c.Create(Context::Background(), job::jogger::NewLogger(), spec_, "worker-secret-0123", "worker-7",
                    std::move(scope), nullptr);
  }

  std::string installRoot_;
  fs::path root_;
  // Null until the sandbox check in SetUp has passed. It is not const, so tests can switch
  // settings while it is the active configuration.
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::AppRecord app_;
  std::string bundleDir_, modelServer_;
  AppSpec spec_;
  std::shared_ptr<cruntime::Environments> environments_;
  std::shared_ptr<RecordingRunner> recording_;
  // Static because googletest builds a new fixture object for each test; an ordinary member would
  // start at 0 every time and the directory names would collide.
  static inline int counter_ = 0;
};

// The recording runner only keeps the job, so this checks what would be launched without starting
// a process.
TEST_P(TensorFlowCreator, JobRunsTheModelServerWithoutCredentials) {
  auto c = creator(recording_);
  auto scope = testing::NewTestScope();
  auto proc = create(*c, scope);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  ASSERT_TRUE(recording_->job.has_value());
  const launcher::Job& job = *recording_->job;
  EXPECT_EQ(job.Name, "run-tensorflow-model-api");
  EXPECT_EQ(recording_->id.Tag.String(), "run_tensorflow");
  EXPECT_EQ(job.User, "nobody");
  EXPECT_EQ(job.WorkingDirectory, cfg_->Mount.appDir);
  EXPECT_TRUE(!job.ExposedPorts || job.ExposedPorts->empty());

  auto listen = (*proc)->GetServerHostPorter()->ListenHostPort();
  ASSERT_TRUE(listen.has_value());
  ASSERT_TRUE(job.Args.has_value());
  ASSERT_GE(job.Args->size(), 5u);
  // Index 4 is TMPDIR, the fifth name in the fixed order checked further down. The gRPC socket
  // path has to lie under this directory.
  const std::string tmp = job.Environment.values->at(4).Value;
  // Only the last five arguments are the model server's own command line; what precedes them is
  // left open. The REST port must be the one the host porter reports, so a listen port of 40001
  // requires --rest_api_port=40001.
  EXPECT_EQ(std::vector<std::string>(job.Args->end() - 5, job.Args->end()),
            (std::vector<std::string>{modelServer_, "--model_base_path=" + cfg_->Mount.appDir, "--port=0",
                                      "--grpc_socket_path=" + tmp + "/tensorflow-serving-grpc-socket",
                                      Sprintf("--rest_api_port=%d", listen->port)}));

  // Nothing on the program's standard input; the product named, no key,
  // token or secret in either environment.
  auto payload = nlohmann::json::parse(job.Stdin);
  // The job's standard input is a JSON document carrying its own "Stdin" and "Environment", apart
  // from the plain variables in job.Environment. Both lists of names are collected so that the
  // credential check covers them alike.
  EXPECT_EQ(payload["Stdin"], "");
  std::vector<std::string> sealed;
  for (const auto& e : payload["Environment"]) sealed.push_back(e["name"]);
  EXPECT_NE(std::find(sealed.begin(), sealed.end(), "KELBROOK_PRODUCT"), sealed.end());
  EXPECT_NE(std::find(sealed.begin(), sealed.end(), "ORVANE_PRODUCT"), sealed.end());
  std::vector<std::string> plain;
  for (const auto& v : *job.Environment.values) plain.push_back(v.Name);
  // The order matters as well as the presence, because the lookup by index above depends on it.
  EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 5),
            (std::vector<std::string>{"USER", "USERNAME", "LOGNAME", "HOME", "TMPDIR"}));
  for (const std::vector<std::string>* names : {&sealed, &plain}) {
    for (const std::string& n : *names) {
      SCOPED_TRACE(n);
      // Substring search, so a prefixed or suffixed name such as MY_TOKEN_FILE would fail as well.
      EXPECT_EQ(n.find("API_KEY"), std::string::npos);
      EXPECT_EQ(n.find("TOKEN"), std::string::npos);
      EXPECT_EQ(n.find("SECRET"), std::string::npos);
    }
  }
  // The loop above looks at names only; this catches the secret's value stored under a harmless
  // name.
  EXPECT_EQ(job.Stdin.find("worker-secret-0123"), std::string::npos);

  // Four phases: the three children end inside the creation span.
  std::vector<std::string> ended;
  for (const auto& s : spans()->Ended()) {
    if (s.scope == "halyard/worker") ended.push_back(s.name);
  }
  // Guards the end() - 4 below. Only the tail is compared because spans of earlier tests may
  // precede it, and the creation span comes last since a parent ends after its children.
  ASSERT_GE(ended.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ended.end() - 4, ended.end()),
            (std::vector<std::string>{"worker.process.context.setup", "worker.process.job.define",
                                      "worker.process.startup", "worker.process.create"}));

  // No real process exists to exit, so the test ends the recorded one by hand, with no error and
  // exit code 0. The process must then close its channel within five seconds.
  recording_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
  EXPECT_EQ((*proc)->CloseChannel()->ReceiveFor(Duration(5s)).status, util::RecvStatus::kClosed);
  scope->Release();
}

TEST_P(TensorFlowCreator, InAClusterTheRESTPortIsExposedUnlessTheSessionProxyFrontsIt) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "content session TLS" : "plain");
    cfg_->Applications.ContentSessionTLS = tls;
    // Without the reset, the job of the plain pass could stand in for one that the TLS pass never
    // delivered.
    recording_->job.reset();
    auto scope = testing::NewTestScope();
    // The creator is a temporary and is gone after this statement, while the process is still used
    // below, so the process may not depend on the creator staying alive.
    auto proc = create(*creator(recording_, true), scope);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    const launcher::Job& job = *recording_->job;
    auto listen = (*proc)->GetServerHostPorter()->ListenHostPort();
    ASSERT_TRUE(listen.has_value());
    ASSERT_GE(job.Args->size(), 5u);
    // Counted from the end: third last, second last, last. The socket lies in /tmp here, not in a
    // directory taken from the job's TMPDIR as in the local case.
    EXPECT_EQ(job.Args->at(job.Args->size() - 3), "--port=0");
    EXPECT_EQ(job.Args->at(job.Args->size() - 2), "--grpc_socket_path=/tmp/tensorflow-serving-grpc-socket");
    // The proxy reaches the model server itself, or the session proxy in
    // front of it with TLS; that port is exposed first, then the session
    // helper's.
    EXPECT_EQ(job.Args->back() == Sprintf("--rest_api_port=%d", listen->port), !tls) << job.Args->back();
    ASSERT_TRUE(job.ExposedPorts.has_value());
    ASSERT_EQ(job.ExposedPorts->size(), 2u);
    EXPECT_EQ((*job.ExposedPorts)[0].TargetPort, listen->port);
    recording_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
    EXPECT_EQ((*proc)->CloseChannel()->ReceiveFor(Duration(5s)).status, util::RecvStatus::kClosed);
    scope->Release();
  }
}

TEST_P(TensorFlowCreator, RefusalsAreRecordedOnTheirPhase) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::string span;
    std::function<void(const Error&)> check;
  };
  // Each arrange only captures the fixture and runs later, inside the loop, after the state has
  // been reset. The span names the phase in which the refusal must be recorded.
  const row rows[] = {
      {"tensorflow off", [&] { cfg_->TensorFlow.Enabled = false; }, "worker.process.create",
       [](const Error& e) {
         EXPECT_EQ(e.Message(), "TensorFlow is not available or not configured on this Orvane Halyard server.");
         auto* d = errors::As<cerrors::DescriptiveError>(e);
         // Inside a lambda this ASSERT leaves only the lambda, which is enough to avoid
         // dereferencing null on the next line; the loop carries on.
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->Code(), 403);
       }},
      {"no model server", [&] { environments_ = environmentsWith(tensorflow::DisabledHoldTensorFlow()); },
       "worker.process.context.setup",
       [](const Error& e) { EXPECT_TRUE(cerrors::IsRebuildError(e)) << e.Message(); }},
      {"start fails", [&] { recording_->startErr = errors::New("no room on the back end"); }, "worker.process.startup",
       [](const Error& e) {
         // The caller gets the runner's error unchanged, while the span carries its own general
         // description.
         EXPECT_EQ(e.Message(), "no room on the back end");
         EXPECT_EQ(lastSpan("worker.process.startup").statusDescription, "error starting process");
       }},
  };
  // Copies taken before the first row; each pass starts from them, so a row's change does not leak
  // into the next and the order of rows is free.
  const AppSpec original = spec_;
  const auto environments = environments_;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    spec_ = original;
    environments_ = environments;
    cfg_->TensorFlow.Enabled = true;
    recording_->startErr.reset();
    recording_->job.reset();
    r.arrange();
    auto scope = testing::NewTestScope();
    // Has to follow arrange(), because the creator is handed environments_ when it is constructed.
    auto proc = create(*creator(recording_), scope);
    ASSERT_FALSE(proc.has_value());
    r.check(proc.error());
    EXPECT_EQ(lastSpan(r.span).status, otel::api::StatusCode::Error);
    // Holds for the failing start too: the recording runner reports startErr without keeping the
    // job.
    EXPECT_EQ(recording_->job.has_value(), false);
    scope->Release();
  }
}

TEST_P(TensorFlowCreator, StartedModelServerServesTheModel) {
  auto c = creator(job::runners::NewNativeRunner(store_, nullptr, nullptr, nullptr));
  auto scope = testing::NewTestScope();
  auto proc = create(*c, scope);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto addr = (*proc)->GetServerHostPorter()->DialHostPort(std::chrono::system_clock::now() + 5s);
  ASSERT_TRUE(addr.has_value()) << addr.error().Message();
  std::pair<int, std::string> answer;
  // The port may be known before the server accepts requests, so it is polled up to 100 times with
  // 100 ms between tries, about ten seconds of waiting. The status starts at 0, which lets the
  // first pass run.
  for (int i = 0; i < 100 && answer.first != 200; i++) {
    answer = testing::CurlGet(*addr, "/v1/models/default");
    if (answer.first != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(answer.first, 200) << answer.second;
  EXPECT_NE(answer.second.find("AVAILABLE"), std::string::npos) << answer.second;

  EXPECT_TRUE((*proc)->Stop());
  // The wait is longer than in the recorded tests because a real process has to end first.
  EXPECT_EQ((*proc)->CloseChannel()->ReceiveFor(Duration(30s)).status, util::RecvStatus::kClosed);
  scope->Release();
}

// Runs each TEST_P once on SQLite and once on Postgres. TakesModelsOutsideContainersOnly is a
// plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(, TensorFlowCreator,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::worker
