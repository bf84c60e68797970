/*
 * Runs pairs of header values through ExtractKeyFromRequest and MayCarryKey, covering scheme case,
 * field counts and the fallback from the first header to the second.
 */
#include "auth/authheader/authheader.h"

#include <gtest/gtest.h>

#include <vector>

namespace halyard::auth::authheader {
namespace {

TEST(KeyHeaders, FindTheKeyInEitherHeader) {
  struct Case {
    std::string hlx, authz, want;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"", "Key abc123", "abc123"},
      {"", "bEaReR  abc123", "abc123"},
      {"", "abc123", "abc123"},
      {"", "Basic YWxpY2U6cHc=", ""},
      {"", "Token abc123", ""},
      {"", "Key a b", ""},
      {"first", "Key second", "first"},
      {"Basic YWxpY2U6cHc=", "Key second", "second"},
      {"   ", "  key\tthird  ", "third"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hlx + " | " + c.authz);
    authcontext::Request r;
    // An empty string in a case means the header is not set at all. The three-space value is set,
    // so MayCarryKey is true for it, yet it holds no field and the key comes from Authorization.
    if (!c.hlx.empty()) r.Header.Set("X-Hlx-Authorization", c.hlx);
    if (!c.authz.empty()) r.Header.Set("Authorization", c.authz);
    EXPECT_EQ(ExtractKeyFromRequest(r), c.want);
    // The chain skips the key step for requests without either header.
    EXPECT_EQ(MayCarryKey(r.Header), !c.hlx.empty() || !c.authz.empty());
  }
}

}  // namespace
}  // namespace halyard::auth::authheader
