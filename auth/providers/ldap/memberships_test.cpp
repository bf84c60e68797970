/*
 * Runs the membership routines through a real client against a live directory server, and checks
 * the list helpers without one. The fixture starts one server for the suite and loads its entries
 * once, while a test builds its own client and a fresh cache. Besides return values the tests look
 * at the captured log, the cache's answers and the number of searches the server logged, which
 * show the route an answer took.
 */
#include "auth/providers/ldap/memberships.h"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/providers/ldap/client.h"
#include "auth/providers/ldap/errors.h"
#include "auth/providers/ldap/testing/sections.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "logger/debug/regions.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;
using testing::Slapd;

const std::string kPeople = std::string("ou=people,") + testing::kBaseDN;
const std::string kGroups = std::string("ou=groups,") + testing::kBaseDN;
// Builds full DNs from short names, so bob becomes uid=bob,ou=people, followed by the base DN. The
// same strings serve as ids, because the section uses DN as its unique id attribute.
std::string user(const std::string& uid) { return "uid=" + uid + "," + kPeople; }
std::string group(const std::string& cn) { return "cn=" + cn + "," + kGroups; }

class MembershipTest : public ::testing::Test {
 protected:
  // The entries are shared by the tests of this fixture, so changing a membership here can alter
  // the expectations of several of them.
  static void SetUpTestSuite() {
    slapd_ = new Slapd();
    auto person = [](const std::string& uid, const std::string& first) {
      return "dn: " + user(uid) + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
             "\ngivenName: " + first + "\n\n";
    };
    // The blank line at the end closes the LDIF record; without it the next entry would run into
    // this one.
    auto names = [](const std::string& cn, const std::vector<std::string>& members) {
      std::string out = "dn: " + group(cn) + "\nobjectClass: groupOfNames\ncn: " + cn + "\n";
      for (const std::string& m : members) out += "member: " + m + "\n";
      return out + "\n";
    };
    // Several entries exist for one edge case. bob and dave share the first name Ann to expose the
    // sort order, gp names a user who has no entry, both lists bob under two attributes, nested
    // holds a group as its member, and far is a referral object.
    const std::string ldif =
        person("alice", "Alice") + person("bob", "Ann") + person("carol", "Carol") + person("dave", "Ann") +
        names("g1", {user("alice")}) + names("g2", {user("alice")}) + names("g3", {user("alice")}) +
        "dn: " + group("gu") + "\nobjectClass: groupOfUniqueNames\ncn: gu\nuniqueMember: " + user("bob") + "\n\n" +
        "dn: " + group("gp") + "\nobjectClass: posixGroup\ncn: gp\ngidNumber: 500\nmemberUid: carol\n" +
        "memberUid: nobody\n\n" +
        "dn: " + group("both") + "\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: both\n" +
        "member: " + user("bob") + "\nuniqueMember: " + user("bob") + "\n\n" +
        "dn: " + group("mixed") + "\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: mixed\n" +
        "member: " + user("bob") + "\nmember: " + user("alice") + "\nmemberUid: dave\n\n" +
        names("nested", {group("g1")}) +
        "dn: " + group("far") + "\nobjectClass: referral\nobjectClass: extensibleObject\ncn: far\n" +
        "ref: ldap://127.0.0.1:1/cn=far,dc=other,dc=org\n";
    if (!slapd_->Add(ldif)) std::abort();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  // Some assertions search for debug messages, so the level and the LDAP region must be on before
  // a client runs. log_ is constructed before this body and destroyed after the destructor's body,
  // so the capture exists during both changes.
  MembershipTest() {
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelDebug);
    zqlog::Enable(logger::debug::LDAP);
  }
  ~MembershipTest() override {
    zqlog::Disable(logger::debug::LDAP);
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelInfo);
  }

  // The baseline takes the memberOf route. Clearing UserMemberAttribute makes the client fall
  // through to the per-group check, which UserGroupMembershipLookup switches on.
  static config::LDAPConfig section() {
    config::LDAPConfig c = testing::Section(slapd_->Address());
    c.UserFilterBase = "objectClass=inetOrgPerson";
    // Starts with the bar and has no outer parentheses, since the filter builders add them.
    c.GroupFilterBase = "|(objectClass=groupOfNames)(objectClass=groupOfUniqueNames)(objectClass=posixGroup)";
    c.UserFirstNameAttribute = "givenName";
    c.UserLastNameAttribute = "sn";
    c.UniqueIdAttribute = "DN";
    c.GroupUniqueIdAttribute = "DN";
    c.UserMemberAttribute = "memberOf";
    c.UserGroupMembershipLookup = true;
    return c;
  }
  // Replaces cache_ at every call, so cache assertions about a client must come before the next
  // client is built.
  std::shared_ptr<RealClient> client(config::LDAPConfig c) {
    cache_ = NewCacher(Duration(15min), std::make_shared<util::Channel<std::chrono::system_clock::time_point>>(0));
    return NewRealClient("corp", std::make_shared<const config::LDAPConfig>(std::move(c)), cache_);
  }
  // Counts the searches found in the log of the shared server, including those of earlier tests.
  // Compare it with a value taken beforehand rather than with a fixed number.
  static int searches() {
    const std::string log = slapd_->Log();
    int n = 0;
    for (size_t at = log.find(" SRCH base="); at != std::string::npos; at = log.find(" SRCH base=", at + 1)) n++;
    return n;
  }

  zqlog::testing::DefaultLoggerCapture log_;
  std::shared_ptr<Cacher> cache_;
  static Slapd* slapd_;
};
Slapd* MembershipTest::slapd_ = nullptr;

