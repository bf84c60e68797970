/*
 * Drives the runner process through its public factory, with a scripted runner in place of a real
 * back end and porters that either record the id they are asked for or fail. The fixture installs
 * a configuration rooted in a temporary directory and puts the former one back afterwards. A test
 * ends its job by calling finish on the runner's last process, which lets the detached watch
 * complete. The meter provider is shared by the whole test program, so each test counts under a
 * tag of its own.
 */
#include "worker/jobprocess/runner_process.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/accessors.h"
#include "config/configuration.h"
#include "job/capabilities/testing_support.h"
#include "otel/api/metric.h"
#include "otel/api/testing/recording.h"
#include "otel/metrics/testing/recorders.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"

namespace halyard::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installed before the first count, so the counter records here.
const std::shared_ptr<otel::api::testing::RecordingMeterProvider>& meters() {
  // The pointer is never deleted, so the provider is still there for a detached watch that counts
  // down while the program exits. The initializer runs once, on the first call.
  static const auto* p = new std::shared_ptr<otel::api::testing::RecordingMeterProvider>([] {
    otel::metrics::testing::InstallRecorders();
    auto m = std::make_shared<otel::api::testing::RecordingMeterProvider>();
    otel::api::SetMeterProvider(m);
    return m;
  }());
  return *p;
}

// Adds up the +1 and -1 recorded under one tag: 1 for a job still running, 0 once it has ended.
double running(const std::string& tag) {
  return meters()->Sum("process.count", {otel::api::StringAttr("process.tag", tag)});
}

// Hands out a process that the test ends by hand, or the start error.
class scriptedRunner final : public job::runners::ProcessRunner {
 public:
  // When set, the start fails before lastId and last are touched, so they keep the values of an
  // earlier start.
  std::optional<Error> startErr;
  // Read at each start, so a test can change it between two jobs.
  std::string remoteId = "native-job";
  // The process of the latest successful start, kept so that the test can finish it.
  std::shared_ptr<job::runners::Process> last;
  job::runners::JobIdentity lastId;

  Status Run(std::shared_ptr<job::jogger::Logger>, std::shared_ptr<job::hostport::HostPorter>,
             const job::runners::JobIdentity&, const launcher::Job&) override {
    return Ok();
  }
  Result<std::shared_ptr<job::runners::Process>> Start(std::shared_ptr<job::jogger::Logger> l,
                                                       const job::runners::JobIdentity& id, const launcher::Job& j,
                                                       const std::vector<jobopt::Option>& o) override {
    // Shares the scripted behaviour of the other entry point, with a background context.
    return StartWithContext(Context::Background(), std::move(l), id, j, o);
  }
  Result<std::shared_ptr<job::runners::Process>> StartWithContext(const Context&, std::shared_ptr<job::jogger::Logger>,
                                                                  const job::runners::JobIdentity& id,
                                                                  const launcher::Job&,
                                                                  const std::vector<jobopt::Option>&) override {
    if (startErr) return Unexpected(*startErr);
    lastId = id;
    // Stop succeeds and Kill fails with a fixed message, so a test can tell which of the two
    // callbacks was reached. The 4242 comes back as the process id.
    last = std::make_shared<job::runners::Process>(
        41, 4242, remoteId, std::chrono::system_clock::now(), [] { return Status(Ok()); },
        [] { return Status(Unexpected(errors::New("kill refused"))); });
    return last;
  }
};

// Records which job it was asked about.
class namingHostPorter final : public job::hostport::HostPorter {
 public:
  // Stays empty until somebody dials, and then holds the id of the latest dial.
  std::string asked;
  Result<util::HostPort> DialHostPort(std::string_view remoteId, job::hostport::Deadline) override {
    asked = remoteId;
    return util::HostPort{"10.1.2.3", 3939};
  }
  Result<util::HostPort> ListenHostPort() override { return util::HostPort{"0.0.0.0", 3939}; }
};

// Never reachable: the ping service gives up at once.
class unreachable final : public job::hostport::HostPorter {
 public:
  Result<util::HostPort> DialHostPort(std::string_view, job::hostport::Deadline) override {
    return Unexpected(errors::New("no such job"));
  }
  Result<util::HostPort> ListenHostPort() override { return Unexpected(errors::New("no such job")); }
};

class RunnerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the recording provider in place before a test can start and count a process.
    meters();
    // The process id in the name keeps test programs running at the same time out of each other's
    // directory.
    root_ = fs::temp_directory_path() / ("runner-process-" + std::to_string(::getpid()));
    cfg_ = job::capabilities::testing::NewRootedConfiguration(root_);
    cfg_->Applications.SharedRunAsUnixGroup = "sharers";
    // Has to be read before SetConfig replaces it, as TearDown puts this value back.
    previous_ = config::Config();
    config::SetConfig(cfg_);
    runner_ = std::make_shared<scriptedRunner>();
  }
  void TearDown() override {
    // The former configuration returns before the directory that the test one points to is
    // deleted.
    config::SetConfig(previous_);
    fs::remove_all(root_);
  }

  // Starts a job with fixed ids, so tests can expect app id 7 and job key "jk". Store and CA are
  // null, and a null session turns the session part off.
  Result<std::shared_ptr<Process>> start(std::shared_ptr<job::hostport::HostPorter> server,
                                         std::shared_ptr<job::hostport::HostPorter> session, const std::string& tag) {
    auto factory = NewRunnerProcessFactory(nullptr, nullptr, runner_);
    return factory->NewProcess(std::move(server), std::move(session))
        ->Start(Context::Background(), job::jogger::NewLogger(), 7, "guid-7", store::storetypes::VariantId(2),
                store::storetypes::BundleId(3), JobKey("jk"), JobSecret("js"), job::jobtag::Tag(tag), {});
  }

  fs::path root_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<scriptedRunner> runner_;
};

TEST_F(RunnerProcess, FailedStartIsReturnedAndNotCounted) {
  runner_->startErr = errors::New("no room on the back end");
  auto p = start(std::make_shared<namingHostPorter>(), nullptr, "tag_failed_start");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "no room on the back end");
  // Looks at each measurement rather than the sum, because a +1 followed by a -1 would also add up
  // to 0 and hide a count that should not exist.
  for (const auto& m : meters()->Measurements()) {
    for (const auto& a : m.attributes) {
      // Attributes can hold other kinds of value, so the kind is checked before the string is
      // read.
      if (a.Value.kind() == otel::api::AttrValue::Kind::String) {
        EXPECT_NE(a.Value.AsString(), "tag_failed_start");
      }
    }
  }
}

TEST_F(RunnerProcess, OutcomeIsRecordedBeforeTheCloseAndTheCounterReturns) {
  auto p = start(std::make_shared<namingHostPorter>(), nullptr, "tag_ended");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const auto& proc = *p;
  EXPECT_EQ(runner_->lastId.SharedGroup, "sharers");
  EXPECT_EQ(runner_->lastId.JobKey.String(), "jk");
  EXPECT_EQ(proc->ProcID(), 4242);
  EXPECT_EQ(proc->GetJobKey().String(), "jk");
  EXPECT_EQ(proc->GetJobSecret().String(), "js");
  // Before the end these are just the initial values, not a result.
  EXPECT_EQ(proc->ExitCode(), 0);
  EXPECT_FALSE(proc->GetError().has_value());
  EXPECT_EQ(running("tag_ended"), 1);
  EXPECT_TRUE(proc->Stop());
  // The scripted message shows that the call went through to the runner's own kill callback and
  // that its error came back unchanged.
  EXPECT_EQ(proc->Kill().error().Message(), "kill refused");

  runner_->last->finish(errors::New("signal: killed"), 137, std::chrono::system_clock::now());
  // This wait is the only synchronization with the detached watch. Exit code, error and count are
  // all settled before the close, so the checks below need no polling.
  auto got = proc->CloseChannel()->ReceiveFor(Duration(5s));
  EXPECT_EQ(got.status, util::RecvStatus::kClosed) << "closed, never written";
  EXPECT_EQ(proc->ExitCode(), 137);
  ASSERT_TRUE(proc->GetError().has_value());
  EXPECT_EQ(proc->GetError()->Message(), "signal: killed");
  EXPECT_EQ(running("tag_ended"), 0);
  // Stop and kill still reach the back end after the end.
  EXPECT_TRUE(proc->Stop());
}

TEST_F(RunnerProcess, ServerAddressIsAskedForTheRemoteJob) {
  // Two different ids show that the address follows the job just started and not a fixed name.
  for (const std::string id : {"native-job", "launcher-job-19"}) {
    SCOPED_TRACE(id);
    runner_->remoteId = id;
    auto hp = std::make_shared<namingHostPorter>();
    auto p = start(hp, nullptr, "tag_addr");
    ASSERT_TRUE(p.has_value());
    auto addr = (*p)->GetServerHostPorter()->DialHostPort(std::chrono::system_clock::now() + 1s);
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->host, "10.1.2.3");
    // The dial passed only a deadline, so the id can have come only from the process itself.
    EXPECT_EQ(hp->asked, id);
    EXPECT_EQ((*p)->GetServerHostPorter()->ListenHostPort()->port, 3939);
    // Lets the detached watch return; it would otherwise keep waiting and hold the process.
    runner_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
  }
}

