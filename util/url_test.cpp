#include "util/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halyard::util {
namespace {

TEST(URLTest, ParsesAndWritesBackURLs) {
  struct Case {
    std::string in;
    std::string scheme, host, path, query, fragment;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"HTTPS://h.example:8443/a%20b/?x=1#frag", "https", "h.example:8443", "/a b/", "x=1", "frag",
       "https://h.example:8443/a%20b/?x=1#frag"},
      {"http://user:p%40ss@h/", "http", "h", "/", "", "", "http://user:p%40ss@h/"},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "/x", "", "", "http://[::1]:8080/x"},
      {"/content/12/", "", "", "/content/12/", "", "", "/content/12/"},
      {"https://h/a%2Fb", "https", "h", "/a/b", "", "", "https://h/a%2Fb"},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "mailto:someone@example.com"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto u = ParseURL(tc.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Scheme, tc.scheme);
    EXPECT_EQ(u->Host, tc.host);
    EXPECT_EQ(u->Path, tc.path);
    EXPECT_EQ(u->RawQuery, tc.query);
    EXPECT_EQ(u->Fragment, tc.fragment);
    EXPECT_EQ(u->String(), tc.out);
  }
  EXPECT_EQ(ParseURL("http://[::1]:8080/")->Hostname(), "::1");
  EXPECT_EQ(ParseURL("http://h:8080/")->Port(), "8080");
}

// The path keeps the form it came in only where that differs from its
// default escaping, which is what a request's target is written back as.
TEST(URLTest, KeepsTheRawPathOnlyWhereItDiffersFromTheDefaultEscaping) {
  const struct {
    const char* in;
    const char* path;
    const char* rawPath;
  } cases[] = {
      {"/assets/app.js", "/assets/app.js", ""},
      {"/a%20b", "/a b", ""},
      {"/a%3F", "/a?", ""},
      {"/a%2Fb", "/a/b", "/a%2Fb"},
      {"/a%2fb", "/a/b", "/a%2fb"},
      {"/a%3f", "/a?", "/a%3f"},
      {"/a%62", "/ab", "/a%62"},
      {"/a+b", "/a+b", ""},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"/caf%C3%A9", "/caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseRequestURI(c.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.rawPath);
  }
  auto withFragment = ParseURL("/p#a%2fb");
  ASSERT_TRUE(withFragment);
  EXPECT_EQ(withFragment->Fragment, "a/b");
  EXPECT_EQ(withFragment->RawFragment, "a%2fb");
}

TEST(URLTest, RefusesMalformedURLs) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://h:80x/", "parse \"http://h:80x/\": invalid port \":80x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h h/", "parse \"http://h h/\": invalid character \" \" in host name"},
      {":nothing", "parse \":nothing\": missing protocol scheme"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {std::string("http://h/\n"), "parse \"http://h/\\n\": invalid control character in URL"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto u = ParseURL(tc.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), tc.want);
  }
}

TEST(URLTest, MasksPasswordsOfConnectionURLs) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"postgres://app:s3cret@db.example:5432/halyard?sslmode=require",
       "postgres://app:xxxxx@db.example:5432/halyard?sslmode=require"},
      {"postgres://app@db/halyard", "postgres://app@db/halyard"},
      {"postgres://db/halyard", "postgres://db/halyard"},
      {"postgres://app:@db/", "postgres://app:xxxxx@db/"},
      {"postgres://app:p%40ss:w@db", "postgres://app:xxxxx@db"},
      // The last "@" of the authority ends the user information.
      {"postgres://app:p@ss@db/x", "postgres://app:xxxxx@db/x"},
      {"postgres://db/x?user=app&password=s3cret&sslmode=disable",
       "postgres://db/x?user=app&password=xxxxx&sslmode=disable"},
      {"postgres://db/x?PASSWORD=s3cret#f", "postgres://db/x?PASSWORD=xxxxx#f"},
      {"postgres://db/x?old_password=keep", "postgres://db/x?old_password=keep"},
      // Texts that do not parse: a bad port, a "/" or "?" or "#" in the
      // password, a bad escape.
      {"postgres://app:s3cret@db:54x2/halyard", "postgres://app:xxxxx@db:54x2/halyard"},
      {"postgres://app:se/cr?et@db/halyard", "postgres://app:xxxxx@db/halyard"},
      {"postgres://app:se#cret@db/halyard", "postgres://app:xxxxx@db/halyard"},
      {"postgres://app:s3cret@db/%zz", "postgres://app:xxxxx@db/%zz"},
      {"postgres://app:s3cret@db h/x?password=again", "postgres://app:xxxxx@db h/x?password=xxxxx"},
      // The keyword form.
      {"host=db user=app password=s3cret dbname=x", "host=db user=app password=xxxxx dbname=x"},
      {"host=db password='s3 cr\\'et' dbname=x", "host=db password=xxxxx dbname=x"},
      {"password=s3cret", "password=xxxxx"},
      {"password='a password=b' host=h", "password=xxxxx host=h"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(MaskURLPassword(tc.in), tc.want);
  }
}

