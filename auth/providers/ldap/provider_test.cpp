/*
 * Tests how the provider is built and what it reports, without a directory server. Plain tests
 * cover the derived settings and the password file; the two fixtures publish settings, call
 * NewProvider on a test store and inspect its errors, its log output, its attributes and the
 * stored-key checks. Settings must be published before NewProvider runs, and the fixtures withdraw
 * them in TearDown so that they do not leak into the next test.
 */
#include "auth/providers/ldap/provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "store/testing/identity_test_fixture.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;

// A section with complete group settings and a service account.
config::LDAPConfig section(const std::string& base = "dc=example,dc=com") {
  // Complete enough to pass Preflight, so a test can change one setting and know what caused the
  // result. No test here searches or logs in, so the address only has to be filled in.
  config::LDAPConfig c;
  c.ServerAddress = "127.0.0.1:1";
  c.UserSearchBaseDN = "ou=people," + base;
  c.UserObjectClass = "inetOrgPerson";
  c.UsernameAttribute = "uid";
  c.BindDN = "cn=svc," + base;
  c.BindPassword.SetValue("pw");
  c.GroupNameAttribute = "cn";
  c.GroupSearchBaseDN = "ou=groups," + base;
  c.GroupObjectClass = "groupOfNames";
  c.GroupsAutoLookup = true;
  c.UserRoleAttribute = "employeeType";
  c.UserEmailAttribute = "mail";
  c.UserFirstNameAttribute = "givenName";
  return c;
}

