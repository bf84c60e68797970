#include "auth/providers/ldap/auth_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "auth/providers/ldap/membership_refresh.h"
#include "auth/providers/ldap/testing/sections.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"
#include "store/users.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;
using store::testing::ApiCode;
using testing::Slapd;

const std::string kPeople = std::string("ou=people,") + testing::kBaseDN;
const std::string kGroups = std::string("ou=groups,") + testing::kBaseDN;
std::string userDN(const std::string& uid) { return "uid=" + uid + "," + kPeople; }
std::string groupDN(const std::string& cn) { return "cn=" + cn + "," + kGroups; }

class NullWriter final : public project::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  io::IOResult Write(std::string_view p) override { return {p.size(), std::nullopt}; }
};

class LDAPLoginTest : public store::testing::IdentityTest {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new Slapd();
    std::string ldif;
    auto person = [&](const std::string& uid, const std::string& role) {
      ldif += "dn: " + userDN(uid) + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: Last" +
              uid + "\ngivenName: First" + uid + "\nmail: " + uid + "@example.com\nuserPassword: " + uid + "-pw\n" +
              (role.empty() ? "" : "employeeType: " + role + "\n") + "\n";
    };
    person("alice", "");
    person("bob", "publisher");
    person("carol", "");
    person("erin", "publisher ");
    for (const char* g : {"staff", "eng"}) {
      ldif += "dn: " + groupDN(g) + "\nobjectClass: groupOfNames\ncn: " + g + "\nmember: " + userDN("alice") +
              "\nmember: " + userDN("bob") + "\n\n";
    }
    if (!slapd_->Add(ldif)) std::abort();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void TearDown() override {
    provider_.reset();
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }

