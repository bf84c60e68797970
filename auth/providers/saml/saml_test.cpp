/*
 * Builds SAML providers from edited default settings and feeds them hand-made attribute maps, with
 * no HTTP request or signed XML involved. Settings travel through the process-wide configuration:
 * the fixture installs them, provider construction picks them up, and teardown removes them. A
 * refused login comes back as a successful result holding a redirect, so the tests look at the
 * redirect or user ID and then at the stored rows. Steps within one test share a store and build
 * on what earlier steps left there. The attribute readers are tested last, directly and without a
 * store.
 */
#include "auth/providers/saml/saml.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"

namespace halyard::auth::providers::saml {
namespace {

using store::testing::ApiCode;

class SAMLProviderTest : public store::testing::IdentityTest {
 protected:
  void TearDown() override {
    // The configuration outlives the fixture, so it is cleared here to keep one test's settings
    // from reaching the next.
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // A provider over settings edited from the defaults; the IdP is described
  // by the settings alone and never reached here.
  Result<std::shared_ptr<AuthProvider>> make(const std::function<void(config::Configuration&)>& edit,
                                             bool enforcer = false) {
    auto cfg = config::NewDefaultConfiguration().value();
    auto& s = cfg->SAML;
    s.IdPEntityID = "http://idp.test/metadata";
    s.IdPSingleSignOnServiceURL = "http://idp.test/sso";
    s.IdPSigningCertificate = "MIIB";
    // Meets the rule that a user name or e-mail attribute is configured, so a case that leaves it
    // alone fails for its own reason.
    s.EmailAttribute = "mail";
    cfg->Server.Address = "http://halyard.test:3939/";
    // Runs after the defaults above, so a case can clear or replace them as well as add to them.
    edit(*cfg);
    // Must come before NewAuthProvider, which takes no settings argument and reads the current
    // configuration.
    config::SetConfig(cfg);
    return NewAuthProvider(store_, enforcer ? users::NewLockedUserEnforcer() : nullptr, nullptr);
  }
  std::shared_ptr<AuthProvider> provider(const std::function<void(config::Configuration&)>& edit) {
    auto p = make(edit);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // here and null returned; callers stop on the null themselves.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
  // The key is the assertion's unique ID, here the NameID value. The user must exist, since
  // value() is taken without a check.
  store::UserRecord stored(const std::string& key) {
    return store::GetUserByProviderKey(*store_, store::ProviderKey(key)).value();
  }
};

const std::string kWelcome = "/halyard/#/welcome?msg=loginError";

TEST_P(SAMLProviderTest, ConstructionRefusesSettingsThatCannotWork) {
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> edit;
    std::string wantErr;
  };
  // Each edit breaks one rule and leaves the rest valid, so the exact message shows which check
  // refused. The first case sets no unique ID attribute: the default is already NameID, which
  // conflicts with the transient format.
  const std::vector<Case> cases = {
      {"transient NameID as the unique ID", [](config::Configuration& c) { (void)c.SAML.NameIDFormat.UnmarshalText("transient"); },
       "when NameIDFormat is 'transient', the unique ID cannot be 'NameID'"},
      {"no user name or e-mail", [](config::Configuration& c) { c.SAML.EmailAttribute.clear(); },
       "either a username or email attribute name must be configured"},
      {"separator without groups", [](config::Configuration& c) { c.SAML.GroupsSeparator = ","; },
       "SAML.GroupsSeparator requires a group attribute name to be configured"},
      {"role mapping without roles", [](config::Configuration& c) { c.Authorization.UserRoleMapping = true; },
       "Authorization.UserRoleMapping is enabled but SAML is not configured with roles"},
      {"group role mapping without groups", [](config::Configuration& c) { c.Authorization.UserRoleGroupMapping = true; },
       "Authorization.UserRoleGroupMapping is enabled but SAML is not configured with groups"},
      {"both group switches",
       [](config::Configuration& c) {
         // No groups attribute is set either, yet the conflict between the two switches is the
         // error expected.
         c.SAML.GroupsAutoProvision = true;
         c.SAML.GroupsByUniqueId = true;
       },
       "GroupsAutoProvision cannot be used with GroupsByUniqueId. These groups must be created through the Halyard "
       "Server API"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = make(tc.edit);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), tc.wantErr);
  }
  // The IdP settings are checked only where there is an enforcer.
  auto lenient = make([](config::Configuration& c) { c.SAML.IdPSingleSignOnServiceURL = "ftp://x"; });
  EXPECT_TRUE(lenient);
  // The same address as in the lenient call, so the enforcer is the one difference between the two
  // outcomes.
  auto strict = make([](config::Configuration& c) { c.SAML.IdPSingleSignOnServiceURL = "ftp://x"; }, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "the specified IdP Single Sign-On Service is not a valid URL");
}

TEST_P(SAMLProviderTest, ReadsAttributeNamesFromAStoredProfile) {
  auto p = provider([](config::Configuration& c) {
    (void)c.SAML.IdPAttributeProfile.UnmarshalText("okta");
    // Construction still succeeds without an e-mail attribute because the profile supplies the
    // user name attribute.
    c.SAML.EmailAttribute.clear();
  });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->UniqueIDAttribute, "NameID");
  EXPECT_EQ(p->NameIDFormat, "persistent");
  EXPECT_EQ(p->UsernameAttribute, "username");
  EXPECT_EQ(p->GroupsAttribute, "groups");
  EXPECT_EQ(p->SP->SP.BaseURLPath, "/__login__");
  // The URLs are the base path followed by the endpoint's own path: "/__login__" + "/saml/acs".
  EXPECT_EQ(p->SP->SP.GetACSURL(), "/__login__/saml/acs");
  EXPECT_EQ(p->SP->SP.GetMetadataURL(), "/__login__/saml");
  EXPECT_EQ(p->SP->SP.GetRelayStateParam(), "url");
  EXPECT_EQ(p->SP->SP.NameIDFormat, "persistent");
}

TEST_P(SAMLProviderTest, FirstUserIsTheAdministratorAndLaterOnesFollowRegistration) {
  // Registration is off, yet the first login into an empty store must still create a user, or
  // nobody could administer the server.
  auto p = provider([](config::Configuration& c) { c.SAML.RegisterOnFirstLogin = false; });
  ASSERT_NE(p, nullptr);
  auto first = p->handleAssertion({{"NameID", {"u1"}}, {"mail", {"ann@example.org"}}}, "/connect/");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->RedirectPath, "/connect/");
  EXPECT_EQ(first->ResultBody, "{}");
  store::UserRecord ann = stored("u1");
  EXPECT_EQ(first->AuthUserId, ann.Id);
  // With no user name attribute configured, the name is the part of the e-mail address before the
  // "@".
  EXPECT_EQ(ann.Username, "ann");
  EXPECT_EQ(ann.UserRole, "administrator");
  EXPECT_TRUE(ann.Confirmed);