// The first question names g2 alone, but the memberOf route returns the user's full list. The
// cache can then say yes for g3 and also no for gu, although neither was asked about before.
TEST_F(MembershipTest, MemberOfListIsCompleteAndAnswersLaterQuestionsFromTheCache) {
  auto c = client(section());
  Result<bool> in = c->IsMemberOf(user("alice"), {group("g2")});
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_TRUE(*in);
  // Taken after the first question, which had to search; the two that follow must leave the count
  // unchanged.
  const int before = searches();
  in = c->IsMemberOf(user("alice"), {group("g3")});
  ASSERT_TRUE(in);
  EXPECT_TRUE(*in);
  in = c->IsMemberOf(user("alice"), {group("gu")});
  ASSERT_TRUE(in);
  EXPECT_FALSE(*in);
  EXPECT_EQ(searches(), before);
  EXPECT_NE(log_.Text().find("LDAP group membership cache hit: User (" + user("alice") + ")"), std::string::npos);
  // Memberships learned from the full list are not kept as explicit ones.
  EXPECT_FALSE(cache_->IsMemberOfExplicit(user("alice")).member);
}

// With UserMemberAttribute cleared, the requested groups are checked one at a time, so the cache
// may only hold answers for groups that were really asked about.
TEST_F(MembershipTest, PerGroupCheckRecordsExplicitNonMembersAndTakesReferralsAsNo) {
  config::LDAPConfig conf = section();
  conf.UserMemberAttribute.clear();
  auto c = client(conf);
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> groups;
    bool want;
  };
  // The cases share one client and cache, and the assertions after the loop rely on what bob's
  // cases left there.
  const Case cases[] = {
      {"in the second group", user("bob"), {group("g1"), group("gu")}, true},
      {"referral", user("bob"), {group("far")}, false},
      {"member by memberUid", user("carol"), {group("gp")}, true},
      {"no groups asked", user("carol"), {}, false},
      {"user of another section", "uid=x,ou=people,dc=other,dc=org", {group("g1")}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<bool> in = c->IsMemberOf(tc.user, tc.groups);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(*in, tc.want);
  }
  // The first case asked about g1 and gu. bob is in gu, so g1 must be remembered as a definite no:
  // a hit without membership.
  Cacher::Answer bob = cache_->IsMemberOf(user("bob"), {group("g1")});
  EXPECT_TRUE(bob.hit);
  EXPECT_FALSE(bob.member);
  EXPECT_TRUE(cache_->IsMemberOfExplicit(user("bob")).member);
  // g2 was never requested for bob, so the cache must report a miss instead of a no.
  EXPECT_FALSE(cache_->IsMemberOf(user("bob"), {group("g2")}).hit);
  EXPECT_FALSE(cache_->IsMemberOfExplicit("uid=x,ou=people,dc=other,dc=org").hit);
  EXPECT_NE(log_.Text().find("Received LDAP referral error while checking if user '" + user("bob") +
                             "' is a member of group '" + group("far") + "'"),
            std::string::npos);
}

// The memberOf values of alice name groups that are not posixGroup entries. Their lookups end in
// ErrNoMatch, which is logged and skipped, so the answer is a plain no and not an error.
TEST_F(MembershipTest, MemberOfGroupsOutsideTheFilterAreSkippedWithAWarning) {
  config::LDAPConfig conf = section();
  conf.GroupFilterBase = "objectClass=posixGroup";
  Result<bool> in = client(conf)->IsMemberOf(user("alice"), {group("g1")});
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_FALSE(*in);
  EXPECT_NE(log_.Text().find("Warning: Filter settings exclude the group '" + group("g1") + "'"), std::string::npos);
}