  static config::LDAPConfig section(const std::string& address) {
    config::LDAPConfig c = testing::Section(address);
    c.UserObjectClass = "inetOrgPerson";
    c.UserFirstNameAttribute = "givenName";
    c.UserLastNameAttribute = "sn";
    c.UserEmailAttribute = "mail";
    c.UserRoleAttribute = "employeeType";
    c.GroupObjectClass = "groupOfNames";
    c.GroupsAutoLookup = true;
    c.RegisterOnFirstLogin = true;
    c.UserGroupMembershipLookup = true;
    c.UserMemberAttribute = "memberOf";
    c.CacheTTL = config::Duration(Duration(15min));
    c.MembershipUpdateInterval = config::Duration(Duration(4h));
    return c;
  }
  static std::string down() { return "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort()); }

  // A provider over the sections, with the settings edit applied.
  void configure(std::map<std::string, config::LDAPConfig> sections,
                 const std::function<void(config::Configuration&)>& edit = {}) {
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->Authorization.UserGroups = true;
    cfg->LDAP = std::move(sections);
    if (edit) edit(*cfg);
    config::SetConfig(cfg);
    Result<NewProviderResult> made = NewProvider(store_, nullptr);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_FALSE(made->preflight) << made->preflight->Message();
    provider_ = std::make_shared<AuthProvider>(made->provider, std::make_shared<challenge::PassingEnforcer>(), nullptr);
  }
  // The API code of a form login (0 on success) and its result.
  std::pair<int, authcontext::LoginResult> login(const std::string& user, const std::string& password) {
    authcontext::Request r;
    r.Method = "POST";
    r.Target = "/__login__";
    r.Body = nlohmann::json{{"username", user}, {"password", password}}.dump();
    NullWriter w;
    authcontext::LoginResult result;
    Status s = provider_->HandleLogin(w, r, result);
    return {s ? 0 : ApiCode(s.error()), result};
  }
  store::UserRecord stored(const std::string& uid) {
    return store::GetUserByProviderKey(*store_, store::ProviderKey(userDN(uid))).value();
  }
  std::vector<std::string> groupsOf(int64_t id) {
    std::vector<std::string> out;
    // Held by name: a range over a temporary's value() would dangle.
    const auto listed = store::ListUserGroups(*store_, id);
    for (const store::GroupRecord& g : listed.value()) out.push_back(g.Name);
    std::sort(out.begin(), out.end());
    return out;
  }

  zqlog::testing::DefaultLoggerCapture log_;
  std::shared_ptr<AuthProvider> provider_;
  static Slapd* slapd_;
};
Slapd* LDAPLoginTest::slapd_ = nullptr;

TEST_P(LDAPLoginTest, FirstLoginIsAdministratorAndLaterOnesTakeTheirDirectoryRole) {
  configure({{"a-down", section(down())}, {"b-corp", section(slapd_->Address())}});
  auto [code, result] = login("alice", "alice-pw");
  ASSERT_EQ(code, 0) << log_.Text();
  EXPECT_EQ(result.ResultBody, "{}");
  store::UserRecord alice = stored("alice");
  EXPECT_EQ(result.AuthUserId, alice.Id);
  EXPECT_EQ(alice.UserRole, "administrator");
  EXPECT_EQ(alice.Email, "alice@example.com");
  EXPECT_EQ(alice.FirstName, "Firstalice");
  EXPECT_EQ(alice.DN.String, userDN("alice"));
  EXPECT_TRUE(alice.Confirmed);

  ASSERT_EQ(login("bob", "bob-pw").first, 0);
  EXPECT_EQ(stored("bob").UserRole, "publisher");
  ASSERT_EQ(login("erin", "erin-pw").first, 0);
  EXPECT_EQ(stored("erin").UserRole, "viewer");
  EXPECT_NE(log_.Text().find("Warning: The role value 'publisher ' from the role attribute 'employeeType' for user "
                             "'erin' was received from the LDAP server."),
            std::string::npos)
      << log_.Text();
  // The role value stays unresolvable: the stored role is kept, with the
  // other warning.
  ASSERT_EQ(login("erin", "erin-pw").first, 0);
  EXPECT_NE(log_.Text().find("The user's previous role of 'viewer' will be retained."), std::string::npos);
}

TEST_P(LDAPLoginTest, RefusalsAnswerWithTheCodeOfTheFailureClosestToSuccess) {
  config::LDAPConfig permitted = section(slapd_->Address());
  permitted.PermittedLoginGroups = {groupDN("staff")};
  config::LDAPConfig noRegister = section(slapd_->Address());
  noRegister.RegisterOnFirstLogin = false;
  struct Case {
    const char* name;
    std::map<std::string, config::LDAPConfig> sections;
    std::string user, password;
    int code;
  };
  const Case cases[] = {
      {"wrong password", {{"corp", section(slapd_->Address())}}, "alice", "nope", 30},
      {"star", {{"corp", section(slapd_->Address())}}, "*", "alice-pw", 30},
      {"empty password", {{"corp", section(slapd_->Address())}}, "alice", "", 30},
      {"invalid before down", {{"a", section(slapd_->Address())}, {"b", section(down())}}, "alice", "nope", 30},
      {"down before invalid", {{"a", section(down())}, {"b", section(slapd_->Address())}}, "alice", "nope", 30},
      {"outside permitted groups", {{"corp", permitted}}, "carol", "carol-pw", 98},
      {"only a server down", {{"corp", section(down())}}, "alice", "alice-pw", 63},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    configure(tc.sections);
    EXPECT_EQ(login(tc.user, tc.password).first, tc.code);
  }
  EXPECT_NE(log_.Text().find("Authenticated user is not a member of any permitted group"), std::string::npos);
  EXPECT_NE(log_.Text().find("Unable to verify credentials: "), std::string::npos);
  EXPECT_FALSE(store::GetUserByProviderKey(*store_, store::ProviderKey(userDN("carol"))));

  // On a server with users, one who may not register is refused like a bad
  // password; on an empty one the first user becomes the administrator
  // (alice has no role value, so the update of the same login keeps it).
  configure({{"corp", noRegister}});
  ASSERT_EQ(login("alice", "alice-pw").first, 0);
  EXPECT_EQ(stored("alice").UserRole, "administrator");
  EXPECT_EQ(login("bob", "bob-pw").first, 30);
}

TEST_P(LDAPLoginTest, TwoFirstLoginsAtOnceMakeOneAdministrator) {
  config::LDAPConfig noRegister = section(slapd_->Address());
  noRegister.RegisterOnFirstLogin = false;
  configure({{"corp", noRegister}});
  int codes[2] = {-1, -1};
  std::thread a([&] { codes[0] = login("alice", "alice-pw").first; });
  std::thread b([&] { codes[1] = login("carol", "carol-pw").first; });
  a.join();
  b.join();
  // The later racer is judged as on a server with users: it may not
  // register.
  std::vector<int> sorted{codes[0], codes[1]};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 30}));
  auto users = store::ListAllUsers(*store_).value();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].UserRole, "administrator");
}