  auto refused = p->handleAssertion({{"NameID", {"u2"}}, {"mail", {"bob@example.org"}}}, "/");
  // A refusal still holds a value; AuthUserId 0 and the welcome redirect are what mark it.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->AuthUserId, 0);
  EXPECT_EQ(refused->RedirectPath, kWelcome);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);

  // A second provider over the same store with registration left at its default: the u2 refused
  // above is now created, as a viewer because a user already exists.
  p = provider([](config::Configuration&) {});
  auto bob = p->handleAssertion({{"NameID", {"u2"}}, {"mail", {"bob@example.org"}}}, "/");
  ASSERT_TRUE(bob && bob->AuthUserId != 0);
  EXPECT_EQ(stored("u2").UserRole, "viewer");
  // The one failure row is bob's refusal; neither successful login adds to it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'"), 1);
}

// Deciding that the store is empty and creating the user must act as one step. If two logins both
// saw no users, both would become administrator.
TEST_P(SAMLProviderTest, SimultaneousFirstLoginsMakeOneAdministrator) {
  auto p = provider([](config::Configuration&) {});
  ASSERT_NE(p, nullptr);
  std::vector<std::thread> logins;
  for (int i = 0; i < 4; i++) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    logins.emplace_back([&, i] {
      const std::string n = "user" + std::to_string(i);
      auto r = p->handleAssertion({{"NameID", {n}}, {"mail", {n + "@example.org"}}}, "/");
      EXPECT_TRUE(r && r->AuthUserId != 0) << (r ? r->RedirectPath : r.error().Message());
    });
  }
  // Joining comes before the counts so that every login has finished, and before the vector goes
  // away, since destroying a joinable std::thread ends the process.
  for (auto& t : logins) t.join();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 4);
  // Which thread wins is not fixed, so the administrator is counted rather than named.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE user_role = 'administrator'"), 1);
}

