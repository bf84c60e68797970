/*
 * Runs the group helper against two real directory servers that are started once and shared by the
 * fixture's tests. East lists alice in g1 and g2, west in g2 and g3, so g2 shows whether
 * duplicates are dropped and g3 whether west was asked. Unreachable servers are played by a free
 * local port. Many checks read the captured default log, because warnings are visible only there.
 * The UID parser is tested without a directory.
 */
#include "auth/providers/ldap/remote_user_groups.h"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/providers/ldap/lookups.h"
#include "auth/providers/ldap/testing/sections.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "logger/debug/regions.h"
#include "util/testing/ports.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;
using testing::Slapd;

const std::string kPeople = std::string("ou=people,") + testing::kBaseDN;
const std::string kGroups = std::string("ou=groups,") + testing::kBaseDN;
std::string userDN(const std::string& uid) { return "uid=" + uid + "," + kPeople; }
std::string groupDN(const std::string& cn) { return "cn=" + cn + "," + kGroups; }

// A directory with alice, bob and the groups that list alice.
std::string directory(const std::vector<std::string>& aliceGroups) {
  // The blank line after each entry ends it in LDIF; without it the next "dn:" would run into the
  // same entry.
  std::string ldif;
  for (const char* uid : {"alice", "bob"}) {
    ldif += "dn: " + userDN(uid) + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
            "\n\n";
  }
  // Only alice is made a member; bob exists as a user without groups.
  for (const std::string& g : aliceGroups) {
    ldif += "dn: " + groupDN(g) + "\nobjectClass: groupOfNames\ncn: " + g + "\nmember: " + userDN("alice") + "\n\n";
  }
  return ldif;
}

class RemoteUserGroupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    east_ = new Slapd();
    west_ = new Slapd();
    // Aborts the run, since a directory that is only partly filled would make the tests fail for
    // misleading reasons.
    if (!east_->Add(directory({"g1", "g2"})) || !west_->Add(directory({"g2", "g3"}))) std::abort();
  }
  static void TearDownTestSuite() {
    delete east_;
    delete west_;
    east_ = west_ = nullptr;
  }

  // uniqueId sets the key attribute of users only. Groups are always keyed by DN, so the
  // membership tests here take the path that needs no group lookup.
  static std::shared_ptr<Client> client(const std::string& name, const std::string& address,
                                        const std::string& uniqueId = "DN") {
    config::LDAPConfig c = testing::Section(address);
    c.UserFilterBase = "objectClass=inetOrgPerson";
    c.GroupFilterBase = "objectClass=groupOfNames";
    c.UniqueIdAttribute = uniqueId;
    c.GroupUniqueIdAttribute = "DN";
    c.UserMemberAttribute = "memberOf";
    c.UserGroupMembershipLookup = true;
    return testing::NewClient(name, std::move(c));
  }
  // Relies on nothing starting to listen on the port between this call and the connection attempt.
  static std::string down() { return "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort()); }
  static std::shared_ptr<RemoteUserGroupsHelper> helper(bool mirrored, std::vector<std::shared_ptr<Client>> clients,
                                                        Duration delay = Duration(10s)) {
    return NewRemoteUserGroupsHelper(zqlog::DefaultLogger(), zqlog::NewDebugLogger(logger::debug::LDAP), delay,
                                     mirrored, std::move(clients));
  }
  // The key is used as given: a DN for clients keyed by DN, otherwise the result of
  // ToSafeUniqueId.
  static store::UserRecord user(const std::string& name, const std::string& key) {
    store::UserRecord u;
    u.Username = name;
    u.ProviderKey = store::ProviderKey(key);
    return u;
  }
  static std::vector<std::string> names(const std::vector<store::GroupRecord>& groups) {
    std::vector<std::string> out;
    for (const store::GroupRecord& g : groups) out.push_back(g.Name);
    return out;
  }
  // Counts search requests in the server's own log. The servers are shared between tests, so only
  // the difference between two counts means something.
  static int searches(const Slapd& s) {
    const std::string log = s.Log();
    int n = 0;
    for (size_t at = log.find(" SRCH base="); at != std::string::npos; at = log.find(" SRCH base=", at + 1)) n++;
    return n;
  }

  // The helpers log to the default logger, which this captures. It is a fixture member, so each
  // test gets its own.
  zqlog::testing::DefaultLoggerCapture log_;
  static Slapd* east_;
  static Slapd* west_;
};
Slapd* RemoteUserGroupsTest::east_ = nullptr;
Slapd* RemoteUserGroupsTest::west_ = nullptr;