TEST_P(LDAPLoginTest, LoginsBringDirectoryGroupsInLineAndCreateThemWhenProvisioning) {
  config::LDAPConfig provisioning = section(slapd_->Address());
  provisioning.GroupsAutoProvision = true;
  configure({{"corp", provisioning}});
  ASSERT_EQ(login("alice", "alice-pw").first, 0) << log_.Text();
  store::UserRecord alice = stored("alice");
  EXPECT_EQ(groupsOf(alice.Id), (std::vector<std::string>{"eng", "staff"}));
  store::GroupRecord staff =
      store::GetGroupRecordByProviderKey(*store_, store::ProviderKey(groupDN("staff")), false).value();
  EXPECT_EQ(staff.DN.String, groupDN("staff"));
  store::LDAPMemberRecord member;
  member.UserId = alice.Id;
  ASSERT_TRUE(store::InNewTransaction(*store_, [&](store::Store& tx) { return lockMember(tx, member); }));
  EXPECT_TRUE(member.NextUpdate.Valid);

  ASSERT_TRUE(slapd_->Modify("dn: " + groupDN("eng") + "\nchangetype: modify\ndelete: member\nmember: " +
                             userDN("alice") + "\n"));
  ASSERT_EQ(login("alice", "alice-pw").first, 0);
  EXPECT_EQ(groupsOf(alice.Id), std::vector<std::string>{"staff"});
  ASSERT_TRUE(slapd_->Modify("dn: " + groupDN("eng") + "\nchangetype: modify\nadd: member\nmember: " +
                             userDN("alice") + "\n"));
}

TEST_P(LDAPLoginTest, BasicCredentialsFindTheUserWithoutUpdatingIt) {
  configure({{"corp", section(slapd_->Address())}});
  ASSERT_EQ(login("bob", "bob-pw").first, 0);
  store::UserRecord bob = stored("bob");
  bob.FirstName = "Changed";
  ASSERT_TRUE(store::UpdateUserRecord(*store_, bob));
  auto basic = [&](const std::string& credentials) {
    authcontext::Request r;
    r.Method = "GET";
    r.Target = "/";
    r.Header.Set("Authorization", "Basic " + util::Base64Encode(credentials));
    return provider_->AuthenticatedUser(r);
  };
  Result<std::optional<store::UserRecord>> got = basic("bob:bob-pw");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Id, bob.Id);
  EXPECT_EQ(stored("bob").FirstName, "Changed");
  got = basic("bob:wrong");
  ASSERT_FALSE(got);
  EXPECT_EQ(ApiCode(got.error()), 30);
  authcontext::Request none;
  none.Method = "GET";
  none.Target = "/";
  got = provider_->AuthenticatedUser(none);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(UserProfileMergeTest, TakesOnlyNonEmptyDifferingDirectoryValues) {
  store::UserRecord local;
  local.Username = "alice";
  local.FirstName = "Alice";
  local.Email = "old@example.com";
  local.DN = store::NewNullString("uid=alice,dc=x", false);
  store::UserRecord directory;
  directory.Username = "alice";
  directory.Email = "new@example.com";
  directory.DN = store::NewNullString("uid=alice,ou=moved,dc=x", true);
  EXPECT_TRUE(updateUserProfile(local, directory));
  EXPECT_EQ(local.FirstName, "Alice");
  EXPECT_EQ(local.Email, "new@example.com");
  EXPECT_EQ(local.DN.String, "uid=alice,ou=moved,dc=x");
  EXPECT_FALSE(local.DN.Valid);
  EXPECT_FALSE(updateUserProfile(local, directory));
}

TEST(LoginErrorPriorityTest, NewerWinsOnATie) {
  EXPECT_EQ(errorPriority(ErrUnauthorized), 4);
  EXPECT_EQ(errorPriority(api::NewApiUserError(107)), 3);
  EXPECT_EQ(errorPriority(errors::Wrap("x", ErrInvalidCreds)), 2);
  EXPECT_EQ(errorPriority(ErrNoConnection), 1);
}

HALYARD_INSTANTIATE_BACKENDS(LDAPLoginTest);

}  // namespace
}  // namespace halyard::auth::providers::ldap
