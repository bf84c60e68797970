/*
 * Runs the provider's searches, membership questions and lookups against two Slapd servers and a
 * store. The servers are filled once for the suite and only read afterwards, while stored users
 * and groups are created by the test that needs them. A test calls configure before using
 * provider_: it installs the global configuration, builds the provider from the given sections and
 * clears the log. Sections sit in a map ordered by name, so the prefixes a-, b-, c- fix who is
 * asked first, and the expected answers depend on that order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "auth/providers/ldap/auth_provider.h"
#include "auth/providers/ldap/testing/sections.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "logger/debug/regions.h"
#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"
#include "store/users.h"
#include "util/testing/ports.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;
using testing::Slapd;

const std::string kPeople = std::string("ou=people,") + testing::kBaseDN;
const std::string kGroups = std::string("ou=groups,") + testing::kBaseDN;
// No person or group of these tests lies under this base, so a section pointed at it takes their
// DNs for another section's.
const std::string kElsewhere = std::string("ou=elsewhere,") + testing::kBaseDN;
// These DNs serve as provider keys too, which is how stored records are matched with directory
// entries.
std::string userDN(const std::string& uid) { return "uid=" + uid + "," + kPeople; }
std::string groupDN(const std::string& cn) { return "cn=" + cn + "," + kGroups; }

// Two directory servers with one tree shape: carol is on both with another
// address on each, the "eng" groups only on east, "staff" on both.
class DirectoryOperationsTest : public store::testing::IdentityTest {
 protected:
  static void SetUpTestSuite() {
    east_ = new Slapd();
    west_ = new Slapd();
    // Each record ends in an empty line, so the pieces can be joined into one LDIF text.
    auto person = [](const std::string& uid, const std::string& mail) {
      return "dn: " + userDN(uid) + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: Last" + uid +
             "\ngivenName: First" + uid + "\nmail: " + mail + "\n\n";
    };
    // The groupOfNames class requires at least one member, so the list must not be empty.
    auto group = [](const std::string& cn, const std::vector<std::string>& members) {
      std::string g = "dn: " + groupDN(cn) + "\nobjectClass: groupOfNames\ncn: " + cn + "\n";
      for (const std::string& m : members) g += "member: " + userDN(m) + "\n";
      return g + "\n";
    };
    std::string east = person("alice", "alice@example.com") + person("carol", "carol@east.example.com");
    for (const char* g : {"eng", "engage", "engine", "english", "engineers"}) east += group(g, {"alice"});
    east += group("staff", {"alice", "carol"});
    std::string west = person("carol", "carol@west.example.com") + person("dave", "dave@example.com") +
                       group("staff", {"carol", "dave"});
    // The tests depend on these entries, so the run stops at once when they cannot be added.
    if (!east_->Add(east) || !west_->Add(west)) std::abort();
  }
  static void TearDownTestSuite() {
    delete east_;
    delete west_;
    east_ = west_ = nullptr;
  }
  void SetUp() override {
    IdentityTest::SetUp();
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelDebug);
    zqlog::Enable(logger::debug::LDAP);
  }
  void TearDown() override {
    provider_.reset();
    zqlog::Disable(logger::debug::LDAP);
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelInfo);
    // The configuration is global; clearing it keeps later tests from inheriting these sections.
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }

  // UpdateOnSearch is left for the test to set. The group base follows people, so a section sees
  // either both trees or neither.
  static config::LDAPConfig section(const std::string& address, const std::string& people = kPeople) {
    config::LDAPConfig c = testing::Section(address);
    c.UserSearchBaseDN = people;
    c.UserObjectClass = "inetOrgPerson";
    c.UserFirstNameAttribute = "givenName";
    c.UserLastNameAttribute = "sn";
    c.UserEmailAttribute = "mail";
    c.GroupSearchBaseDN = people == kPeople ? kGroups : kElsewhere;
    c.GroupObjectClass = "groupOfNames";
    c.CacheTTL = config::Duration(Duration(15min));
    c.MembershipUpdateInterval = config::Duration(Duration(4h));
    return c;
  }
  // A port just found free should have no listener, so connecting to it fails.
  static std::string down() { return "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort()); }

  void configure(std::map<std::string, config::LDAPConfig> sections) {
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->Authorization.UserGroups = true;
    cfg->LDAP = std::move(sections);
    config::SetConfig(cfg);
    Result<NewProviderResult> made = NewProvider(store_, nullptr);
    ASSERT_TRUE(made) << made.error().Message();
    // Several tests configure a section whose server is down, and that must not count as a
    // preflight error.
    ASSERT_FALSE(made->preflight) << made->preflight->Message();
    provider_ = std::make_shared<AuthProvider>(made->provider, std::make_shared<challenge::PassingEnforcer>(), nullptr);
    // Lines written while the provider was built must not satisfy a later check of the log.
    log_.Reset();
  }
  // The names match the directory's entry, so a differing mail is what makes the profile count as
  // changed; the role publisher differs from the viewer expected for users not stored.
  store::UserRecord storeUser(const std::string& uid, const std::string& mail) {
    store::UserRecord u;
    u.ProviderKey = store::ProviderKey(userDN(uid));
    u.Username = uid;
    u.FirstName = "First" + uid;
    u.LastName = "Last" + uid;
    u.Email = mail;
    u.UserRole = "publisher";
    u.DN = store::NewNullString(userDN(uid), true);
    EXPECT_TRUE(store::CreateUserRecord(*store_, u));
    return u;
  }
  // A group's DN as key ties the record to its directory entry; a key no server knows leaves it to
  // the store alone.
  store::GroupRecord storeGroup(const std::string& name, const std::string& key) {
    store::GroupRecord g;
    g.Name = name;
    g.ProviderKey = store::ProviderKey(key);
    g.DN = store::NewNullString(key, true);
    EXPECT_TRUE(store::CreateGroupRecord(*store_, g));
    return g;
  }
  bool logged(const std::string& line) const { return log_.Text().find(line) != std::string::npos; }

  zqlog::testing::DefaultLoggerCapture log_;
  std::shared_ptr<AuthProvider> provider_;
  static Slapd* east_;
  static Slapd* west_;
};
Slapd* DirectoryOperationsTest::east_ = nullptr;
Slapd* DirectoryOperationsTest::west_ = nullptr;

TEST_P(DirectoryOperationsTest, UserSearchListsEachUserOnceAsTheFirstServerHasItAndStoresOnlyWithUpdateOnSearch) {
  struct Case {
    const char* name;
    bool updateOnSearch;
  };
  for (const Case tc : {Case{"directory records only", false}, Case{"changed profiles stored", true}}) {
    SCOPED_TRACE(tc.name);
    // Both rounds share one store, so each uses another user and another address.
    const std::string mail = std::string("old-") + (tc.updateOnSearch ? "b" : "a") + "@example.com";
    store::UserRecord before = storeUser(tc.updateOnSearch ? "carol" : "alice", mail);
    config::LDAPConfig east = section(east_->Address());
    east.UpdateOnSearch = tc.updateOnSearch;
    // Only east may store. West also has carol, but a-east comes first, so its address is
    // expected; c-down adds nothing but a log line.
    configure({{"a-east", east}, {"b-west", section(west_->Address())}, {"c-down", section(down())}});

    const std::string uid = before.Username;
    Result<std::vector<authcontext::ScoredUser>> found = provider_->SearchUsers(0, uid, 10);
    ASSERT_TRUE(found) << found.error().Message();
    ASSERT_EQ(found->size(), 1u);
    const store::UserRecord& entry = (*found)[0].User;
    EXPECT_EQ(entry.Email, uid == "carol" ? "carol@east.example.com" : "alice@example.com");
    EXPECT_GT((*found)[0].Score, 0);
    // The stored user is the answer only when it was stored.
    EXPECT_EQ(entry.Id, tc.updateOnSearch ? before.Id : 0);
    // The stored record keeps its role publisher, while the plain directory record resolves to
    // viewer.
    EXPECT_EQ(entry.UserRole, tc.updateOnSearch ? "publisher" : "viewer");
    store::UserRecord after = store::GetUserRecord(*store_, before.Id).value();
    // carol's old-b address has become the east one, while alice keeps old-a in the store although
    // the answer showed her directory address.
    EXPECT_EQ(after.Email, tc.updateOnSearch ? entry.Email : mail);
    EXPECT_EQ(after.UserRole, "publisher");
    EXPECT_TRUE(logged("Search results may be incomplete. Error searching for users on 'c-down': "));
  }
  // A name on both servers, and several words: each user once.
  Result<std::vector<authcontext::ScoredUser>> both = provider_->SearchUsers(0, "carol dave", 0);
  ASSERT_TRUE(both);
  std::map<std::string, std::string> mails;
  // A second carol coming later from west would overwrite the east address here and fail the
  // comparison.
  for (const authcontext::ScoredUser& u : *both) mails[u.User.Username] = u.User.Email;
  EXPECT_EQ(mails,
            (std::map<std::string, std::string>{{"carol", "carol@east.example.com"}, {"dave", "dave@example.com"}}));
}

TEST_P(DirectoryOperationsTest, GroupSearchMergesDirectoryAndStoreInPrefixOrderBeforeTheLimit) {
  // The key is the DN of the directory's engine group, so the search finds this record under its
  // old name and renames it.
  store::GroupRecord engine = storeGroup("old-engine", groupDN("engine"));
  storeGroup("englocal", "local-key");
  config::LDAPConfig east = section(east_->Address());
  east.UpdateOnSearch = true;
  configure({{"a-down", section(down())}, {"b-east", east}, {"c-west", section(west_->Address())}});
  struct Case {
    int limit;
    std::vector<std::string> want;
  };
  // The expected order puts shorter names first and equal lengths in alphabetical order: englocal
  // with 8 letters comes before engineers with 9. Limit 3 takes the front of that list, and 0
  // gives nothing rather than everything.
  const Case cases[] = {
      {3, {"eng", "engage", "engine"}},
      {-1, {"eng", "engage", "engine", "english", "englocal", "engineers"}},
      {0, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.limit);
    Result<std::vector<store::GroupRecord>> found = provider_->RemoteSearchGroups("Eng", tc.limit);
    ASSERT_TRUE(found) << found.error().Message();
    std::vector<std::string> names;
    for (const store::GroupRecord& g : *found) {
      names.push_back(g.Name);
      // The stored group stands for its directory entry, renamed.
      if (g.Name == "engine") {
        EXPECT_EQ(g.Id, engine.Id);
      }
    }
    EXPECT_EQ(names, tc.want);
  }
  EXPECT_EQ(store::GetGroupRecord(*store_, engine.Id).value().Name, "engine");
  EXPECT_TRUE(logged("Search results may be incomplete. Error searching for groups on 'a-down': "));
}

TEST_P(DirectoryOperationsTest, MembershipAsksTheDirectoryAndFailsOnlyWhenEveryServerFailed) {
  const std::vector<store::ProviderKey> staff = {store::ProviderKey(groupDN("staff"))};
  const std::vector<store::ProviderKey> eng = {store::ProviderKey(groupDN("eng"))};
  const config::LDAPConfig west = section(west_->Address());
  // This server answers, but the group base does not exist, so the search itself fails; that can
  // be told apart from a failed connection.
  config::LDAPConfig missing = section(west_->Address());
  missing.GroupSearchBaseDN = std::string("ou=missing,") + testing::kBaseDN;
  enum class Failure { kNone, kSearch, kNoConnection };
  struct Case {
    const char* name;
    config::LDAPConfig first, second;
    std::vector<store::ProviderKey> groups;
    bool want;
    Failure err;
  };
  // dave is in staff on west but not in eng, which exists only on east. When both sections fail,
  // swapping them swaps the error returned, which shows that the last failure is the one kept.
  const Case cases[] = {
      {"member on the second server", section(down()), west, staff, true, Failure::kNone},
      {"one server answers no", section(down()), west, eng, false, Failure::kNone},
      {"a user of another section is in none", section(down()), section(west_->Address(), kElsewhere), staff, false,
       Failure::kNone},
      {"no server answers: the second one's error", section(down()), missing, staff, false, Failure::kSearch},
      {"the other order", missing, section(down()), staff, false, Failure::kNoConnection},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    configure({{"a-first", tc.first}, {"b-second", tc.second}});
    Result<bool> member = provider_->IsMemberOf(store::ProviderKey(userDN("dave")), tc.groups);
    if (tc.err != Failure::kNone) {
      ASSERT_FALSE(member);
      // The comparison checks both ways: a search failure must not be ErrNoConnection, and a
      // connection failure must be.
      EXPECT_EQ(errors::Is(member.error(), ErrNoConnection), tc.err == Failure::kNoConnection)
          << member.error().Message();
      EXPECT_TRUE(logged("Access granted via groups may not work. Error getting user membership on 'b-second': "));
      continue;
    }
    ASSERT_TRUE(member) << member.error().Message();
    EXPECT_EQ(*member, tc.want);
    // In each case that succeeds the first section is down, so its failure is logged even though
    // the second one answered.
    EXPECT_TRUE(logged("Access granted via groups may not work. Error getting user membership on 'a-first': "));
  }

  // Without user groups nobody is asked.
  configure({{"a-first", section(down())}});
  auto cfg = config::NewDefaultConfiguration().value();
  cfg->Authorization.UserGroups = false;
  // The provider keeps the sections it was built with; only the setting changes, and IsMemberOf
  // reads it on each call.
  config::SetConfig(cfg);
  Result<bool> off = provider_->IsMemberOf(store::ProviderKey(userDN("dave")), staff);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_FALSE(logged("Error getting user membership"));
}

TEST_P(DirectoryOperationsTest, MemberListsMergeServersAndStoredUsersWithoutStoring) {
  store::UserRecord carol = storeUser("carol", "old@example.com");
  // b-elsewhere uses the same server as a-east but another base, so it reports a mismatch instead
  // of a connection error. West lists carol in staff again, and the east entry wins.
  configure({{"a-east", section(east_->Address())},
             {"b-elsewhere", section(east_->Address(), kElsewhere)},
             {"c-west", section(west_->Address())},
             {"d-down", section(down())}});
  EXPECT_EQ(provider_->ListMembers(store::ProviderKey(groupDN("staff")), 0).value().size(), 0u);
  // With limit 0 no section is asked; otherwise d-down would have logged its failure.
  EXPECT_FALSE(logged("Error listing members"));

  Result<std::vector<store::UserRecord>> members = provider_->ListMembers(store::ProviderKey(groupDN("staff")), -1);
  ASSERT_TRUE(members) << members.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const store::UserRecord& u : *members) got.emplace_back(u.Username, u.Email);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{
                {"alice", "alice@example.com"}, {"carol", "carol@east.example.com"}, {"dave", "dave@example.com"}}));
  // carol is second in the sorted list and carries her stored Id; the answer shows the directory's
  // address while the store keeps the old one.
  EXPECT_EQ((*members)[1].Id, carol.Id);
  EXPECT_EQ(store::GetUserRecord(*store_, carol.Id).value().Email, "old@example.com");
  // The mismatch appears only in the debug form, without the warning prefix that the unreachable
  // server gets.
  EXPECT_TRUE(logged("Error listing members on 'b-elsewhere': "));
  EXPECT_FALSE(logged("Not all group members could be retrieved. Error listing members on 'b-elsewhere'"));
  EXPECT_TRUE(logged("Not all group members could be retrieved. Error listing members on 'd-down': "));
}

TEST_P(DirectoryOperationsTest, LookupsByProviderKeyTryEverySectionAndFailOnlyWhenNoneKnowsTheKey) {
  configure({{"a-elsewhere", section(east_->Address(), kElsewhere)}, {"b-west", section(west_->Address())}});
  Result<store::UserRecord> dave = provider_->LookupUserByProviderKey(store::ProviderKey(userDN("dave")));
  ASSERT_TRUE(dave) << dave.error().Message();
  EXPECT_EQ(dave->Email, "dave@example.com");
  // dave is not stored, so his role is the one resolved for the answer.
  EXPECT_EQ(dave->UserRole, "viewer");
  EXPECT_TRUE(logged("Error looking up for user on 'a-elsewhere': "));
  Result<store::GroupRecord> staff = provider_->LookupGroupByProviderKey(store::ProviderKey(groupDN("staff")));
  ASSERT_TRUE(staff) << staff.error().Message();
  EXPECT_EQ(staff->Name, "staff");
  EXPECT_EQ(staff->DN.String, groupDN("staff"));

  // Every section answers that the key is another one's.
  configure(
      {{"a-elsewhere", section(east_->Address(), kElsewhere)}, {"b-elsewhere", section(west_->Address(), kElsewhere)}});
  Result<store::UserRecord> none = provider_->LookupUserByProviderKey(store::ProviderKey(userDN("dave")));
  ASSERT_FALSE(none);
  // The message is a general one; the reason given by a section is found in the log.
  EXPECT_EQ(none.error().Message(), "Unable to lookup user by provider key");
  Result<store::GroupRecord> noGroup = provider_->LookupGroupByProviderKey(store::ProviderKey(groupDN("staff")));
  ASSERT_FALSE(noGroup);
  EXPECT_EQ(noGroup.error().Message(), "Unable to lookup group by provider key");
  EXPECT_TRUE(logged("Error looking up for group on 'b-elsewhere': "));
}

// TEST_P bodies run only once instantiated; this supplies the backends they run against.
HALYARD_INSTANTIATE_BACKENDS(DirectoryOperationsTest);

}  // namespace
}  // namespace halyard::auth::providers::ldap