TEST_F(MembershipTest, UserGroupsComeFromTheFilterOverGroups) {
  // Sorted by name because a directory search promises no order.
  auto names = [](const std::vector<Group>& gs) {
    std::vector<std::string> out;
    for (const Group& g : gs) out.push_back(g.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto c = client(section());
  User filled;
  Result<std::vector<Group>> gs = c->ListUserGroups(user("bob"), &filled);
  ASSERT_TRUE(gs) << gs.error().Message();
  // The group both matches through member as well as uniqueMember, yet appears once because a
  // search returns an entry once.
  EXPECT_EQ(names(*gs), (std::vector<std::string>{"both", "gu", "mixed"}));
  EXPECT_EQ(filled.FirstName, "Ann");
  gs = c->ListUserGroups(user("carol"), nullptr);
  ASSERT_TRUE(gs);
  EXPECT_EQ(names(*gs), std::vector<std::string>{"gp"});
  // Listing groups leaves no explicit membership in the cache.
  EXPECT_FALSE(cache_->IsMemberOfExplicit(user("bob")).hit);

  // carol has no employeeNumber, so groupMembershipQuery yields no filter and the group search is
  // skipped.
  config::LDAPConfig byAttribute = section();
  byAttribute.GroupMemberAttribute = "memberUid";
  byAttribute.GroupMemberAttributeToUserAttribute = "employeeNumber";
  const int before = searches();
  gs = client(byAttribute)->ListUserGroups(user("carol"), nullptr);
  ASSERT_TRUE(gs);
  EXPECT_TRUE(gs->empty());
  EXPECT_EQ(searches(), before + 1);  // the user's entry alone
}

TEST_F(MembershipTest, MembersAreListedOnceSortedStablyAndNestedGroupsFail) {
  auto c = client(section());
  auto usernames = [](const std::vector<User>& us) {
    std::vector<std::string> out;
    for (const User& u : us) out.push_back(u.Username);
    return out;
  };
  struct Case {
    std::string group;
    std::vector<std::string> want;
  };
  // For mixed, memberUid gives dave first, then the member DNs give bob and alice. Sorting by
  // Alice, Ann, Ann moves alice to the front and leaves dave ahead of bob.
  const Case cases[] = {
      {"both", {"bob"}},
      {"gp", {"carol"}},
      // memberUid users come first among equal first names.
      {"mixed", {"alice", "dave", "bob"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.group);
    Result<std::vector<User>> us = c->ListMembers(group(tc.group), 1);
    ASSERT_TRUE(us) << us.error().Message();
    EXPECT_EQ(usernames(*us), tc.want);
  }
  // The member of nested is the DN of g1, which fails the user filter. One such member fails the
  // whole listing instead of being left out.
  Result<std::vector<User>> us = c->ListMembers(group("nested"), 0);
  ASSERT_FALSE(us);
  EXPECT_TRUE(us.error().SameAs(ErrNoMatch));
  // A DN outside the section's base gives a mismatch error, not an empty member list.
  us = c->ListMembers("cn=x,ou=groups,dc=other,dc=org", 0);
  ASSERT_FALSE(us);
  EXPECT_TRUE(IsClientMismatchError(us.error()));
  EXPECT_EQ(us.error().Message(), "UniqueId belongs to another LDAP");
}

TEST(MemberListTest, DedupKeepsTheFirstOfEachIdIncludingTheEmptyOne) {
  auto u = [](std::string id, std::string first) {
    User x;
    x.UniqueId = std::move(id);
    x.FirstName = std::move(first);
    return x;
  };
  // Deduplication leaves a with Zed, the empty id with Bo, and b with Bo. Sorting puts both Bo
  // entries first in their existing order and Zed last; seeing Zed rather than Al proves that the
  // first a was kept.
  std::vector<User> got = dedupUsers({u("a", "Zed"), u("", "Bo"), u("a", "Al"), u("", "Cy"), u("b", "Bo")});
  sortUsers(got);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].UniqueId, "");
  EXPECT_EQ(got[1].UniqueId, "b");
  EXPECT_EQ(got[2].FirstName, "Zed");
}

}  // namespace
}  // namespace halyard::auth::providers::ldap