TEST(URLTest, EncodesQueriesWithSortedNames) {
  EXPECT_EQ(EncodeQuery({{"next", {"/x y"}}, {"a", {"1", "2&3"}}}), "a=1&a=2%263&next=%2Fx+y");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(URLTest, ParsesQueriesFormDecodedAndRefusesBadEscapes) {
  auto args = ParseQuery("b=2&a=1&&a=x+y%26z&flag");
  ASSERT_TRUE(args) << args.error().Message();
  EXPECT_EQ(*args, (QueryArgs{{"a", {"1", "x y&z"}}, {"b", {"2"}}, {"flag", {""}}}));
  EXPECT_EQ(EncodeQuery(*args), "a=1&a=x+y%26z&b=2&flag=");
  EXPECT_EQ(ParseQuery("a=%zz").error().Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseQuery("a=%4").error().Message(), "invalid URL escape \"%4\"");
}

TEST(URLTest, EscapesPathSegmentsAndQueryComponentsDifferently) {
  struct Case {
    std::string in, path, query;
  };
  const std::vector<Case> cases = {
      {"a b/c?d", "a%20b%2Fc%3Fd", "a+b%2Fc%3Fd"},
      {"x+y=z&w", "x+y=z&w", "x%2By%3Dz%26w"},
      {"é~._-", "%C3%A9~._-", "%C3%A9~._-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
  }
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_FALSE(PathUnescape("%g0").has_value());
}

TEST(URLTest, ResolvesReferencesAgainstABase) {
  const URL base = ParseURL("http://a/b/c/d;p?q").value();
  struct Case {
    std::string ref, want;
  };
  // The normal and abnormal examples of RFC 3986 section 5.4.
  const std::vector<Case> cases = {
      {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},        {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},             {"//g", "http://g"},              {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},      {"#s", "http://a/b/c/d;p?q#s"},   {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},        {"", "http://a/b/c/d;p?q"},       {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},          {"..", "http://a/b/"},            {"../g", "http://a/b/g"},
      {"../..", "http://a/"},           {"../../g", "http://a/g"},        {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},           {"/../g", "http://a/g"},          {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},      {"./../g", "http://a/b/g"},       {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},     {"https://x/y/../z", "https://x/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    URL ref = ParseURL(c.ref).value();
    EXPECT_EQ(base.ResolveReference(ref).String(), c.want);
  }
}

// A connection parses each request's target into the URL of its last one:
// what is left must be exactly what a fresh parse gives, whichever way the
// target is read.
TEST(URLTest, ParsingATargetIntoAUsedURLGivesWhatAFreshParseGives) {
  const std::vector<std::string> targets = {
      "/__api__/v1/tasks/x", "/", "/a?b=c&d", "/a?", "/a??", "/a?b?c", "/a%2Fb", "/a%zz", "/a b", "/a+b;c=d@e:f",
      "/caf\xc3\xa9", "/a?q=\x01", "/a\x7f", "*", "http://h:8/p?q", "//h/p", "", "a/b", "/a#f", "/x~y_z.-!*'()",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto used = ParseURL("https://u:p@old.example:9/p%2Fq?r=s#frag");
    ASSERT_TRUE(used.has_value());
    URL u = *used;
    Status into = ParseRequestURIInto(u, target);
    auto fresh = ParseRequestURI(target);
    ASSERT_EQ(into.has_value(), fresh.has_value());
    if (!fresh) {
      EXPECT_EQ(into.error().Message(), fresh.error().Message());
      continue;
    }
    EXPECT_EQ(u, *fresh);
    EXPECT_EQ(u.RequestURI(), fresh->RequestURI());
  }
}

TEST(URLTest, ClearedURLEqualsAFreshOne) {
  URL u{"https", "op", Userinfo{"u", "p", true}, "h:1", "/a b", "f g", "q=1", "/a%20b", "f%20g", true, true};
  u.Clear();
  EXPECT_EQ(u, URL{});
}

TEST(URLTest, RequestURIIsTheEscapedPathAndQuery) {
  EXPECT_EQ(ParseURL("http://h/a%20b?x=1#f")->RequestURI(), "/a%20b?x=1");
  EXPECT_EQ(ParseURL("http://h")->RequestURI(), "/");
  EXPECT_EQ(ParseURL("http://h/p?")->RequestURI(), "/p?");
  EXPECT_EQ(ParseRequestURI("*")->RequestURI(), "*");
  EXPECT_EQ(ParseRequestURI("").error().Message(), "parse \"\": empty url");
  EXPECT_EQ(ParseRequestURI("a/b").error().Message(), "parse \"a/b\": invalid URI for request");
}

}  // namespace
}  // namespace halyard::util