// Publishes settings for one test and takes them back after.
class ProviderTest : public store::testing::IdentityTest {
 protected:
  // The settings are process-wide, so they are taken back before the base fixture cleans up.
  void TearDown() override {
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // Returns the same object it has published, so a test can still edit the settings afterwards and
  // NewProvider will see the change.
  std::shared_ptr<config::Configuration> settings(std::map<std::string, config::LDAPConfig> sections) {
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->Authorization.UserGroups = true;
    cfg->LDAP = std::move(sections);
    config::SetConfig(cfg);
    return cfg;
  }
  zqlog::testing::DefaultLoggerCapture log_;
};

TEST(DerivedSettingsTest, FillOnlyWhatIsEmpty) {
  // Only user settings are given, which is why GroupFilterBase stays empty: there is no
  // GroupObjectClass to derive it from. The unique-id and POSIX attributes have fixed defaults and
  // need no input.
  config::LDAPConfig c;
  c.UserObjectClass = "person";
  c.UsernameAttribute = "uid";
  c.UserSearchBaseDN = "ou=people,o=staff";
  AssignDerivedSettings(c);
  EXPECT_EQ(c.UserFilterBase, "objectClass=person");
  EXPECT_EQ(c.UserSearchPattern, "(&(objectClass=person)(uid={username}))");
  EXPECT_EQ(c.UserDNPattern, "uid={username},ou=people,o=staff");
  EXPECT_EQ(c.GroupFilterBase, "");
  EXPECT_EQ(c.UniqueIdAttribute, "DN");
  EXPECT_EQ(c.GroupUniqueIdAttribute, "DN");
  EXPECT_EQ(c.PosixUsernameAttribute, "posix_username");
  EXPECT_EQ(c.PosixUIDAttribute, "posix_uid");

  // UserObjectClass would give "objectClass=person", but the filter base already set wins.
  config::LDAPConfig own;
  own.UserObjectClass = "person";
  own.UserFilterBase = "objectClass=user";
  own.UniqueIdAttribute = "objectGUID";
  AssignDerivedSettings(own);
  EXPECT_EQ(own.UserFilterBase, "objectClass=user");
  EXPECT_EQ(own.UniqueIdAttribute, "objectGUID");
}

TEST(BindPasswordFileTest, LosesOnlyTrailingLineEnds) {
  util::testing::TempDir dir;
  struct Case {
    std::string content, want;
  };
  // The three cases cover repeated CR LF pairs, a space before the line end, which must survive,
  // and a line end inside the password, which must survive too.
  const Case cases[] = {{"s3cret\r\n\r\n", "s3cret"}, {"s3cret \n", "s3cret "}, {"a\nb\n", "a\nb"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.content);
    util::testing::WriteFile(dir / "bind", tc.content, 0600);
    config::LDAPConfig c;
    c.BindPasswordFile = dir / "bind";
    ASSERT_TRUE(loadBindPassword("west", c));
    EXPECT_EQ(c.BindPassword.String(), tc.want);
    EXPECT_EQ(c.BindPassword.Location, "LDAP\"west\".BindPasswordFile");
  }
  // The file exists at this point, so the error can only come from having both settings.
  config::LDAPConfig both;
  both.BindPasswordFile = dir / "bind";
  both.BindPassword.SetValue("x");
  Status st = loadBindPassword("west", both);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ldap: Both BindPassword and BindPasswordFile are defined; use only one");
  config::LDAPConfig missing;
  missing.BindPasswordFile = dir / "none";
  st = loadBindPassword("west", missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "ldap: Could not load the BindPasswordFile: open " + (dir / "none") + ": No such file or directory");
}

TEST_P(ProviderTest, ConstructionFailsOnRoleSwitchesAndReturnsAFailedPreflightBeside) {
  // Each case edits a fresh copy of the good section named "west". An empty err means that
  // construction must succeed and Preflight must pass as well.
  struct Case {
    const char* name;
    std::function<void(config::Configuration&)> edit;
    std::string err;  // "" builds
  };
  const Case cases[] = {
      {"role mapping without a role attribute",
       [](auto& c) {
         c.Authorization.UserRoleMapping = true;
         c.LDAP["west"].UserRoleAttribute.clear();
       },
       "Authorization.UserRoleMapping is enabled but LDAP is not configured with roles"},
      {"role group mapping with local groups",
       [](auto& c) {
         c.Authorization.UserRoleGroupMapping = true;
         c.Authorization.UserGroups = false;
         // Without the service account remote groups are off, and with UserGroups false the local
         // ones are off too, so the mapping has no groups to work with.
         c.LDAP["west"].BindDN.clear();
         c.LDAP["west"].BindPassword.SetValue("");
       },
       "Authorization.UserRoleGroupMapping is enabled but LDAP is not configured with groups"},
      {"role group mapping with remote groups", [](auto& c) { c.Authorization.UserRoleGroupMapping = true; }, ""},
      {"both bind password settings",
       [](auto& c) { c.LDAP["west"].BindPasswordFile = "/nonexistent"; },
       "ldap: Both BindPassword and BindPasswordFile are defined; use only one"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = settings({{"west", section()}});
    tc.edit(*cfg);
    Result<NewProviderResult> p = NewProvider(store_, nullptr);
    if (!tc.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), tc.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_FALSE(p->preflight) << p->preflight->Message();
  }
  // Left in the log by the one case that builds: it turns on UserRoleGroupMapping while the
  // section still has a UserRoleAttribute.
  EXPECT_NE(log_.Text().find("Warning: Authorization.UserRoleGroupMapping ignores the presence of "
                             "LDAP.UserRoleAttribute which should be removed."),
            std::string::npos);

  // Only "west" is broken, so the logged problem must name that section. The provider still comes
  // back, with a client for each section.
  config::LDAPConfig broken = section();
  broken.ServerAddress.clear();
  settings({{"east", section()}, {"west", broken}});
  Result<NewProviderResult> p = NewProvider(store_, nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->preflight);
  EXPECT_EQ(p->preflight->Message(), "There were LDAP configuration errors");
  // The captured log text has its quotes escaped, hence the backslashes in the expected string.
  EXPECT_NE(log_.Text().find("LDAP configuration error in section \\\"west\\\": ServerAddress must be configured"),
            std::string::npos)
      << log_.Text();
  ASSERT_EQ(p->provider->Clients.size(), 2u);
  EXPECT_EQ(p->provider->Clients[0]->Name(), "east");
  // Index 1 is the broken "west"; its client has the derived filter, which shows that the settings
  // are filled in before Preflight judges them.
  EXPECT_EQ(p->provider->Clients[1]->Configuration()->UserFilterBase, "objectClass=inetOrgPerson");
}

TEST_P(ProviderTest, GroupsAreLocalWithoutAServiceAccountAndAttributesFollowTheSections) {
  // Clearing the bind DN and password removes the double bind, which switches off remote groups,
  // automatic lookup and search together. Local groups stay on because settings() enables
  // UserGroups.
  config::LDAPConfig single = section();
  single.BindDN.clear();
  single.BindPassword.SetValue("");
  settings({{"west", single}});
  Result<NewProviderResult> p = NewProvider(store_, nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  const ldap::Provider& local = *p->provider;
  EXPECT_FALSE(local.remoteGroupsEnabled);
  EXPECT_FALSE(local.GroupsAutoLookup);
  EXPECT_FALSE(local.SearchEnabled);
  authcontext::ProviderAttributes a = local.Attributes();
  EXPECT_TRUE(a.Group.GroupsEnabled);
  EXPECT_FALSE(a.Group.ExternalGroupSearch || a.Group.ExternalGroupMembers || a.Group.ExternalGroupId);
  EXPECT_FALSE(a.User.ExternalUserSearch);

  config::LDAPConfig noMail = section();
  noMail.UserEmailAttribute.clear();
  config::LDAPConfig sudo = section();
  sudo.WebSudoMode = true;
  sudo.WebSudoModeDuration = config::Duration(Duration(7min));
  // Section "a" comes first and so supplies the group and search switches as well as the web sudo
  // duration. "b" lacks a mail attribute, so EmailEditableBy falls back to the configured value
  // while names and roles, mapped in both, stay with the provider.
  settings({{"a", sudo}, {"b", noMail}});
  p = NewProvider(store_, nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  a = p->provider->Attributes();
  EXPECT_TRUE(p->provider->GroupsAutoLookup);
  EXPECT_TRUE(a.HandlesLogin && a.SupportsBasicAuth && a.User.ExternalUserData && a.User.ExternalUserId);
  EXPECT_TRUE(a.User.ExternalUserSearch);
  EXPECT_TRUE(a.Group.ExternalGroupOwner);
  EXPECT_FALSE(a.Profile.UniqueUsernames);
  EXPECT_TRUE(a.WebSudoMode);
  EXPECT_EQ(a.WebSudoModeDuration, Duration(7min));
  EXPECT_EQ(a.Profile.EmailEditableBy.String(), "adminandself");
  EXPECT_EQ(a.Profile.NameEditableBy.String(), "provider");
  EXPECT_EQ(a.Profile.RoleEditableBy.String(), "provider");
  EXPECT_EQ(a.Profile.UsernameEditableBy.String(), "provider");

  // Set by hand after construction because NewProvider does not call Validate; the pair is refused
  // only when Validate is asked.
  p->provider->CommonGroupProvisioning = {true, true};
  Status st = p->provider->Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "GroupsAutoProvision cannot be used with GroupsByUniqueId. These groups must be created through the "
            "Halyard Server API");
}

class StoredIdsTest : public store::testing::IdentityTest {
 protected:
  void TearDown() override {
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // Publishes a single section with the given unique-id attribute and builds a provider over the
  // current rows. Construction must succeed even when those rows do not fit, so the test relies on
  // halyardService() being false and calls the checks itself.
  std::shared_ptr<ldap::Provider> provider(const std::string& uniqueId) {
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->Authorization.UserGroups = true;
    config::LDAPConfig c = section();
    c.UniqueIdAttribute = uniqueId;
    cfg->LDAP = {{"corp", c}};
    config::SetConfig(cfg);
    Result<NewProviderResult> p = NewProvider(store_, nullptr);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(p);
    return p ? p->provider : nullptr;
  }
  void user(const std::string& key, const std::string& dn) {
    store::UserRecord u;
    u.ProviderKey = store::ProviderKey(key);
    // The counter keeps usernames distinct when keys share their first eight characters.
    u.Username = key.substr(0, 8) + std::to_string(n_++);
    u.UserRole = "viewer";
    u.DN = store::NewNullString(dn, true);
    Status s = store::CreateUserRecord(*store_, u);
    ASSERT_TRUE(s) << s.error().Message();
  }
  int n_ = 0;
  zqlog::testing::DefaultLoggerCapture log_;
};

TEST_P(StoredIdsTest, StoredKeysMustFitTheUniqueIdSetting) {
  const std::string dn = "uid=a,ou=people,dc=example,dc=com";
  // With no stored users, either setting is accepted; choosing DN still logs the warning.
  EXPECT_TRUE(provider("objectGUID")->validateUsersUniqueId());
  EXPECT_TRUE(provider("DN")->validateUsersUniqueId());
  EXPECT_NE(log_.Text().find("Warning: the configuration for the LDAP server 'corp' relies on Distinguished Names "
                             "(DN) to identify users uniquely."),
            std::string::npos);

  // The DN is under the base but the key is not, so the DN setting finds one belonging row and
  // none relying on it, and fails. The same row suits objectGUID.
  user("AAECAw==", dn);
  Status st = provider("DN")->validateUsersUniqueId();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "'corp' LDAP uses Distinguished Names (DN) to identify users but there are no users relying on it. You "
            "must run 'accountctl alter --update-ids-using' passing the previously used value for UniqueIdAttribute");
  EXPECT_TRUE(provider("objectGUID")->validateUsersUniqueId());

  // Now one row of each kind is stored. The DN setting passes thanks to this row, while objectGUID
  // fails because of it, although the first row still fits.
  user(dn, dn);
  EXPECT_TRUE(provider("DN")->validateUsersUniqueId());
  st = provider("objectGUID")->validateUsersUniqueId();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "'corp' LDAP uses 'objectGUID' to identify users but there are still users relying on Distinguished Names "
            "(DN). You must first run 'accountctl alter --update-ids-using DN'");
  // Only users were stored, so the group check has nothing to object to.
  EXPECT_TRUE(provider("DN")->validateGroupsUniqueId());
}

// TEST_P bodies run only for suites that are instantiated; a new parameterised fixture needs its
// own line here.
HALYARD_INSTANTIATE_BACKENDS(ProviderTest);
HALYARD_INSTANTIATE_BACKENDS(StoredIdsTest);

}  // namespace
}  // namespace halyard::auth::providers::ldap
