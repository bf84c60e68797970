/*
 * Checks the comparison against hashes made independently by the system's libcrypt, then the
 * generator against the comparison. A local helper salts and hashes at cost 4, the lowest that
 * bcrypt takes, so the cases stay quick. Those hashes are compared whole in one test and damaged
 * in the next.
 */
#include "util/password_hash.h"

#include <crypt.h>
#include <gtest/gtest.h>

namespace halyard::util {
namespace {

// With no random bytes passed in, libcrypt draws the salt from the system. The result points into
// data, so it must be copied into the returned string before data goes out of scope.
std::string bcrypt(const char* password, const char* prefix) {
  crypt_data data{};
  const char* salt = crypt_gensalt_rn(prefix, 4, nullptr, 0, data.setting, sizeof(data.setting));
  const char* out = crypt_rn(password, salt, &data, sizeof data);
  return out;
}

TEST(CompareHashAndPasswordTest, MatchesOnlyTheRightPassword) {
  for (const char* prefix : {"$2b$", "$2a$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    std::string h = bcrypt("correct horse", prefix);
    EXPECT_TRUE(CompareHashAndPassword(h, "correct horse").value());
    EXPECT_FALSE(CompareHashAndPassword(h, "correct horsf").value());
    EXPECT_FALSE(CompareHashAndPassword(h, "").value());
  }
  EXPECT_FALSE(CompareHashAndPassword("", "anything").value());
}

TEST(CompareHashAndPasswordTest, RejectsMalformedHashes) {
  std::string good = bcrypt("pw", "$2b$");
  struct Case {
    std::string hash;
    std::string want;
  };
  // The first hash is cut short; the others damage one field of a good one. For the cost,
  // substr(0, 4) keeps "$2b$" and "03" replaces the digits at offsets 4 and 5.
  const std::vector<Case> cases = {
      {"$2b$04$short", "crypto/bcrypt: hashedSecret too short to be a bcrypted password"},
      {"x" + good.substr(1), "crypto/bcrypt: bcrypt hashes must start with '$', but hashedSecret started with 'x'"},
      {"$3" + good.substr(2),
       "crypto/bcrypt: bcrypt algorithm version '3' requested is newer than current version '2'"},
      {good.substr(0, 4) + "03" + good.substr(6), "crypto/bcrypt: cost 3 is outside allowed range (4,31)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    auto r = CompareHashAndPassword(c.hash, "pw");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(GenerateFromPasswordTest, HashesThatVerifyAndRefusals) {
  auto hash = GenerateFromPassword("s3cret", 4);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(hash->rfind("$2a$04$", 0), 0u);
  // 7 characters of version and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CompareHashAndPassword(*hash, "s3cret").value());
  EXPECT_FALSE(CompareHashAndPassword(*hash, "s3cre").value());
  EXPECT_NE(GenerateFromPassword("s3cret", 4).value(), *hash) << "a fresh salt each time";
  EXPECT_EQ(GenerateFromPassword("x", 0).value().rfind("$2a$10$", 0), 0u);
  EXPECT_EQ(GenerateFromPassword("x", 32).error().Message(), "crypto/bcrypt: cost 32 is outside allowed range (4,31)");
  EXPECT_EQ(GenerateFromPassword(std::string(73, 'a'), 4).error().Message(),
            "bcrypt: password length exceeds 72 bytes");
  // The explicit length 3 keeps the NUL inside the string; the literal alone would end at "a".
  EXPECT_FALSE(GenerateFromPassword(std::string("a\0b", 3), 4));
}

}  // namespace
}  // namespace halyard::util
