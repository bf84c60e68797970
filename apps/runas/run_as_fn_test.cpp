/*
 * Checks which account the run-as functions name for visitors under each provider, and the common
 * rules beneath them. The RunAsFunctions fixture installs a known process-wide configuration; its
 * tests make users in the store, get a function from GetRunAsFactory and compare its answer as one
 * string. RunAsDefault uses no store, so it sets and restores the configuration itself.
 */
#include "apps/runas/run_as_fn.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "store/app_record.h"
#include "store/nameservice.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::apps::runas {
namespace {

using worker::apptypes::AppMode;

class RunAsFunctions : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    auto cfg = *config::NewDefaultConfiguration();
    cfg->Applications.RunAs = "hdefault";
    cfg->Applications.RunAsEnabled = true;
    cfg->Applications.RunAsCurrentUser = true;
    // Saved before SetConfig replaces it, so that TearDown can put it back for whatever else in
    // the process reads the same configuration.
    previous_ = config::Config();
    config::SetConfig(cfg);
    store::SetSharedRunAsGroupIdSource([] { return 4242u; });
  }
  void TearDown() override {
    store::SetSharedRunAsGroupIdSource(nullptr);
    config::SetConfig(previous_);
    IdentityTest::TearDown();
  }
  // Each record has the item's own switch on, so in these tests only the mode, the user id and the
  // provider decide whether the visitor's account is used.
  static store::AppRecord app(AppMode mode, const std::string& runAs) {
    store::AppRecord a;
    a.AppMode = mode;
    a.RunAs = store::NullString{runAs, true};
    a.RunAsCurrentUser = true;
    return a;
  }
  // Puts all three fields, or the error text, into one string: "alice,vera,true" is an item of
  // alice's running as its visitor vera.
  static std::string show(const Result<RunAs>& r) {
    if (!r) return "error: " + r.error().Message();
    return r->ContentRunAs + "," + r->EffectiveRunAs + "," + (r->IsCurrentUser ? "true" : "false");
  }
  std::shared_ptr<const config::Configuration> previous_;
};

TEST_P(RunAsFunctions, PamVisitorsRunAsTheAccountOfTheirProviderKey) {
  // The first case needs a host that names uid 65534 nobody.
  auto byUid = MakeUser("_pam_uid_65534", "nob");
  auto byName = MakeUser("_pam_u_carol", "carol");
  auto odd = MakeUser("weird-key", "odd");
  // 4000000000 fits in 32 bits, so it gets past the number check and fails in the host lookup: the
  // text says unknown, not invalid. The host must have no account with that uid.
  auto unknownUid = MakeUser("_pam_uid_4000000000", "ghost");
  GetRunAsFn pam = GetRunAsFactory(store_, "pam");
  const store::AppRecord dash = app(AppMode::PythonDash, "alice");
  struct Case {
    store::AppRecord app;
    int64_t user;
    std::string want;
  } cases[] = {
      {dash, byUid.Id, "alice,nobody,true"},
      {dash, byName.Id, "alice,carol,true"},  // no lookup: the check refuses it later
      {dash, 0, "alice,alice,false"},
      {app(AppMode::API, "alice"), byUid.Id, "alice,alice,false"},
      {dash, odd.Id,
       Sprintf("error: Could not determine the Unix account for user %d; perhaps not a PAM account: provider key did "
               "not have the prefix _pam_u_",
               odd.Id)},
      {dash, unknownUid.Id,
       Sprintf("error: Could not determine the Unix account for user %d; perhaps not a PAM account: could not look up "
               "Unix user by UID 4000000000: user: unknown userid 4000000000",
               unknownUid.Id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(show(pam(c.app, c.user)), c.want);
  }
}

TEST_P(RunAsFunctions, DirectoryProvidersUseTheNameServiceAccount) {
  auto withAccount = MakeUser("ldap-1", "vera");
  auto without = MakeUser("ldap-2", "walt");
  // Only vera gets a name-service row. walt has none, and his case shows the fallback to the
  // item's account.
  store::NSSPosixUser account{withAccount.Id, 70001, 4242, "vera"};
  ASSERT_TRUE(store::CreateNSSPosixUser(*store_, account));
  const store::AppRecord voila = app(AppMode::JupyterVoila, "alice");
  for (const char* provider : {"ldap", "saml", "oauth2"}) {
    SCOPED_TRACE(provider);
    GetRunAsFn f = GetRunAsFactory(store_, provider);
    EXPECT_EQ(show(f(voila, withAccount.Id)), "alice,vera,true");
    EXPECT_EQ(show(f(voila, without.Id)), "alice,alice,false");
    EXPECT_EQ(show(f(app(AppMode::Static, "alice"), withAccount.Id)), "alice,alice,false");
  }
  // Every other provider never runs content as its visitor.
  EXPECT_EQ(show(GetRunAsFactory(store_, "password")(voila, withAccount.Id)), "alice,alice,false");
  // Provider names are matched exactly, so the capitals lead to plain GetRunAs.
  EXPECT_EQ(show(GetRunAsFactory(store_, "LDAP")(voila, withAccount.Id)), "alice,alice,false");
}

HALYARD_INSTANTIATE_BACKENDS(RunAsFunctions);

TEST(RunAsDefault, ItemAccountSwitchAndEligibility) {
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Applications.RunAs = "hdefault";
  cfg->Applications.RunAsEnabled = true;
  cfg->Applications.RunAsCurrentUser = true;
  auto previous = config::Config();
  config::SetConfig(cfg);
  store::AppRecord a;
  a.AppMode = AppMode::Brisca;
  a.RunAs = store::NullString{"alice", true};
  EXPECT_EQ(GetRunAs(a, 7)->EffectiveRunAs, "alice");
  a.RunAs = store::NullString{"", true};
  EXPECT_EQ(GetRunAs(a, 7)->ContentRunAs, "hdefault");
  a.RunAs = store::NullString{"alice", true};
  EXPECT_FALSE(AllowsRunAsCurrentUser(a));  // the item's own switch is off
  a.RunAsCurrentUser = true;
  EXPECT_TRUE(AllowsRunAsCurrentUser(a));
  // The item's switch and the configuration's are both on by now, so the mode alone causes each
  // refusal.
  for (AppMode m : {AppMode::API, AppMode::PythonAPI, AppMode::TensorFlowSavedModel, AppMode::Static,
                    AppMode::ScrivelStatic, AppMode::JupyterStatic, AppMode::Proxied, AppMode::PythonFastAPI}) {
    a.AppMode = m;
    EXPECT_FALSE(AllowsRunAsCurrentUser(a)) << m.Number();
  }

  // The record still names alice and has its own switch on; with both settings off, neither
  // counts.
  auto off = *config::NewDefaultConfiguration();
  off->Applications.RunAs = "hdefault";
  off->Applications.RunAsEnabled = false;
  off->Applications.RunAsCurrentUser = false;
  config::SetConfig(off);
  a.AppMode = AppMode::Brisca;
  EXPECT_EQ(GetRunAs(a, 7)->EffectiveRunAs, "hdefault");
  EXPECT_FALSE(AllowsRunAsCurrentUser(a));
  config::SetConfig(previous);
}

}  // namespace
}  // namespace halyard::apps::runas
