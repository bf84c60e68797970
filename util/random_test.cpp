#include "util/random.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace halyard::util {
namespace {

TEST(CryptoRandomString, DrawsEveryCharacterOfTheAlphabetEvenly) {
  // Three characters do not divide 256, so a plain byte % 3 would favour
  // 'a' by one part in 85; that is too small to see here, but a drawing
  // that ignored part of the alphabet or favoured one wildly is not.
  constexpr size_t kN = 30000;
  auto s = CryptoRandomString(kN, "abc");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->size(), kN);
  std::array<size_t, 3> counts{};
  for (char c : *s) {
    ASSERT_TRUE(c >= 'a' && c <= 'c') << c;
    counts[static_cast<size_t>(c - 'a')]++;
  }
  // Each count is about 10000 with a standard deviation near 82.
  for (size_t n : counts) {
    EXPECT_GT(n, 9500u);
    EXPECT_LT(n, 10500u);
  }
}

TEST(CryptoRandomString, FirstCharacterComesFromFirstAlphabet) {
  for (int i = 0; i < 200; ++i) {
    auto s = CryptoRandomString(4, "0123456789", "xy");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 4u);
    EXPECT_TRUE((*s)[0] == 'x' || (*s)[0] == 'y') << *s;
    EXPECT_EQ(s->find_first_not_of("0123456789", 1), std::string::npos) << *s;
  }
  // Without a first alphabet the first character is an ordinary one.
  bool sawDigitFirst = false;
  for (int i = 0; i < 200 && !sawDigitFirst; ++i) {
    auto s = CryptoRandomString(1, "0123456789");
    ASSERT_TRUE(s);
    sawDigitFirst = (*s)[0] >= '0' && (*s)[0] <= '9';
  }
  EXPECT_TRUE(sawDigitFirst);
}

TEST(CryptoRandomString, UsesAllOfAFullByteAlphabet) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto s = CryptoRandomString(20000, all);
  ASSERT_TRUE(s);
  std::array<bool, 256> seen{};
  for (char c : *s) seen[static_cast<unsigned char>(c)] = true;
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(seen[static_cast<size_t>(i)]) << i;
}

TEST(CryptoRandomString, RefusesAlphabetsItCannotDrawFrom) {
  EXPECT_EQ(CryptoRandomString(0, "").value_or("x"), "");
  auto empty = CryptoRandomString(3, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "random string alphabet of 0 characters (want 1 to 256)");
  auto tooLong = CryptoRandomString(3, "ab", std::string(257, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "random string alphabet of 257 characters (want 1 to 256)");
}

}  // namespace
}  // namespace halyard::util
