/*
 * Runs the real client against a live slapd that is filled once and shared by the whole suite.
 * Each test builds its own section settings and client, with or without a service account, so that
 * both bind forms meet the same entries. The entries are chosen for their awkward names, such as
 * commas, number signs, stars and non-ASCII letters, to show that escaping holds in DNs as well as
 * in filters. Failure tests use wrong passwords, foreign DNs and a port where nothing listens.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "api/api_error.h"
#include "auth/providers/ldap/client.h"
#include "auth/providers/ldap/errors.h"
#include "auth/providers/ldap/lookups.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "util/encoding.h"
#include "util/testing/ports.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;
using testing::Slapd;

const std::string kPeople = std::string("ou=people,") + testing::kBaseDN;
const std::string kGroups = std::string("ou=groups,") + testing::kBaseDN;
// 16 bytes with a NUL, filter specials and bytes from 0x80.
const std::string kAliceGUID("\x00\x11(*)\\\x80\x9a\xff\x01\x02\x03\x04\x05\x06\x07", 16);

User named(const std::string& username) {
  User u;
  u.Username = username;
  return u;
}

// Builds one LDIF entry. rdnValue must already be escaped for a DN, while uid brings its own
// separator: ": alice" for plain text, ":: " followed by base64 for a value that LDIF cannot carry
// as plain text. extra is either empty or whole lines ending in a newline, so that the entry
// closes with the blank line LDIF needs between records.
std::string person(const std::string& rdnValue, const std::string& uid, const std::string& password,
                   const std::string& extra = "") {
  return "dn: uid=" + rdnValue + "," + kPeople + "\nobjectClass: inetOrgPerson\nobjectClass: guidObject\nuid" + uid +
         "\ncn: " + "Person\nsn: Person\nuserPassword: " + password + "\n" + extra + "\n";
}

class DirectoryClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new Slapd();
    // The two twins share a description so that a search can be made ambiguous, and the groups
    // star* and stars differ only in whether the last character is a literal star.
    const std::string ldif =
        person("alice", ": alice", "alice-pw",
               "givenName: Alice\nmail: alice@example.com\nemployeeType: publisher\nobjectGUID:: " +
                   util::Base64Encode(kAliceGUID) + "\n") +
        person("bob", ": bob", "bob-pw", "givenName: Bob\nmail: bob@example.com\n") +
        person("o\\,k", ": o,k", "comma-pw") + person("\\#lead", ": #lead", "hash-pw") +
        person("j\xc3\xb6rg", ":: " + util::Base64Encode("j\xc3\xb6rg"), "umlaut-pw") +
        person("twin1", ": twin1", "t1", "description: twin\n") + person("twin2", ": twin2", "t2", "description: twin\n") +
        "dn: cn=staff," + kGroups + "\nobjectClass: groupOfNames\ncn: staff\nmember: uid=alice," + kPeople + "\n\n" +
        "dn: cn=star*," + kGroups + "\nobjectClass: groupOfNames\ncn: star*\nmember: uid=bob," + kPeople + "\n\n" +
        "dn: cn=stars," + kGroups + "\nobjectClass: groupOfNames\ncn: stars\nmember: uid=bob," + kPeople + "\n";
    // Without these entries the refusals expected below would pass for the wrong reason, so the
    // run ends here.
    if (!slapd_->Add(ldif)) std::abort();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  // Settings for one section. Without serviceAccount the BindDN stays empty and logins take the
  // single-bind route; the rest is the same for both.
  static config::LDAPConfig section(const std::string& address, bool serviceAccount) {
    config::LDAPConfig c;
    c.ServerAddress = address;
    c.ConnectionTimeout = config::Duration(Duration(5s));
    c.PageSize = 500;
    if (serviceAccount) {
      c.BindDN = testing::kAdminDN;
      c.BindPassword.SetValue(testing::kAdminPassword);
    }
    c.UserSearchBaseDN = kPeople;
    c.GroupSearchBaseDN = kGroups;
    c.UserFilterBase = "objectClass=inetOrgPerson";
    c.GroupFilterBase = "objectClass=groupOfNames";
    // Used to find the user by filter, whereas UserDNPattern below builds the DN to bind as. A
    // hostile name therefore has to be escaped by two different sets of rules.
    c.UserSearchPattern = "(&(objectClass=inetOrgPerson)(uid={username}))";
    c.UserDNPattern = "uid={username}," + kPeople;
    c.UsernameAttribute = "uid";
    c.UserFirstNameAttribute = "givenName";
    c.UserLastNameAttribute = "sn";
    c.UserEmailAttribute = "mail";
    c.UserRoleAttribute = "employeeType";
    // Users are identified by a binary attribute and groups by DN, so the default lookups cover
    // both the filter route and the DN route.
    c.UniqueIdAttribute = "objectGUID";
    c.GroupNameAttribute = "cn";
    c.GroupUniqueIdAttribute = "DN";
    return c;
  }
  static std::shared_ptr<RealClient> client(config::LDAPConfig c) {
    return NewRealClient("corp", std::make_shared<const config::LDAPConfig>(std::move(c)),
                         NewCacher(Duration(15min), std::make_shared<util::Channel<std::chrono::system_clock::time_point>>(0)));
  }
  // Counts the binds slapd has logged so far. The log belongs to the whole suite, so only the
  // difference between two calls means anything.
  static int binds() {
    const std::string log = slapd_->Log();
    int n = 0;
    for (size_t at = log.find(" BIND "); at != std::string::npos; at = log.find(" BIND ", at + 1)) n++;
    return n;
  }

  static Slapd* slapd_;
};
Slapd* DirectoryClientTest::slapd_ = nullptr;

TEST_F(DirectoryClientTest, LoginsByBothBindFormsRefuseHostileNamesAndBadPasswords) {
  struct Case {
    const char* name;
    std::string username, password;
    std::optional<Error> err;  // none: logs in
    std::string wantDN;
  };
  // The DNs as slapd spells them; the single binds succeed only with the
  // escaped names.
  const Case cases[] = {
      {"alice", "alice", "alice-pw", std::nullopt, "uid=alice," + kPeople},
      {"comma under a DN pattern", "o,k", "comma-pw", std::nullopt, "uid=o\\2Ck," + kPeople},
      {"leading number sign", "#lead", "hash-pw", std::nullopt, "uid=\\23lead," + kPeople},
      {"non-ASCII", "j\xc3\xb6rg", "umlaut-pw", std::nullopt, "uid=j\xc3\xb6rg," + kPeople},
      {"wrong password", "alice", "nope", ErrInvalidCreds, ""},
      {"star", "*", "alice-pw", ErrInvalidCreds, ""},
      {"filter injection", "*)(uid=*", "alice-pw", ErrInvalidCreds, ""},
      {"NUL", std::string("alice\0", 6), "alice-pw", ErrInvalidCreds, ""},
      {"unknown", "carol", "x", ErrInvalidCreds, ""},
  };
  // Every name goes through both routes and must give the same result, although one builds the DN
  // from the pattern and the other finds it by search.
  for (bool doubleBind : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (doubleBind ? " (double bind)" : " (single bind)"));
      Result<User> u = client(section(slapd_->Address(), doubleBind))->Authenticate(named(tc.username), tc.password);
      if (tc.err) {
        ASSERT_FALSE(u);
        // Unknown names and wrong passwords give the same error, so a caller cannot tell from it
        // whether the user exists.
        EXPECT_TRUE(u.error().SameAs(*tc.err)) << u.error().Message();
        continue;
      }
      ASSERT_TRUE(u) << u.error().Message();
      EXPECT_EQ(u->DN, tc.wantDN);
      // The name has to come back as it was typed, without traces of the escaping used on the way.
      EXPECT_EQ(u->Username, tc.username);
    }
  }
}

TEST_F(DirectoryClientTest, EmptyPasswordNeverReachesTheServer) {
  for (bool doubleBind : {false, true}) {
    SCOPED_TRACE(doubleBind ? "double bind" : "single bind");
    const int before = binds();
    Result<User> u = client(section(slapd_->Address(), doubleBind))->Authenticate(named("alice"), "");
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().SameAs(ErrInvalidCreds));
    // The error alone would not show where the refusal happened; an unchanged count shows that no
    // bind was sent, not even that of the service account.
    EXPECT_EQ(binds(), before);
  }
}

TEST_F(DirectoryClientTest, ServiceAndUserBindFailuresAreToldApart) {
  config::LDAPConfig wrongService = section(slapd_->Address(), true);
  // Only the service account's password is wrong here; the user's own is right, so the failure
  // must not be reported as a bad login.
  wrongService.BindPassword.SetValue("not it");
  Result<User> u = client(wrongService)->Authenticate(named("alice"), "alice-pw");
  ASSERT_FALSE(u);
  EXPECT_FALSE(u.error().SameAs(ErrInvalidCreds));
  // The server's code is the same as for a wrong user password. What differs is that the library's
  // error arrives unchanged instead of as ErrInvalidCreds.
  EXPECT_TRUE(IsOwnErrorWithCode(u.error(), kResultInvalidCredentials)) << u.error().Message();

  config::LDAPConfig ambiguous = section(slapd_->Address(), true);
  // The name "twin" now matches twin1 and twin2. The password t1 would fit one of them, but the
  // login has to stop before any password is tried.
  ambiguous.UserSearchPattern = "(description={username})";
  u = client(ambiguous)->Authenticate(named("twin"), "t1");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().SameAs(ErrTooManyRecords));

  const std::string closed = "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort());
  u = client(section(closed, false))->Authenticate(named("alice"), "alice-pw");
  ASSERT_FALSE(u);
  // Authenticate passes on the error of a failed connection as it is, unlike the lookups, which
  // report ErrNoConnection.
  EXPECT_TRUE(IsErrorWithCode(u.error(), {-1})) << u.error().Message();
}

TEST_F(DirectoryClientTest, DoubleBindReturnsWhatTheServiceAccountReads) {
  Result<User> u = client(section(slapd_->Address(), true))->Authenticate(named("alice"), "alice-pw");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(*u, (User{ToSafeUniqueId(kAliceGUID), "alice", "uid=alice," + kPeople, "Alice", "Person",
                      "alice@example.com", "publisher", "", ""}));
  // Sixteen bytes in padded base64 make six groups of four characters, hence 24.
  EXPECT_EQ(u->UniqueId.size(), 24u);
}

TEST_F(DirectoryClientTest, LookupsByUniqueIdDNAndTheirMismatches) {
  auto c = client(section(slapd_->Address(), true));
  // The empty attribute falls back to objectGUID. The value holds a NUL, parentheses, a star and a
  // backslash, so it is found only if the filter escapes raw bytes properly.
  Result<User> u = c->LookupUserByUniqueId(ToSafeUniqueId(kAliceGUID), "");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Username, "alice");
  // Naming DN replaces objectGUID for this call and sends the id down the DN route.
  u = c->LookupUserByUniqueId("uid=bob," + kPeople, "DN");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Username, "bob");
  // The entry exists but is a group, so a user lookup must not return it.
  u = c->LookupUserByDN("cn=staff," + kGroups);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().SameAs(ErrNoMatch));

  Result<Group> g = c->LookupGroupByUniqueId("cn=staff," + kGroups, "");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Name, "staff");
  EXPECT_EQ(g->UniqueId, "cn=staff," + kGroups);
  // Here the attribute replaces the configured DN, so the group is searched by its cn and the id
  // has to be given in safe form.
  g = c->LookupGroupByUniqueId(ToSafeUniqueId("staff"), "cn");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->DN, "cn=staff," + kGroups);

  // A section at a closed port: the mismatch is found without a connection.
  auto far = client(section("127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort()), true));
  struct Case {
    std::string id, want;
  };
  // The first id is a valid DN under a foreign base, the second is no DN at all. Both count as
  // mismatches but keep different messages.
  const Case cases[] = {
      {"uid=x,ou=people,dc=other,dc=org", "UniqueId belongs to another LDAP"},
      {"alice", "unique ID is not a DN"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    u = far->LookupUserByUniqueId(tc.id, "DN");
    ASSERT_FALSE(u);
    EXPECT_TRUE(IsClientMismatchError(u.error()));
    EXPECT_EQ(u.error().Message(), tc.want);
  }
  // An attribute lookup cannot be judged from the id alone, so this one does try to connect and
  // fails with the general error.
  u = far->LookupUserByUniqueId(ToSafeUniqueId(kAliceGUID), "");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().SameAs(ErrNoConnection));
}

TEST_F(DirectoryClientTest, SearchesMatchPrefixesLiterally) {
  auto c = client(section(slapd_->Address(), true));
  auto names = [](const std::vector<Group>& gs) {
    std::vector<std::string> out;
    for (const Group& g : gs) out.push_back(g.Name);
    // Sorted because the order in which a server returns entries is not fixed.
    std::sort(out.begin(), out.end());
    return out;
  };
  Result<std::vector<Group>> g = c->SearchGroups("star*");
  ASSERT_TRUE(g) << g.error().Message();
  // If the star acted as a wildcard, stars would be found as well.
  EXPECT_EQ(names(*g), std::vector<std::string>{"star*"});
  g = c->SearchGroups("st");
  ASSERT_TRUE(g);
  EXPECT_EQ(names(*g), (std::vector<std::string>{"staff", "star*", "stars"}));

  Result<std::vector<User>> u = c->SearchUsers("Ali");
  ASSERT_TRUE(u) << u.error().Message();
  // The prefix fits both the user name and the first name of alice, yet she is listed once.
  ASSERT_EQ(u->size(), 1u);
  EXPECT_EQ((*u)[0].Username, "alice");
  u = c->SearchUsers("");
  ASSERT_TRUE(u);
  // An empty prefix leaves just the base filter, which all seven people pass: alice, bob, the
  // comma, number sign and umlaut names, and the two twins.
  EXPECT_EQ(u->size(), 7u);

  config::LDAPConfig noFirstName = section(slapd_->Address(), true);
  // A user search also matches on the first name, so a section that has no attribute for it gets
  // an error, and one that is not an API error.
  noFirstName.UserFirstNameAttribute.clear();
  u = client(noFirstName)->SearchUsers("a");
  ASSERT_FALSE(u);
  EXPECT_FALSE(api::AsApiError(u.error()));

  // The search variant of the connection routine keeps this reason, where a lookup on the same
  // section would say ErrNoConnection.
  u = client(section(slapd_->Address(), false))->SearchUsers("a");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().SameAs(ErrNoDoubleBind));
}

}  // namespace
}  // namespace halyard::auth::providers::ldap