TEST_F(RunnerProcess, LocalJobGetsTheAddressTheLocalPorterChose) {
  auto hp = job::hostport::NewLocalHostPorter(util::DefaultPortFinder());
  // The porter picks its port here, and the same instance goes into the process, so dialling
  // through the process has to give that port back.
  auto chosen = hp->ListenHostPort();
  ASSERT_TRUE(chosen.has_value());
  auto p = start(hp, nullptr, "tag_local");
  ASSERT_TRUE(p.has_value());
  auto addr = (*p)->GetServerHostPorter()->DialHostPort(std::chrono::system_clock::now() + 1s);
  ASSERT_TRUE(addr.has_value()) << addr.error().Message();
  EXPECT_EQ(addr->port, chosen->port);
  runner_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
}

// What the refresher left in the job directory, as claims.
std::optional<nlohmann::json> tokenClaims(const std::string& jobDir) {
  // A missing file reads as an empty string, which the check below turns into no claims.
  std::ifstream in(jobDir + "/.halyard/session-token");
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The payload lies between the first and the last dot: "aaa.bbb.ccc" gives a = 3 and b = 7, so
  // four characters are skipped and "bbb" is taken. With one dot, or none, a equals b and there is
  // no payload.
  auto a = token.find('.'), b = token.rfind('.');
  if (token.empty() || a == b) return std::nullopt;
  auto payload = util::Base64Decode(token.substr(a + 1, b - a - 1), util::Base64Alphabet::kURL, false);
  if (!payload) return std::nullopt;
  return nlohmann::json::parse(*payload);
}

TEST_F(RunnerProcess, TokenRefresherFollowsItsSettings) {
  struct row {
    const char* name;
    bool withSession;
    bool oauth;
    int64_t intervalSeconds;
    std::string address;
    std::optional<std::string> issuer;  // none: no token written
  };
  // Each of the first three rows switches off one condition and expects no token. The last two
  // expect one, with an issuer that ends in exactly one slash whether or not the address had it.
  const row rows[] = {
      {"no in-session helper", false, true, 60, "https://h.example", std::nullopt},
      {"interval zero", true, true, 0, "https://h.example", std::nullopt},
      {"integrations off", true, false, 60, "https://h.example", std::nullopt},
      {"slash appended", true, true, 60, "https://h.example", "https://h.example/"},
      {"slash kept", true, true, 60, "https://h.example/x/", "https://h.example/x/"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Changes the installed configuration in place, so the settings have to be in before
    // RunSessionPings reads them.
    cfg_->Applications.OAuthIntegrationsEnabled = r.oauth;
    cfg_->Applications.ContentSessionTokenRefreshInterval = config::Duration(std::chrono::seconds(r.intervalSeconds));
    cfg_->Server.Address = r.address;
    // Built from the same app id and job key that start uses, so this is the directory the
    // refresher writes to.
    const std::string jobDir = config::JobDir(cfg_->Server, 7, "jk");
    // Makes sure the path begins with the test's own root before the next step deletes it with
    // everything below.
    ASSERT_EQ(jobDir.rfind(root_.string(), 0), 0u) << jobDir;
    // All rows share this directory, so a token left by one row would be taken for the result of
    // the next.
    fs::remove_all(jobDir);
    fs::create_directories(jobDir);
    auto p = start(std::make_shared<namingHostPorter>(), r.withSession ? std::make_shared<unreachable>() : nullptr,
                   "tag_tokens");
    ASSERT_TRUE(p.has_value());
    auto [ctx, cancel] = WithCancel(Context::Background());
    EXPECT_TRUE((*p)->RunSessionPings(ctx, cancel, job::jogger::NewLogger(), nullptr, nullptr));
    // Read straight after the call without waiting, so the first token has to be written before
    // RunSessionPings returns.
    auto claims = tokenClaims(jobDir);
    if (r.issuer) {
      ASSERT_TRUE(claims.has_value());
      EXPECT_EQ((*claims)["iss"], *r.issuer);
      EXPECT_EQ((*claims)["aud"], "halyard-content");
    } else {
      EXPECT_FALSE(claims.has_value());
    }
    if (r.withSession) {
      // The unreachable helper ends the pings, which cancel the run.
      EXPECT_TRUE(ctx.Wait(Duration(10s)));
    }
    // Ends the context that the refresher's context derives from, so its detached task can finish
    // before the next row.
    cancel();
    runner_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
  }
}

}  // namespace
}  // namespace halyard::worker
