#include "util/password_hash.h"

#include <crypt.h>
#include <gtest/gtest.h>

namespace halyard::util {
namespace {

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

}  // namespace
}  // namespace halyard::util
