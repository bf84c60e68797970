/*
 * Checks the block lists by look-up and by stripping whole header maps. Most tests start from
 * ServerSanitizer, which fills a sanitizer of their own, so they share no state; the last one
 * looks at the process-wide instance.
 */
#include "util/request_sanitizer.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

// The names the session component and the request filters block at start-up.
RequestSanitizer ServerSanitizer() {
  RequestSanitizer s = NewRequestSanitizer();
  // The empty name is passed on purpose: AddHeaders must skip it, which the look-up of "" later
  // confirms.
  s.AddHeaders({"X-Hlx-Authorization", "Authorization", "X-Hlx-Xsrf", ""});
  s.AddCookie("HLX-XSRF");
  s.AddCookie("dockhand");
  s.AddCookie("hlxid");
  return s;
}

TEST(RequestSanitizer, BlocksCookiesWithTheirLegacyTwins) {
  RequestSanitizer s = ServerSanitizer();
  EXPECT_TRUE(s.HasCookie("dockhand-legacy"));
  EXPECT_TRUE(s.HasCookie("hlxid"));
  EXPECT_FALSE(s.HasCookie("HLXID"));  // cookie names are exact
  EXPECT_TRUE(s.HasHeader("authorization"));
  // An empty name maps to length bit 0, which stays clear because the "" entry was skipped.
  EXPECT_FALSE(s.HasHeader(""));
  EXPECT_FALSE(NewRequestSanitizer().HasHeader("Authorization"));
}

TEST(RequestSanitizer, RequestKeepsOnlyUnblockedCookiesAndHeaders) {
  RequestSanitizer s = ServerSanitizer();
  // Each row's want serves both the copying and the in-place call. In the first row two Cookie
  // values hold four cookies; HLX-XSRF and dockhand-legacy go, and theme and lang come back as one
  // value joined by "; ".
  struct Case {
    const char* name;
    Header in;
    Header want;
  } cases[] = {
      {"mixed cookies",
       {{"Cookie", {"theme=dark; HLX-XSRF=t1; dockhand-legacy=s1", "lang=\"en gb\""}}, {"Accept", {"*/*"}}},
       {{"Cookie", {"theme=dark; lang=\"en gb\""}}, {"Accept", {"*/*"}}}},
      {"only blocked cookies", {{"Cookie", {"hlxid=1; hlxid-legacy=2"}}}, {}},
      {"credential headers", {{"Authorization", {"Bearer x"}}, {"X-Hlx-Xsrf", {"t"}}, {"X-Keep", {"1"}}},
       {{"X-Keep", {"1"}}}},
      {"malformed cookie pieces dropped", {{"Cookie", {"ok=1; =x; bad\\=y; q=a\\b"}}}, {{"Cookie", {"ok=1"}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header copy = s.SanitizeHeaders(c.in);
    EXPECT_EQ(copy, c.want);
    // The in-place call works on its own copy, so that c.in stays as written in the table.
    Header in_place = c.in;
    s.SanitizeRequest(&in_place);
    EXPECT_EQ(in_place, c.want);
  }
  s.SanitizeRequest(nullptr);
}

TEST(RequestSanitizer, SanitizeHeadersLeavesInputAndCanonicalisesNames) {
  RequestSanitizer s = ServerSanitizer();
  Header in{{"Authorization", {"secret"}}, {"x-forwarded-for", {"1.2.3.4"}}, {"Cookie", {"hlxid=1; a=b"}}};
  // Compared at the end to show that the input, blocked headers included, was not changed.
  Header before = in;
  EXPECT_EQ(s.SanitizeHeaders(in), (Header{{"Cookie", {"a=b"}}, {"X-Forwarded-For", {"1.2.3.4"}}}));
  EXPECT_EQ(in, before);
}

TEST(RequestSanitizer, ProxyIdentityHeadersAreBlockedWhenAdded) {
  // Configuration adds the trusted proxy's headers, spelled as configured.
  RequestSanitizer s = NewRequestSanitizer();
  // Neither spelling is canonical; AddHeader converts both, so they match the names added to h
  // below.
  s.AddHeaders({"x-auth-username", "", "X-AUTH-GROUPS"});
  Header h;
  h.Add("X-Auth-Username", "eve");
  h.Add("X-Auth-Groups", "admins");
  h.Add("X-Other", "1");
  s.SanitizeRequest(&h);
  EXPECT_EQ(h, (Header{{"X-Other", {"1"}}}));
}

TEST(RequestSanitizer, DefaultStartsEmptyAndIsShared) {
  // Holds only while nothing else in the same test process adds this name to the shared sanitizer.
  EXPECT_FALSE(DefaultRequestSanitizer().HasHeader("Authorization"));
  EXPECT_EQ(&DefaultRequestSanitizer(), &DefaultRequestSanitizer());
}

}  // namespace
}  // namespace halyard::util
