#include "cmd/accountctl/uniqueid_rewrite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "auth/providers/ldap/testing/slapd.h"
#include "auth/providers/providers.h"
#include "cmd/accountctl/internal/for_test.h"
#include "config/configuration.h"
#include "store/testing/identity_test_fixture.h"
#include "util/encoding.h"

namespace halyard::accountctl {
namespace {


const std::string kPeople = std::string("ou=people,") + auth::providers::ldap::testing::kBaseDN;
const std::string kGroups = std::string("ou=groups,") + auth::providers::ldap::testing::kBaseDN;
const std::string kAnnGUID("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);

TEST(UniqueIdRewriteTest, TellsDirectoryKeysFromGeneratedAndNumericOnes) {
  struct Case {
    std::string key;
    bool want;
  } cases[] = {
      {util::Base64Encode(kAnnGUID), true},
      {"YWJj", true},
      {"YWI=", true},
      {"p0123456789abcdef", false},  // a generated random key
      {"1234", false},
      {"", false},
      {"YWJ", false},
      {"uid=ann,ou=people", true},
      {"uid-ann", false},
      {"a,b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(updateUniqueIdResults::IsPossiblyLdap(c.key), c.want);
  }
}

// The configuration under test, published for the code that reads it and
// withdrawn afterwards.
class ConfiguredTest : public store::testing::IdentityTest {
 protected:
  void TearDown() override {
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  void configure(const std::string& provider, const std::function<void(config::Configuration&)>& edit = {}) {
    internal::configureProvider(provider, edit);
  }
  std::shared_ptr<auth::authcontext::AuthProvider> provider() {
    auto made = auth::providers::NewProvider(config::Config()->Authentication.Provider.String(), store_, nullptr,
                                             nullptr);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : nullptr;
  }
  std::vector<std::string> groupKeys() {
    std::vector<std::string> keys;
    EXPECT_TRUE(store_->Select(keys, "SELECT provider_key FROM groups ORDER BY name"));
    return keys;
  }
  std::string userKey(int64_t id) {
    std::string key;
    EXPECT_TRUE(store_->Get(key, store_->Rebind("SELECT provider_key FROM users WHERE id = ?"), id));
    return key;
  }
  // Refuses a key write for the named group, as a failing statement would.
  void refuseKeyOf(const std::string& group) {
    if (IsPostgres()) {
      ASSERT_TRUE(store_->Exec("CREATE FUNCTION refuse_key() RETURNS trigger AS $$ BEGIN IF NEW.name = '" + group +
                               "' THEN RAISE EXCEPTION 'key refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql"));
      ASSERT_TRUE(store_->Exec("CREATE TRIGGER refuse_key BEFORE UPDATE ON groups FOR EACH ROW EXECUTE FUNCTION "
                               "refuse_key()"));
    } else {
      ASSERT_TRUE(store_->Exec("CREATE TRIGGER refuse_key BEFORE UPDATE OF provider_key ON groups WHEN NEW.name = '" +
                               group + "' BEGIN SELECT RAISE(ABORT, 'key refused'); END"));
    }
  }
};

TEST_P(ConfiguredTest, RecoveryIdentitiesSwapDNAndBase64UnderASectionsBase) {
  configure("ldap", [](config::Configuration& c) {
    config::LDAPConfig guid;
    guid.UniqueIdAttribute = "objectGUID";
    guid.UserSearchBaseDN = kPeople;
    guid.GroupUniqueIdAttribute = "DN";
    guid.GroupSearchBaseDN = kGroups;
    c.LDAP["corp"] = guid;
  });
  const std::string ann = "uid=ann," + kPeople;
  const std::string staff = "cn=staff," + kGroups;
  struct Case {
    const char* name;
    bool group;
    std::string previous, key, want;
  } cases[] = {
      {"user DN under the base", false, "DN", ann, util::Base64Encode(ann)},
      {"user DN elsewhere", false, "DN", "uid=ann,ou=other,dc=example,dc=com", ""},
      {"user base64 while users are not on DN", false, "entryUUID", util::Base64Encode(ann), ""},
      {"group DN while groups already use DN", true, "DN", staff, ""},
      {"group base64 of a DN under the base", true, "entryUUID", util::Base64Encode(staff), staff},
      {"group base64 of a DN elsewhere", true, "entryUUID", util::Base64Encode("cn=x,dc=other"), ""},
      {"group key that is no base64", true, "entryUUID", "p0123456789abcdef", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.group ? generateFakeGroupUniqueId(c.previous, c.key) : generateFakeUserUniqueId(c.previous, c.key),
              c.want);
  }
}

TEST_P(ConfiguredTest, NormalisingGroupIdsRewritesEveryGroupOrNone) {
  store::UserRecord u = MakeUser("u");
  MakeGroup("alpha", u);
  MakeGroup("beta", u);
  MakeGroup("gamma", u);
  struct Case {
    const char* name;
    bool byName;
  } cases[] = {{"random keys", false}, {"names", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.byName ? "proxy" : "password", [&](config::Configuration& cfg) {
      cfg.Authorization.UserGroups = true;
      if (c.byName) {
        cfg.ProxyAuth.GroupsHeader = "X-Groups";
        cfg.ProxyAuth.GroupsByUniqueId = true;
      }
    });
    auto p = provider();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(store_->Exec("UPDATE groups SET provider_key = 'old-' || name"));
    ::testing::internal::CaptureStderr();
    Status st = normalizeGroupIds(true, *p, *store_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().Message();
    std::vector<std::string> keys = groupKeys();
    ASSERT_EQ(keys.size(), 3u);
    for (const std::string& key : keys) {
      EXPECT_TRUE(err.find(": old-") != std::string::npos) << err;
      if (c.byName) continue;
      EXPECT_EQ(key.size(), 17u);
      EXPECT_EQ(key[0], 'p');
    }
    if (c.byName) {
      EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "beta", "gamma"}));
      EXPECT_NE(err.find("3 groups have been updated. Unique IDs now match groups names"), std::string::npos) << err;
    } else {
      EXPECT_NE(keys[0], keys[1]);
      EXPECT_NE(err.find("3 groups have been updated. Unique IDs were assigned randomly"), std::string::npos) << err;
    }
  }

  // One refused write leaves every group as it was.
  ASSERT_TRUE(store_->Exec("UPDATE groups SET provider_key = 'old-' || name"));
  refuseKeyOf("gamma");
  ::testing::internal::CaptureStderr();
  Status st = normalizeGroupIds(true, *provider(), *store_);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("key refused"), std::string::npos) << st.error().Message();
  EXPECT_EQ(groupKeys(), (std::vector<std::string>{"old-alpha", "old-beta", "old-gamma"}));
}

TEST_P(ConfiguredTest, NormalisingNeedsGroupsAndAProviderOtherThanLDAP) {
  configure("password");
  Status st = normalizeGroupIds(false, *provider(), *store_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "this command can only be executed for groups");
  st = updateLdapUniqueIds(false, "DN", *provider(), *store_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Cannot update LDAP Unique IDs because the authentication provider is 'password' and not 'ldap'.");
}

// Users and groups against a real directory that moved users from DN to
// objectGUID and groups from entryUUID to DN.
class LDAPRewriteTest : public ConfiguredTest {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new auth::providers::ldap::testing::Slapd();
    const std::string ldif =
        "dn: uid=ann," + kPeople + "\nobjectClass: inetOrgPerson\nobjectClass: guidObject\nuid: ann\ncn: Ann\nsn: A\n" +
        "objectGUID:: " + util::Base64Encode(kAnnGUID) + "\n\n" + "dn: uid=bo," + kPeople +
        "\nobjectClass: inetOrgPerson\nuid: bo\ncn: Bo\nsn: B\n\n" + "dn: cn=staff," + kGroups +
        "\nobjectClass: groupOfNames\ncn: staff\nmember: uid=ann," + kPeople + "\n";
    if (!slapd_->Add(ldif)) std::abort();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    ConfiguredTest::SetUp();
    configureDirectory("DN");
  }
  void configureDirectory(const std::string& groupUniqueIdAttribute) {
    configure("ldap", [&](config::Configuration& c) {
      config::LDAPConfig s = internal::slapdSection(slapd_->Address());
      s.UserFirstNameAttribute = "cn";
      s.UserLastNameAttribute = "sn";
      s.UniqueIdAttribute = "objectGUID";
      s.GroupSearchBaseDN = kGroups;
      s.GroupObjectClass = "groupOfNames";
      s.GroupNameAttribute = "cn";
      s.GroupUniqueIdAttribute = groupUniqueIdAttribute;
      c.LDAP["corp"] = s;
    });
  }
  std::string run(bool groups, const std::string& previous, Status* st) {
    auto p = provider();
    EXPECT_NE(p, nullptr);
    ::testing::internal::CaptureStderr();
    *st = updateLdapUniqueIds(groups, previous, *p, *store_);
    return ::testing::internal::GetCapturedStderr();
  }
  static bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

  static auth::providers::ldap::testing::Slapd* slapd_;
};
auth::providers::ldap::testing::Slapd* LDAPRewriteTest::slapd_ = nullptr;

TEST_P(LDAPRewriteTest, UsersFoundByTheirOldDNTakeTheirNewKeyAndTheRestAreReported) {
  const std::string annGUID = util::Base64Encode(kAnnGUID);
  const std::string gone = "uid=gone," + kPeople;
  store::UserRecord ann = MakeUser("uid=ann," + kPeople, "ann");
  store::UserRecord gonner = MakeUser(gone, "gone");
  store::UserRecord local = MakeUser("p0123456789abcdef", "local");
  store::UserRecord digits = MakeUser("12345", "digits");
  Status st;
  std::string out = run(false, "DN", &st);
  ASSERT_TRUE(st) << st.error().Message() << out;
  EXPECT_EQ(userKey(ann.Id), annGUID);
  EXPECT_EQ(userKey(gonner.Id), util::Base64Encode(gone));
  EXPECT_EQ(userKey(local.Id), "p0123456789abcdef");
  EXPECT_EQ(userKey(digits.Id), "12345");
  for (const std::string& line : {
           "The user 'ann' had its unique ID replaced with '" + annGUID + "' .",
           std::string("4 total users"),
           std::string("1 users should be able to login. 3 may not be able to login. 1 users have been updated."),
           std::string("Warning: the following users may not be able to login:"),
           "'gone' is not reachable in LDAP using '" + gone + "' and its new recovery identity is '" +
               util::Base64Encode(gone) + "'.",
           std::string("'local' using 'p0123456789abcdef' is possibly not from LDAP and its identity remains unchanged."),
           std::string("'digits' using '12345' is possibly not from LDAP and its identity remains unchanged."),
           std::string("Warning: Recovery identities are being ignored and can be reverted if necessary."),
           std::string("Warning: the presence of unchanged identities may prevent Halyard to run."),
           std::string("accountctl alter -user-guid <guid> -new-unique-id <identifier>"),
       }) {
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  }

  // A second run finds ann with the key she already has and changes nothing.
  out = run(false, "DN", &st);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(userKey(ann.Id), annGUID);
  EXPECT_FALSE(has(out, "The user 'ann' had its unique ID replaced")) << out;
  EXPECT_TRUE(has(out, "0 users have been updated.")) << out;
}

TEST_P(LDAPRewriteTest, AnEmptyKeyFromTheDirectoryStopsTheRunAndWritesNothing) {
  // ann sorts first and would be rewritten; bo has no objectGUID.
  store::UserRecord ann = MakeUser("uid=ann," + kPeople, "ann");
  store::UserRecord bo = MakeUser("uid=bo," + kPeople, "bo");
  ASSERT_TRUE(store_->Exec("UPDATE users SET first_name = username"));
  Status st;
  std::string out = run(false, "DN", &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid UniqueIdAttribute: empty value returned. Review your LDAP configuration");
  EXPECT_EQ(userKey(ann.Id), "uid=ann," + kPeople);
  EXPECT_EQ(userKey(bo.Id), "uid=bo," + kPeople);
  EXPECT_FALSE(has(out, "total users")) << out;
}

TEST_P(LDAPRewriteTest, GroupsMoveFromTheirOldAttributeToTheirDN) {
  // The stored key is the base64 of the entry's entryUUID, read from the
  // directory through the lookup by DN.
  configureDirectory("entryUUID");
  std::string uuid;
  {
    auto p = provider();
    ASSERT_NE(p, nullptr);
    store::UserRecord u = MakeUser("u");
    store::GroupRecord staff = MakeGroup("staff", u);
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET provider_key = ? WHERE id = ?"),
                             "cn=staff," + kGroups, staff.Id));
    Status st;
    std::string out = run(true, "DN", &st);
    ASSERT_TRUE(st) << st.error().Message() << out;
    ASSERT_TRUE(store_->Get(uuid, "SELECT provider_key FROM groups WHERE name = 'staff'"));
    ASSERT_NE(uuid, "cn=staff," + kGroups);
  }
  store::UserRecord v = MakeUser("v");
  MakeGroup("lost", v);
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET provider_key = ? WHERE name = 'lost'"),
                           util::Base64Encode("cn=lost," + kGroups)));
  configureDirectory("DN");
  Status st;
  std::string out = run(true, "entryUUID", &st);
  ASSERT_TRUE(st) << st.error().Message() << out;
  std::vector<std::string> keys = groupKeys();
  EXPECT_EQ(keys, (std::vector<std::string>{"cn=lost," + kGroups, "cn=staff," + kGroups}));
  EXPECT_TRUE(has(out, "2 total groups")) << out;
  EXPECT_TRUE(has(out, "1 groups should give access to its members. 1 may not give access to its members. 1 groups "
                       "have been updated."))
      << out;
  EXPECT_TRUE(has(out, "its new recovery identity is 'cn=lost," + kGroups + "'.")) << out;
  EXPECT_TRUE(has(out, "accountctl alter -group-guid <guid> -new-unique-id <identifier>")) << out;
}

TEST_P(LDAPRewriteTest, NormalisingIsRefusedForTheDirectory) {
  Status st = normalizeGroupIds(true, *provider(), *store_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot update groups' Unique IDs because the authentication provider is 'ldap'");
}

HALYARD_INSTANTIATE_BACKENDS(ConfiguredTest);
HALYARD_INSTANTIATE_BACKENDS(LDAPRewriteTest);

}  // namespace
}  // namespace halyard::accountctl
