#include "util/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "util/random.h"
#include "util/testing/env.h"
#include "util/url_path.h"

namespace halyard::util {
namespace {

TEST(DomainFromEmail, NeedsExactlyOneAt) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: malformed
  } cases[] = {
      {"jo@example.com", "example.com"}, {"jo@", ""}, {"a@b@c", nullptr}, {"plain", nullptr}, {"@x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DomainFromEmail(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "Malformed e-mail address");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TextHelpers, SmallPredicatesAndSlashes) {
  EXPECT_TRUE(IsAdminUsername("root"));
  EXPECT_FALSE(IsAdminUsername("Root"));
  EXPECT_TRUE(IsHex(""));
  EXPECT_TRUE(IsHex("09afAF"));
  EXPECT_FALSE(IsHex("0x1"));
  EXPECT_TRUE(StringInSlice("b", {"a", "b"}));
  EXPECT_FALSE(StringInSlice("B", {"a", "b"}));
  EXPECT_TRUE(RuneInSlice(U'é', {U'a', U'é'}));
  EXPECT_EQ(EnsureLeadingSlash(""), "/");
  EXPECT_EQ(EnsureLeadingSlash("a"), "/a");
  EXPECT_EQ(EnsureLeadingSlash("/a"), "/a");
  EXPECT_EQ(EnsureTrailingSlash(""), "/");
  EXPECT_EQ(EnsureTrailingSlash("a/"), "a/");
  EXPECT_EQ(EnsureTrailingSlash("a"), "a/");
  EXPECT_EQ(EscapeQuotes(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(HTMLEscape(R"(<a href="x?a=1&b='2'">)"), "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;");
  std::string s = " \t x y \n";
  SafeTrimSpace(&s);
  EXPECT_EQ(s, "x y");
  SafeTrimSpace(nullptr);
}

TEST(StripTimestamp, RemovesLeadingStampOfEveryLine) {
  EXPECT_EQ(StripTimestamp("2024/01/02 03:04:05.123456789  first\n"
                           "2024/01/02 03:04:05.000000001 second\n"
                           "keep 2024/01/02 03:04:05.123456789 inside"),
            "first\nsecond\nkeep 2024/01/02 03:04:05.123456789 inside");
  // Six fraction digits are not the stamp.
  EXPECT_EQ(StripTimestamp("2024/01/02 03:04:05.123456 x"), "2024/01/02 03:04:05.123456 x");
}

TEST(InjectArgsAt, ReplacesFirstPlaceholderOnly) {
  auto [args, at] = InjectArgsAt({"run", "{}", "--x", "{}"}, {"a", "b"}, "{}");
  EXPECT_EQ(args, (std::vector<std::string>{"run", "a", "b", "--x", "{}"}));
  EXPECT_EQ(at, 1u);
  auto [same, none] = InjectArgsAt({"run"}, {"a"}, "{}");
  EXPECT_EQ(same, (std::vector<std::string>{"run"}));
  EXPECT_FALSE(none.has_value());
}

TEST(StripURLPathPrefix, MatchesOnSegmentBoundaries) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* rest;
    bool matched;
  } cases[] = {
      {"/content/1/x", "/content/1", "/x", true},
      {"/content/12", "/content/1", "/content/12", false},
      {"/content/1", "/content/1", "/", true},
      {"/a/", "/a/", "/", true},
      {"/a/b", "/a/", "/b", true},
      {"/b", "/a", "/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " - " + c.prefix);
    auto [rest, matched] = StripURLPathPrefix(c.path, c.prefix);
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(matched, c.matched);
  }
}

TEST(RelativePathToRoot, ClimbsOneLevelPerDirectory) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b/c", "./../../"}, {"/a/", "./../"}, {"/a", "./"}, {"/", "./"},
      {"", "./"},             {"rel/x", "./"},  {"//a//b", "./../"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RelativePathToRoot(c.in), c.want);
  }
}

TEST(RandomString, StartsWithLetterAndUsesAlphanumerics) {
  std::set<char> firsts;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandomString(12);
    ASSERT_EQ(s.size(), 12u);
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(s[0]))) << s;
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    firsts.insert(s[0]);
  }
  EXPECT_GT(firsts.size(), 20u);  // not stuck on a few characters
  EXPECT_EQ(RandomString(0), "");
}

TEST(RandomNumbers, StayInRange) {
  for (int i = 0; i < 1000; ++i) {
    int64_t v = RandInt(-3, 4);
    ASSERT_GE(v, -3);
    ASSERT_LT(v, 4);
  }
  EXPECT_EQ(RandInt(5, 5), 5);
  auto bytes = CryptoRandomBytes(32);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_NE(*bytes, *CryptoRandomBytes(32));
}

TEST(ExpandEnvTest, ReferencesFollowShellRules) {
  testing::ScopedEnv a("HY_EXPAND_A", "alpha");
  testing::ScopedEnv unset("HY_EXPAND_UNSET", nullptr);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"$HY_EXPAND_A/x", "alpha/x"},     {"${HY_EXPAND_A}x", "alphax"}, {"a$HY_EXPAND_UNSET-b", "a-b"},
      {"cost $", "cost $"},              {"$/tmp", "$/tmp"},            {"${}x", "x"},
      {"${HY_EXPAND_A", "HY_EXPAND_A"}, {"no refs", "no refs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandEnv(c.in), c.want);
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceButNotOtherRunes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t x y \n", "x y"},
      {"\u00a0x\u0085", "x"},
      {"\u3000\u2000\u200ax\u2028\u2029\u202f\u205f\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\u00e9 ", "\u00e9"},
      {" \xc2", "\xc2"},          // a truncated U+00A0 stays
      {"\xa0 x", "\xa0 x"},       // so does a lone continuation byte
      {"x \xe3\x80\x80", "x"},   // U+3000 at the end
      {"x\x80\xe3\x80\x80", "x\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
    std::string s = c.in;
    SafeTrimSpace(&s);
    EXPECT_EQ(s, c.want);
  }
}

}  // namespace
}  // namespace halyard::util