TEST_P(SAMLProviderTest, UpdatesAnExistingUserFromTheAssertion) {
  auto p = provider([](config::Configuration& c) {
    c.SAML.UsernameAttribute = "uid";
    c.SAML.FirstNameAttribute = "given";
    c.SAML.RoleAttribute = "role";
  });
  ASSERT_NE(p, nullptr);
  MakeUser("admin", "admin", "administrator");
  store::UserRecord u = MakeUser("u1", "Carol", "viewer");
  // Differs from the names in the assertions, so the first case can show that an attribute present
  // without values keeps the stored name.
  u.FirstName = "Caroline";
  ASSERT_TRUE(store::UpdateUserRecord(*store_, u));

  struct Case {
    std::string name;
    sp::Attributes attrs;
    std::string wantRedirect;
    std::string wantUsername, wantFirst, wantRole;
  };
  // The cases run in order on one user. The first turns viewer into publisher and Carol into
  // carol; the second keeps publisher because "chief" is unknown, but still takes "Caro". The
  // remaining four are refused and must leave that state as it is. An attribute without values is
  // accepted, while one missing from the assertion fails the login.
  const std::vector<Case> cases = {
      {"case of the name only, given name without values",
       {{"NameID", {"u1"}}, {"uid", {"carol"}}, {"given", {}}, {"mail", {"c@x"}}, {"role", {"publisher"}}},
       "/", "carol", "Caroline", "publisher"},
      {"an unknown role keeps the stored one",
       {{"NameID", {"u1"}}, {"uid", {"carol"}}, {"given", {"Caro"}}, {"mail", {"c@x"}}, {"role", {"chief"}}},
       "/", "carol", "Caro", "publisher"},
      {"missing given-name attribute",
       {{"NameID", {"u1"}}, {"uid", {"carol"}}, {"mail", {"c@x"}}}, kWelcome, "carol", "Caro", "publisher"},
      {"blank user name", {{"NameID", {"u1"}}, {"uid", {""}}, {"given", {"X"}}, {"mail", {"c@x"}}}, kWelcome, "carol",
       "Caro", "publisher"},
      {"no NameID", {{"uid", {"carol"}}, {"given", {"X"}}, {"mail", {"c@x"}}}, kWelcome, "carol", "Caro", "publisher"},
      {"a prohibited new name", {{"NameID", {"u1"}}, {"uid", {"settings"}}, {"given", {"X"}}, {"mail", {"c@x"}}},
       "/halyard/#/welcome?msg=policyError", "carol", "Caro", "publisher"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = p->handleAssertion(tc.attrs, "/");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->RedirectPath, tc.wantRedirect);
    store::UserRecord now = stored("u1");
    EXPECT_EQ(now.Username, tc.wantUsername);
    // Three of the refused cases carry the given name "X"; finding it here would mean that a
    // failed login was partly saved.
    EXPECT_EQ(now.FirstName, tc.wantFirst);
    EXPECT_EQ(now.UserRole, tc.wantRole);
  }
}

