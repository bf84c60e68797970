/*
 * Checks the lookup routines without a directory server. The text helpers run over tables of
 * inputs and wanted outputs, while the lookups run against a ScriptedConnection that returns a
 * prepared answer and records requests, page sizes and trace lines. Tests that need settings start
 * from section(), whose values reappear in the expected filters, base DNs and time limits.
 */
#include "auth/providers/ldap/lookups.h"

#include <gtest/gtest.h>

#include "auth/providers/ldap/errors.h"
#include "auth/providers/ldap/testing/scripted_connection.h"
#include "logger/debug/regions.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using testing::ScriptedConnection;

// The third case shows that a value cannot close its own filter term and open another. Inputs with
// a NUL give their length explicitly, as the literal would otherwise end at that byte.
TEST(FilterEscapeTest, EscapesTheSpecialsAndEveryHighByteInLowerCaseHex) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"*", "\\2a"},
      {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
      {std::string("a\0b", 3), "a\\00b"},
      {"back\\slash", "back\\5cslash"},
      {"j\xc3\xb6rg", "j\\c3\\b6rg"},
      {"$dollar,comma=eq#", "$dollar,comma=eq#"},
      {std::string("\x00\x80\xff", 3), "\\00\\80\\ff"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(escapeFilter(tc.in), tc.want);
  }
}

// Covers escapes that depend on position, such as "#" at the start against "#" in the middle, next
// to those that apply anywhere.
TEST(DNEscapeTest, EscapesAsRFC4514) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"o,k", "o\\,k"},
      {"#lead", "\\#lead"},
      {"mid#dle", "mid#dle"},
      {" both ", "\\ both\\ "},
      {"a=b+c<d>e;f\"g\\h", "a\\=b\\+c\\<d\\>e\\;f\\\"g\\\\h"},
      {"$x", "$x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(escapeDN(tc.in), tc.want);
  }
}

TEST(DNTest, UnderABaseByTrailingComponents) {
  struct Case {
    std::string longDN, shortDN;
    bool want;
  };
  // The first case differs in letter case and in spaces after commas. The last two pin the empty
  // base: it counts as one empty component, which "dc=com" does not match but the empty piece
  // after a trailing comma does.
  const Case cases[] = {
      {"uid=a,ou=People,dc=Example,dc=com", "ou=people, dc=example,  dc=com", true},
      {"uid=a,ou=people,dc=example,dc=com", "dc=other,dc=com", false},
      {"dc=com", "dc=example,dc=com", false},
      {"uid=a,dc=com", "", false},
      {"uid=a,dc=com,", "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.longDN + " under " + tc.shortDN);
    EXPECT_EQ(hasRelativeDistinguishedName(tc.longDN, tc.shortDN), tc.want);
  }
  Result<DistinguishedName> dn = extractDistinguishedName("uid=a,ou=people,dc=example,dc=com", "dc=example,dc=com");
  ASSERT_TRUE(dn);
  EXPECT_EQ(*dn, "uid=a,ou=people,dc=example,dc=com");
  // A foreign DN is a success with an empty value, whereas text without a comma is an error.
  // Callers tell the two apart, so both results are fixed here.
  dn = extractDistinguishedName("uid=a,dc=other,dc=com", "dc=example,dc=com");
  ASSERT_TRUE(dn);
  EXPECT_EQ(*dn, "");
  dn = extractDistinguishedName("alice", "dc=example,dc=com");
  ASSERT_FALSE(dn);
  EXPECT_TRUE(IsClientMismatchError(dn.error()));
  EXPECT_EQ(dn.error().Message(), "unique ID is not a DN");
}

TEST(UniqueIdTest, BinaryIdsRoundTripAndBadTextKeepsWholeGroups) {
  // The bytes include NUL, values from 0x80 and filter specials. Sixteen bytes are five groups of
  // three and one left over, which makes 24 base64 characters ending in "==".
  const std::string guid("\x00\x01\x80\xff(*)\\\x00\x10\x20\x30\x40\x50\x60\x70", 16);
  const UniqueId id = ToSafeUniqueId(guid);
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.substr(22), "==");
  zqlog::testing::DefaultLoggerCapture log;
  EXPECT_EQ(ToUnsafeUniqueId(*zqlog::DefaultLogger(), id), guid);
  // Decoding a valid id must log nothing. The check has to come before the next call, which does
  // write an error.
  EXPECT_EQ(log.Text(), "");
  // "YWJj" is a whole group and decodes to "abc", while the second group is invalid and is
  // dropped. The single "!" further down has no whole group, so nothing is left of it.
  EXPECT_EQ(ToUnsafeUniqueId(*zqlog::DefaultLogger(), "YWJj!!!!"), "abc");
  EXPECT_NE(log.Text().find("Failed to decode uniqueId YWJj!!!!: "), std::string::npos) << log.Text();
  EXPECT_EQ(ToUnsafeUniqueId(*zqlog::DefaultLogger(), "!"), "");
}