TEST_F(RemoteUserGroupsTest, MirrorsStopAtTheFirstAnswerAndGatherEarlierFailures) {
  const int westBefore = searches(*west_);
  UserGroups got = helper(true, {client("down", down()), client("east", east_->Address()),
                                 client("west", west_->Address())})
                       ->UserGroupsLookup(user("alice", userDN("alice")));
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(names(got.groups), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(got.groups[0].DN.Valid);
  EXPECT_EQ(got.groups[0].ProviderKey.String(), groupDN("g1"));
  // An unchanged count proves that west was not asked at all; the group names alone would not show
  // a request whose answer was dropped.
  EXPECT_EQ(searches(*west_), westBefore);
  ASSERT_TRUE(got.errors.Nonempty());
  // Gathered errors reach the captured log only once they are written out.
  got.errors.LogAll();
  EXPECT_NE(log_.Text().find("LDAP client down error: Could not connect to LDAP client down while searching groups "
                             "for user alice (" +
                             userDN("alice") + "): Unable to connect to LDAP server"),
            std::string::npos)
      << log_.Text();
}

TEST_F(RemoteUserGroupsTest, PartitionsJoinEveryAnswerOnceInTheOrderFirstMet) {
  UserGroups got = helper(false, {client("east", east_->Address()), client("west", west_->Address())})
                       ->UserGroupsLookup(user("alice", userDN("alice")));
  EXPECT_TRUE(got.ok);
  EXPECT_FALSE(got.errors.Nonempty());
  // East gives g1 and g2, west gives g2 and g3; the second g2 is dropped and g3 goes last.
  EXPECT_EQ(names(got.groups), (std::vector<std::string>{"g1", "g2", "g3"}));
}

TEST_F(RemoteUserGroupsTest, UnknownUsersWarnAndKeysOfTheWrongFormAreErrors) {
  // Keyed by entryUUID, so that a well-formed but unknown key ends as no match rather than as an
  // error.
  UserGroups got = helper(false, {client("east", east_->Address(), "entryUUID"),
                                  client("west", west_->Address(), "entryUUID")})
                       ->UserGroupsLookup(user("carol", ToSafeUniqueId("no-such-id")));
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(got.groups.empty());
  EXPECT_FALSE(got.errors.Nonempty());
  // Looking for west's warning also shows that the lookup went on after east did not know the
  // user.
  EXPECT_NE(log_.Text().find("User carol (no-such-id) not found in LDAP client west while looking for groups: No "
                             "matching record"),
            std::string::npos)
      << log_.Text();

  // This client is keyed by DN and "alice" is not one. That is a failure rather than an unknown
  // user, so it is gathered.
  got = helper(true, {client("east", east_->Address())})->UserGroupsLookup(user("alice", "alice"));
  EXPECT_FALSE(got.ok);
  got.errors.LogAll();
  EXPECT_NE(log_.Text().find("Error looking up groups for user alice (alice) with LDAP client east: unique ID is not "
                             "a DN"),
            std::string::npos);
}

TEST_F(RemoteUserGroupsTest, SlowLookupsWarnWithTheServerAndTheCount) {
  // With a delay of zero a lookup that takes any measurable time is over the limit. The "0s"
  // expected below is the rounded time and holds while the lookup stays under half a second.
  UserGroups got = helper(true, {client("east", east_->Address())}, Duration(0s))
                       ->UserGroupsLookup(user("alice", userDN("alice")));
  EXPECT_TRUE(got.ok);
  EXPECT_NE(log_.Text().find("Obtaining group memberships for user alice (" + userDN("alice") +
                             ") took longer than expected (0s in total), 2 groups were returned by LDAP server east."),
            std::string::npos)
      << log_.Text();
  EXPECT_NE(log_.Text().find("ldap_client=east"), std::string::npos);
}

TEST_F(RemoteUserGroupsTest, MembershipTestFailsClosedAndMirrorsTakeTheFirstAnswer) {
  struct Case {
    const char* name;
    bool mirrored;
    std::vector<std::string> servers;  // "down", "east" or "west"
    std::string group;
    bool want;
  };
  // Only west has g3. In the first case east's no ends the search; in the second the same no lets
  // west answer yes. In the third the down server cannot decide, so west does. In the last nobody
  // answers, and the result is false although alice is in g1.
  const Case cases[] = {
      {"mirrors: the first no decides", true, {"east", "west"}, "g3", false},
      {"partitions: any yes decides", false, {"east", "west"}, "g3", true},
      {"mirrors: a failing server is skipped", true, {"down", "west"}, "g3", true},
      {"no server answers", true, {"down"}, "g1", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::shared_ptr<Client>> clients;
    for (const std::string& s : tc.servers) {
      clients.push_back(client(s, s == "down" ? down() : (s == "east" ? east_ : west_)->Address()));
    }
    EXPECT_EQ(helper(tc.mirrored, clients)->IsUserMemberOfAny(userDN("alice"), {groupDN(tc.group)}), tc.want);
  }
}

TEST(PosixUidTest, ReadsUnsigned32BitDecimalsOnly) {
  struct Case {
    std::string in;
    uint32_t want;
    bool warns;
  };
  // 4294967295 is the largest value that fits and 4294967296 the first that does not. A sign is
  // refused even before a small number, and an empty text is the one zero without a warning.
  const Case cases[] = {
      {"", 0, false},         {"1000", 1000, false}, {"4294967295", 4294967295u, false},
      {"4294967296", 0, true}, {"-1", 0, true},       {"+5", 0, true},
      {"abc", 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    // Declared inside the loop so that the warnings of one case are not found by the next.
    zqlog::testing::DefaultLoggerCapture log;
    User u;
    u.PosixUID = tc.in;
    EXPECT_EQ(getPosixUidAttribute(u), tc.want);
    EXPECT_EQ(log.Text().find("Could not parse LDAP.PosixUIDAttribute value '" + tc.in + "'") != std::string::npos,
              tc.warns);
    EXPECT_EQ(log.Text().find("For new users, a new UID will be generated.") != std::string::npos, tc.warns);
  }
}

}  // namespace
}  // namespace halyard::auth::providers::ldap
