/*
 * Checks the key format at both ends of the number range and on random keys.
 */
#include "auth/providers/providerkey/providerkey.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace halyard::auth::providers::providerkey {
namespace {

TEST(ProviderKey, KeepsLeadingZerosAndTheFullRange) {
  EXPECT_EQ(providerKeyOf(1), "p0000000000000001");
  EXPECT_EQ(providerKeyOf(UINT64_MAX), "pffffffffffffffff");
  auto a = GenerateRandomProviderKey();
  auto b = GenerateRandomProviderKey();
  ASSERT_TRUE(a && b);
  // The letter "p" plus two digits for each of the eight bytes.
  EXPECT_EQ(a->size(), 17u);
  EXPECT_TRUE(RE2::FullMatch(*a, "p[0-9a-f]{16}"));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace halyard::auth::providers::providerkey