TEST(UniqueIdTest, DNOnlyInUpperCaseAndMissingAttributeIsEmpty) {
  auto debug = zqlog::NewDebugLogger(logger::debug::LDAP);
  // The entry has both a DN and an attribute called "dn", so the checks can tell which one was
  // read. Only "DN" yields the plain DN, and "dn" yields the encoded attribute value.
  const Entry e{"uid=a,dc=x", {{"entryUUID", {"u-1"}}, {"dn", {"x"}}}};
  EXPECT_EQ(extractUniqueId(*debug, e, "DN"), "uid=a,dc=x");
  EXPECT_EQ(extractUniqueId(*debug, e, "dn"), ToSafeUniqueId("x"));
  EXPECT_EQ(extractUniqueId(*debug, e, "entryuuid"), ToSafeUniqueId("u-1"));
  EXPECT_EQ(extractUniqueId(*debug, e, "objectGUID"), "");
}

// Settings shared by the tests below. Both id attributes are "DN", so records carry their DN as
// the unique id. The timeout of 2500 ms is not a whole number of seconds, which lets the tests see
// it cut to 2.
config::LDAPConfig section() {
  config::LDAPConfig c;
  c.UserSearchBaseDN = "ou=people,dc=x";
  c.GroupSearchBaseDN = "ou=groups,dc=x";
  c.UserFilterBase = "objectClass=person";
  c.GroupFilterBase = "objectClass=groupOfNames";
  c.UserSearchPattern = "(&(objectClass=person)(uid={username}))";
  c.UsernameAttribute = "uid";
  c.UserFirstNameAttribute = "givenName";
  c.UserLastNameAttribute = "sn";
  c.GroupNameAttribute = "cn";
  c.UniqueIdAttribute = "DN";
  c.GroupUniqueIdAttribute = "DN";
  c.SearchTimeout = config::Duration(Duration(std::chrono::milliseconds(2500)));
  c.PageSize = 500;
  return c;
}

TEST(SearchFilterTest, PlaceholdersAreReplacedInOnePassWithTheEscapedPrefix) {
  auto debug = zqlog::NewDebugLogger(logger::debug::LDAP);
  config::LDAPConfig c = section();
  ScriptedConnection conn{SearchResult{}};
  Directory d{*debug, *zqlog::DefaultLogger(), conn, c};
  // The prefix looks like a placeholder and ends in a wildcard. The filter must keep the
  // placeholder text literally and escape the typed "*" as "\2a", leaving just the template's own
  // "*" active.
  ASSERT_TRUE(searchForUsers(d, "{__username__}*"));
  ASSERT_TRUE(searchForGroups(d, "a(b"));
  ASSERT_EQ(conn.requests.size(), 2u);
  EXPECT_EQ(conn.requests[0].Filter,
            "(&(objectClass=person)(|(uid={__username__}\\2a*)(givenName={__username__}\\2a*)"
            "(sn={__username__}\\2a*)))");
  EXPECT_EQ(conn.requests[0].BaseDN, "ou=people,dc=x");
  EXPECT_EQ(conn.requests[0].TimeLimit, 2);
  EXPECT_EQ(conn.requests[1].Filter, "(&(objectClass=groupOfNames)(cn=a\\28b*))");
  // Both searches must pass on the section's page size.
  EXPECT_EQ(conn.pages, (std::vector<uint32_t>{500, 500}));
  // The inserted name itself contains "{username}" and "$1". Neither may be expanded, and both
  // places in the pattern are filled.
  EXPECT_EQ(renderUsernameTemplate("{username}@{username}.corp", "$1{username}"), "$1{username}@$1{username}.corp");
}

