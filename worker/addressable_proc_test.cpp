/*
 * Runs AddressableProc against a real job manager and store, without launching a process. The
 * fixture builds the job directory and the global configuration that the session token depends on.
 * One test covers the address and the calls passed on to the record, the other the conditions
 * under which a token file appears.
 */
#include "worker/addressable_proc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/configuration.h"
#include "job/jogger/jogger.h"
#include "job/manager.h"
#include "store/testing/job_test_fixture.h"
#include "util/fmt.h"

namespace halyard::worker {
namespace {

namespace fs = std::filesystem;

class AddressableProcTest : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    app_ = MakeApp("addr");
    job::ManagerSettings s;
    s.NodeName = "node-a";
    s.SessionPayloadKey = std::string(32, 'P');
    manager_ = job::NewManager(store_, nullptr, TempDir() + "/jobs", s);
    // The path lies under the jobs directory given to the manager and ends in the same key that
    // newProc passes as the job key.
    dir_ = Sprintf("%s/jobs/%d/ADDRKEY000000001", TempDir(), app_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The configuration is global, so it is cleared before the next test can see it.
    config::SetConfig(nullptr);
    JobStoreTest::TearDown();
  }

  std::shared_ptr<AddressableProc> newProc(std::shared_ptr<store::Store> s) {
    std::shared_ptr<job::common_proc::Proc> p = job::common_proc::NewProc(
        {"guid-a", app_, store::storetypes::BundleId(2), store::storetypes::VariantId(0)}, util::NewLeakChecker(),
        util::MakeChannel<bool>(0), "", "root", false, false, 0, nullptr, nullptr, manager_,
        store::storetypes::JobKey("ADDRKEY000000001"), store::storetypes::JobSecret("s"), dir_, dir_);
    return NewAddressableProc(std::move(p), std::move(s));
  }

  // Must run before RunSessionPings, which takes no settings of its own.
  void useTokenSettings(bool on) {
    auto cfg = std::make_shared<config::Configuration>();
    cfg->Applications.OAuthIntegrationsEnabled = on;
    cfg->Applications.ContentSessionTokenRefreshInterval = config::Duration(halyard::Duration(60'000'000'000));
    cfg->Server.Address = "https://halyard.example/";
    config::SetConfig(cfg);
  }

  int64_t app_ = 0;
  std::shared_ptr<job::Manager> manager_;
  std::string dir_;
};

TEST_P(AddressableProcTest, ServerAddressIsOneLoopbackPortKnownAsLocal) {
  auto p = newProc(store_);
  auto hp = p->GetServerHostPorter();
  auto listen = hp->ListenHostPort();
  ASSERT_TRUE(listen) << listen.error().Message();
  EXPECT_EQ(listen->host, "127.0.0.1");
  // Port 0 would mean that no real port had been picked.
  EXPECT_GT(listen->port, 0);
  auto dial = hp->DialHostPort(std::chrono::system_clock::now());
  ASSERT_TRUE(dial);
  EXPECT_EQ(*dial, *listen);
  // The same address every time it is asked for.
  EXPECT_EQ(*p->GetServerHostPorter()->ListenHostPort(), *listen);
  // Before a launch the record's own answers pass through.
  EXPECT_EQ(p->GetJobKey().String(), "");
  EXPECT_EQ(p->GetJobSecret().String(), "s");
  auto st = p->Stop();
  // Stop has no job to act on yet, and the record's error comes through unchanged.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "attempted to stop a nil job");
}

TEST_P(AddressableProcTest, SessionTokenKeptOnlyWhenAskedForAndWithAStore) {
  const std::string token = dir_ + "/.halyard/session-token";
  struct Case {
    bool settingsOn;
    bool withStore;
    bool wantToken;
  };
  // Settings and store are each switched off once; only the row with both leaves a token.
  for (const Case c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
    SCOPED_TRACE(Sprintf("settings %t store %t", c.settingsOn, c.withStore));
    // Clears what an earlier row left, so the file can only come from this one.
    fs::remove_all(dir_ + "/.halyard");
    useTokenSettings(c.settingsOn);
    auto p = newProc(c.withStore ? store_ : nullptr);
    auto [ctx, cancel] = WithCancel(Context::Background());
    EXPECT_TRUE(p->RunSessionPings(ctx, cancel, job::jogger::NewLogger(), nullptr, nullptr));
    // Checked straight after the call, so the first token has to be written before RunSessionPings
    // returns.
    EXPECT_EQ(fs::exists(token), c.wantToken);
    // Ends the context the refresher was run with, before the next row changes the configuration.
    cancel();
  }
}

// TEST_P bodies do not run until the suite is instantiated.
HALYARD_INSTANTIATE_BACKENDS(AddressableProcTest);

}  // namespace
}  // namespace halyard::worker
