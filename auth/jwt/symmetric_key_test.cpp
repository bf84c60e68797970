/*
 * Exercises the key constructor and the base64 decoder beneath it with fixed texts. The key tests
 * cover the exact minimum length and the refusals with their messages, including byte offsets. The
 * last test calls the decoder directly, since its short outputs would fail the key length rule.
 */
#include "auth/jwt/symmetric_key.h"

#include <gtest/gtest.h>

namespace halyard::auth::jwt {
namespace {

// 32 bytes "0123456789abcdef0123456789abcdef" in standard base64.
constexpr std::string_view k32 = "MDAbUvD4Vnj9OZJbO9HgAoQpGoH3QBK4ODlhYmNkZWY=";

// Uses a key of exactly 32 bytes, the smallest accepted, so a stricter comparison in the length
// check would fail here.
TEST(SymmetricKeyTest, DecodesStandardBase64OfAtLeast32Bytes) {
  auto key = NewSymmetricKeyFromBytes(std::string(k32));
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(std::string(key->begin(), key->end()), "0123456789abcdef0123456789abcdef");

  // A key file usually ends with a line break.
  auto withNewline = NewSymmetricKeyFromBytes(std::string(k32) + "\n");
  ASSERT_TRUE(withNewline.has_value());
  EXPECT_EQ(*withNewline, *key);
}

TEST(SymmetricKeyTest, RefusesAbsentShortAndUndecodableInput) {
  struct Case {
    std::optional<std::string> in;
    std::string want;
  };
  // The offsets are zero-based. In "not base64!" the characters n, o and t are all in the
  // alphabet, so the space at 3 is the first bad one. In "MDEy=MzQ1" the '=' at 4 opens a new
  // group, where padding is not allowed.
  const Case cases[] = {
      {std::nullopt, "cannot create symmetric key from nil byte slice"},
      {"", "JWT secret key must be at least 32 bytes in length"},
      // 24 bytes.
      {"MDAbUvD4Vnj9OZJbO9HgAoQpGoH3QBK4", "JWT secret key must be at least 32 bytes in length"},
      {"not base64!", "Failed to decode key: illegal base64 data at input byte 3"},
      // Unpadded text is refused by the padded encoding.
      {"MDAbUvD4Vnj9OZJbO9HgAoQpGoH3QBK4ODlhYmNkZWY", "Failed to decode key: illegal base64 data at input byte 40"},
      {"MDEy=MzQ1", "Failed to decode key: illegal base64 data at input byte 4"},
      {"MA==MA==", "Failed to decode key: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    // An absent input has no text to print, so the trace shows a marker that differs from the
    // empty string's case.
    SCOPED_TRACE(c.in.value_or("<absent>"));
    auto key = NewSymmetricKeyFromBytes(c.in);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), c.want);
  }
  // Both errors are returned unwrapped by the key function, and callers may match them as
  // sentinels; the table above compares messages only.
  EXPECT_TRUE(errors::Is(NewSymmetricKeyFromBytes(std::nullopt).error(), ErrNilKeyBytes));
  EXPECT_TRUE(errors::Is(NewSymmetricKeyFromBytes(std::string()).error(), ErrSecretTooShort));
}

TEST(Base64Test, PaddingFormsDecodeToTheirByteCounts) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // Covers two, one and no padding characters, giving one, two and three bytes. The last input has
  // its line break inside a group of four, which must not disturb the grouping.
  const Case cases[] = {{"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"YW\r\nJj", "abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeStdBase64(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
  }
}

}  // namespace
}  // namespace halyard::auth::jwt