// Runs one lookup against each kind of answer. The request must be the same every time, and only
// the result may differ.
TEST(LookupTest, FixedFormAndItsResultRule) {
  auto debug = zqlog::NewDebugLogger(logger::debug::LDAP);
  config::LDAPConfig c = section();
  const Entry one{"uid=a,ou=people,dc=x", {{"uid", {"a"}}}};
  const Entry two{"uid=b,ou=people,dc=x", {{"uid", {"b"}}}};
  const Error down = NewLDAPError(-1);
  struct Case {
    const char* name;
    Result<SearchResult> answer;
    std::optional<Error> err;
  };
  const Case cases[] = {
      {"one entry", SearchResult{{one}, {}}, std::nullopt},
      {"none", SearchResult{}, ErrNoMatch},
      {"several", SearchResult{{one, two}, {}}, ErrTooManyRecords},
      {"search error", Unexpected(down), down},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedConnection conn{tc.answer};
    Directory d{*debug, *zqlog::DefaultLogger(), conn, c};
    // The value is a high byte followed by "*", so the filter check covers both kinds of escape in
    // one lookup.
    Result<User> u = lookupUserByAttribute(d, "entryUUID", std::string("\x80*", 2));
    ASSERT_EQ(conn.requests.size(), 1u);
    const SearchRequest& r = conn.requests[0];
    EXPECT_EQ(r.Filter, "(entryUUID=\\80\\2a)");
    EXPECT_EQ(r.SizeLimit, 1);
    EXPECT_EQ(r.TimeLimit, 2);
    EXPECT_EQ(r.scope, Scope::kWholeSubtree);
    // Fixed lookups do not page, so the recorded page size is 0.
    EXPECT_EQ(conn.pages, std::vector<uint32_t>{0});
    if (tc.err) {
      ASSERT_FALSE(u);
      EXPECT_TRUE(u.error().SameAs(*tc.err)) << u.error().Message();
    } else {
      ASSERT_TRUE(u);
      EXPECT_EQ(u->Username, "a");
      EXPECT_EQ(u->UniqueId, "uid=a,ou=people,dc=x");
      EXPECT_EQ(conn.traced, std::vector<std::string>{"User Lookup Result uid=a,ou=people,dc=x"});
    }
  }
  // An empty answer is enough here, because what matters is the request: a DN lookup reads just
  // the named entry and uses the bare group filter.
  ScriptedConnection conn{SearchResult{}};
  Directory d{*debug, *zqlog::DefaultLogger(), conn, c};
  EXPECT_FALSE(lookupGroupByDN(d, "cn=g,ou=groups,dc=x"));
  EXPECT_EQ(conn.requests[0].scope, Scope::kBaseObject);
  EXPECT_EQ(conn.requests[0].BaseDN, "cn=g,ou=groups,dc=x");
  EXPECT_EQ(conn.requests[0].Filter, "(objectClass=groupOfNames)");
}

TEST(LookupTest, UserNameLookupReadsUnknownAsBadLogin) {
  auto debug = zqlog::NewDebugLogger(logger::debug::LDAP);
  config::LDAPConfig c = section();
  ScriptedConnection none{SearchResult{}};
  Result<User> u = lookupUserByUsername(Directory{*debug, *zqlog::DefaultLogger(), none, c}, "*)(uid=*");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().SameAs(ErrInvalidCreds));
  EXPECT_EQ(none.requests[0].Filter, "(&(objectClass=person)(uid=\\2a\\29\\28uid=\\2a))");
  // Unlike the fixed lookups with their limit of 1, this search sets no size limit.
  EXPECT_EQ(none.requests[0].SizeLimit, 0);
  // The debug line shows the name as typed, while the filter holds the escaped form.
  EXPECT_EQ(none.lines.back(), "Unable to find username: *)(uid=*");

  // Two entries for one name must give ErrTooManyRecords and not a login as the first of them.
  ScriptedConnection two{SearchResult{{Entry{"uid=a,dc=x", {}}, Entry{"uid=b,dc=x", {}}}, {}}};
  u = lookupUserByUsername(Directory{*debug, *zqlog::DefaultLogger(), two, c}, "a");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().SameAs(ErrTooManyRecords));
  EXPECT_EQ(two.lines.back(), "Multiple users found with username: a");
}

}  // namespace
}  // namespace halyard::auth::providers::ldap
