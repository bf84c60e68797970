/*
 * Checks the cache's bound, single use and cleaning, and how AssertionAttributes turns a verified
 * assertion into an attribute map. The tests call cleanCache themselves, since the background task
 * first cleans after 5 seconds. Expiry is reached by a real sleep or by an end set in the past.
 */
#include "saml/sp/id_cache.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "saml/sp/sso.h"
#include "saml/sp/verify.h"

namespace halyard::saml::sp {
namespace {

using namespace std::chrono_literals;

TEST(IdCache, IsBoundedSingleUseAndCleanedOldestFirst) {
  IdCache c(CacheConfig{50ms, 3});
  EXPECT_TRUE(c.putState("a", "/one"));
  EXPECT_TRUE(c.putState("b", ""));
  // Longer than the 50 ms lifetime, so a and b are expired while c, stored next, lives about 50 ms
  // more.
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(c.putState("c", "/three"));
  EXPECT_FALSE(c.putState("d", "/four"));  // full: nothing is evicted
  EXPECT_EQ(c.getIds(), (std::vector<std::string>{"a", "b", "c"}));

  // Expired but not yet cleaned: still usable.
  EXPECT_EQ(c.getState("a"), "/one");
  EXPECT_EQ(c.getState("a"), std::nullopt);
  c.cleanCache();
  EXPECT_EQ(c.getIds(), std::vector<std::string>{"c"});
  EXPECT_EQ(c.getState("c"), "/three");
}

TEST(IdCache, RefusesASecondUseOfAnAssertionUntilItEnds) {
  IdCache c(CacheConfig{15min, 2});
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(c.useAssertion("x", now - kClockSkew - 1s));
  EXPECT_FALSE(c.useAssertion("x", now + 1h));
  EXPECT_TRUE(c.useAssertion("y", now + 1h));
  EXPECT_FALSE(c.useAssertion("z", now + 1h));  // full
  c.cleanCache();                               // x ended more than the clock skew ago
  // Fits since x was removed, which also shows that the refused second use did not move x's end an
  // hour ahead.
  EXPECT_TRUE(c.useAssertion("z", now + 1h));
  EXPECT_FALSE(c.useAssertion("y", now + 1h));
}

TEST(AssertionAttributes, TrimsNamesAndValuesAndTakesTheFirstOfAName) {
  VerifiedAssertion a;
  a.HasNameID = true;
  a.NameID = " alice ";
  a.Attributes = {{"mail", {" a@x ", "", "b@x"}},
                  {" spaced ", {"lost"}},
                  {"mail", {"second@x"}},
                  {"NameID", {"attribute"}},
                  {"empty", {" "}}};
  // In mail the empty value is dropped and the later entry ignored; NameID takes the assertion's
  // own name over the attribute.
  Attributes got = AssertionAttributes(a);
  EXPECT_EQ(got, (Attributes{{"mail", {"a@x", "b@x"}}, {"spaced", {}}, {"NameID", {"alice"}}, {"empty", {}}}));

  // A blank NameID counts as absent, so the attribute of that name is used.
  a.NameID = "  ";
  EXPECT_EQ(AssertionAttributes(a).at("NameID"), std::vector<std::string>{"attribute"});
}

}  // namespace
}  // namespace halyard::saml::sp