TEST_P(SAMLProviderTest, GroupsComeFromTheAssertionAndGateTheLogin) {
  auto p = provider([](config::Configuration& c) {
    c.SAML.GroupsAttribute = "groups";
    // One value holds the whole list: "a, b,,c" is split at the commas, trimmed, and its empty
    // item dropped, giving a, b and c.
    c.SAML.GroupsSeparator = ",";
    c.SAML.GroupsAutoProvision = true;
    // Membership in b is enough to get in; u1 also has a and c, which are not permitted groups.
    c.SAML.PermittedLoginGroups = {"b"};
  });
  ASSERT_NE(p, nullptr);
  auto in = p->handleAssertion({{"NameID", {"u1"}}, {"mail", {"d@x"}}, {"groups", {"a, b,,c"}}}, "/");
  ASSERT_TRUE(in && in->AuthUserId != 0);
  // Counts memberships by name, so other groups in the store do not matter. With one user, 3 means
  // one row for each name.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users gm JOIN groups g ON g.id = gm.group_id WHERE g.name IN "
                  "('a', 'b', 'c')"),
            3);
  // Two ways to lack b: a list without it, and no groups attribute at all. Both use u2, as neither
  // attempt may store a user.
  for (const sp::Attributes& attrs : {sp::Attributes{{"NameID", {"u2"}}, {"mail", {"e@x"}}, {"groups", {"a, c"}}},
                                      sp::Attributes{{"NameID", {"u2"}}, {"mail", {"e@x"}}}}) {
    auto out = p->handleAssertion(attrs, "/");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->RedirectPath, kWelcome);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
}

TEST(AttributeReaders, ReadValuesAsTheSettingsName) {
  zqlog::DebugLogger debug(zqlog::DefaultLogger(), 0);
  // 70000000000 is above the unsigned 32-bit limit of 4294967295, so the uid reader must give 0
  // instead of a wrapped number.
  const sp::Attributes attrs = {{"mail", {"a@x", "b@x"}}, {"empty", {}}, {"NameID", {"n"}}, {"uid", {"70000000000"}},
                                {"goodUid", {"1234"}}};
  struct Case {
    std::string name;
    std::string want;
    std::string wantErr;
  };
  // An empty name means the setting is not configured and yields an empty value without error; a
  // configured name that the assertion lacks is an error. Of several values the first is taken.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"mail", "a@x", ""},
      {"empty", "", ""},
      {"NameID", "n", ""},
      {"missing", "", "SAML attribute not in assertion: missing"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = getSingleValuedAttribute(debug, attrs, tc.name);
    EXPECT_EQ(got.value_or(""), tc.want);
    EXPECT_EQ(got ? "" : got.error().Message(), tc.wantErr);
  }
  auto noNameID = getSingleValuedAttribute(debug, {{"mail", {"x"}}}, "NameID");
  ASSERT_FALSE(noNameID);
  EXPECT_EQ(noNameID.error().Message(),
            "Attribute mapped from the SAML subject's NameID which is missing from the assertion.");
  EXPECT_EQ(getRoleAttributes(debug, attrs, "mail").value(), (std::vector<std::string>{"a@x", "b@x"}));
  // Unlike the single-value reader, the role reader treats an empty name as an error, so it suits
  // only a configured role attribute.
  EXPECT_EQ(getRoleAttributes(debug, attrs, "").error().Message(), "SAML role attribute not in assertion: ");
  // A missing groups attribute reads as no groups, not as an error.
  EXPECT_EQ(getGroupsFromAssertion(debug, attrs, "missing"), std::vector<std::string>{});
  EXPECT_EQ(getPosixUidAttribute(debug, attrs, "uid"), 0u);
  EXPECT_EQ(getPosixUidAttribute(debug, attrs, "goodUid"), 1234u);
  EXPECT_EQ(getPosixUidAttribute(debug, attrs, ""), 0u);
}

// The TEST_P bodies run through this instantiation; AttributeReaders is a plain TEST and does not
// need it.
HALYARD_INSTANTIATE_BACKENDS(SAMLProviderTest);

}  // namespace
}  // namespace halyard::auth::providers::saml
