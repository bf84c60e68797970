/*
 * Checks the token issuers, the HMAC parser and the header extraction with real RSA and HMAC keys.
 * Issued tokens are cut up and decoded here, so their claims are checked without the parser, and
 * their RSA signatures are put to the openssl command line. The JWTTest tests share one RSA key,
 * but each makes and removes its own temporary directory. Several refusals are compared by exact
 * error text, so rewording a message in the library breaks them.
 */
#include "auth/jwt/tokens.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "auth/jwt/internal/codec.h"
#include "auth/jwt/parser.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::jwt {
namespace {

namespace fs = std::filesystem;

struct parts {
  nlohmann::json header, claims;
  std::string input, signature;
};

// For "aa.bb.cc" the dots lie at 2 and 5: the payload is the two characters from 3, the signature
// starts at 6, and input is "aa.bb", still encoded, since that is the text that was signed.
// Nothing is verified here, and the token must hold both dots.
parts split(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  parts p;
  p.header = nlohmann::json::parse(internal::DecodeSegment(token.substr(0, a)).value());
  p.claims = nlohmann::json::parse(internal::DecodeSegment(token.substr(a + 1, b - a - 1)).value());
  p.input = token.substr(0, b);
  p.signature = internal::DecodeSegment(token.substr(b + 1)).value();
  return p;
}

class testKey final : public SigningKey {
 public:
  testKey() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}
  std::string GuidString() const override { return "6f1c1e0e-5d43-4b8e-9a51-1b5b8f0d2a77"; }
  EVP_PKEY* PrivateKey() const override { return key_.get(); }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

class JWTTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one key pair and must only
  // read it.
  static void SetUpTestSuite() { key_ = std::make_shared<testKey>(); }
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("jwt-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Checks the signature with the openssl command line against the public key.
  bool opensslVerifies(const parts& p) {
    const fs::path pub = dir_ / "pub.pem", sig = dir_ / "sig.bin", data = dir_ / "data";
    FILE* f = std::fopen(pub.c_str(), "w");
    PEM_write_PUBKEY(f, key_->PrivateKey());
    std::fclose(f);
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the command reads them.
    std::ofstream(sig, std::ios::binary) << p.signature;
    std::ofstream(data, std::ios::binary) << p.input;
    const std::string cmd = "openssl dgst -sha256 -verify " + pub.string() + " -signature " + sig.string() + " " +
                            data.string() + " >/dev/null 2>&1";
    // The command exits with 0 only for a signature that holds. If the shell can't find openssl
    // the result is false as well, so a failure here may mean that it is not installed.
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  }

  static std::shared_ptr<testKey> key_;
  fs::path dir_;
};
std::shared_ptr<testKey> JWTTest::key_;

TEST_F(JWTTest, ContentTokensCarryTheirClaimsAndVerifyWithOpenSSL) {
  auto creator = NewContentSessionTokenCreator("https://h.example", key_);
  auto a = creator->CreateWithExpiry("user-guid", 42, "AbCdEfGhIjKlMnOp", std::chrono::hours(1));
  auto b = creator->Create("user-guid", 42, "AbCdEfGhIjKlMnOp");
  ASSERT_TRUE(a && b);
  const parts pa = split(a->String()), pb = split(b->String());
  EXPECT_EQ(pa.header, (nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_->GuidString()}}));
  EXPECT_EQ(pa.claims["iss"], "https://h.example/");
  EXPECT_EQ(pa.claims["aud"], "halyard-content");
  EXPECT_EQ(pa.claims["sub"], "user-guid");
  EXPECT_EQ(pa.claims["app"], 42);
  EXPECT_EQ(pa.claims["job"], "AbCdEfGhIjKlMnOp");
  EXPECT_EQ(pa.claims["nbf"], pa.claims["iat"]);
  EXPECT_EQ(pa.claims["exp"].get<int64_t>() - pa.claims["iat"].get<int64_t>(), 3600);
  EXPECT_EQ(pb.claims["exp"].get<int64_t>() - pb.claims["iat"].get<int64_t>(), 86400);
  EXPECT_NE(pa.claims["jti"], pb.claims["jti"]);
  EXPECT_EQ(pa.claims["jti"].get<std::string>().size(), 36u);
  EXPECT_TRUE(opensslVerifies(pa));
  EXPECT_TRUE(opensslVerifies(pb));
  parts tampered = pa;
  // Flips one bit near the end of the encoded payload and leaves the signature alone, which shows
  // that the check above can fail at all.
  tampered.input[tampered.input.size() - 2] ^= 1;
  EXPECT_FALSE(opensslVerifies(tampered));

  auto w = creator->CreateWorkloadToken("user-guid", "sts.example", 7, "k", std::chrono::hours(1));
  ASSERT_TRUE(w);
  const parts pw = split(w->String());
  EXPECT_EQ(pw.claims["aud"], "sts.example");
  EXPECT_EQ(pw.claims["iss"], "https://h.example/");
  EXPECT_TRUE(opensslVerifies(pw));

  // With the first address above, these cover three shapes: an address without a slash gains one,
  // an empty one becomes the slash alone, and a slash already there is not doubled.
  EXPECT_EQ(split(NewContentSessionTokenCreator("", key_)->Create("s", 1, "k")->String()).claims["iss"], "/");
  EXPECT_EQ(split(NewContentSessionTokenCreator("https://h/", key_)->Create("s", 1, "k")->String()).claims["iss"],
            "https://h/");
}

TEST_F(JWTTest, UserSessionTokensNeedA32ByteSecret) {
  // 31 bytes is the longest secret that must be refused; 32 below is the shortest that must work.
  auto short_ = NewUserSessionToken("https://h.example", "u", 1, "k", std::string(31, 's'));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Message(), "JWT signing key must be at least 32 bytes");

  const std::string secret(32, 's');
  auto t = NewUserSessionToken("https://h.example", "u", 1, "k", secret);
  ASSERT_TRUE(t) << t.error().Message();
  const parts p = split(*t);
  EXPECT_EQ(p.header, (nlohmann::json{{"alg", "HS256"}, {"typ", "JWT"}}));
  EXPECT_EQ(p.claims["iss"], "https://h.example");  // unchanged
  EXPECT_FALSE(p.claims.contains("aud"));
  EXPECT_FALSE(p.claims.contains("nbf"));
  EXPECT_EQ(p.claims["exp"].get<int64_t>() - p.claims["iat"].get<int64_t>(), 86400);

  DefaultParser parser(std::make_shared<HMACVerificationProvider>(SymmetricKey(secret.begin(), secret.end())));
  auto claims = parser.ParseToken(*t);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->GetSubject(), "u");
  EXPECT_EQ(claims->GetIssuer(), "https://h.example");
  EXPECT_EQ(claims->GetExpirationTime(), p.claims["exp"].get<int64_t>());

  DefaultParser other(std::make_shared<HMACVerificationProvider>(SymmetricKey(32, 'o')));
  auto bad = other.ParseToken(*t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "token signature is invalid: signature is invalid");
}

TEST_F(JWTTest, ParserRefusesNonHMACAndExpiredTokens) {
  const std::string secret(32, 'z');
  DefaultParser parser(std::make_shared<HMACVerificationProvider>(SymmetricKey(secret.begin(), secret.end())));
  auto rs = NewContentSessionToken("i", "a", "s", "kid", 1, "k", key_->PrivateKey());
  ASSERT_TRUE(rs);
  auto r = parser.ParseToken(rs->String());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected signing method: RS256");

  // Hand-signed tokens with chosen times and audiences.
  auto sign = [&](const nlohmann::json& claims) {
    // HS384 here, HS256 in the test before: the accepted cases show that the parser takes both
    // with a 32-byte secret.
    const std::string input = internal::Segment(R"({"alg":"HS384","typ":"JWT"})") + "." +
                              internal::Segment(claims.dump());
    return input + "." + internal::Segment(internal::HMAC(384, secret, input).value());
  };
  // Read once for all cases. The nbf case lies a full minute ahead, so a slow run does not change
  // its outcome. The parser refuses it, although Verify in verifier.cpp would let 60 seconds pass
  // within its clock allowance.
  const int64_t now = std::time(nullptr);
  const struct {
    nlohmann::json claims;
    std::string err;
  } cases[] = {
      {{{"sub", "x"}, {"exp", now - 1}}, "token has invalid claims: token is expired"},
      {{{"sub", "x"}, {"nbf", now + 60}}, "token has invalid claims: token is not valid yet"},
      {{{"sub", "x"}, {"aud", 5}}, "token is malformed: could not JSON decode claim aud"},
      {{{"sub", "x"}, {"exp", now + 60}, {"aud", "one"}, {"scope", "bootstrap"}}, ""},
      {{{"sub", "x"}, {"aud", {"a", "b"}}}, ""},
  };
  // An empty err means that the token must parse. The last two cases give the audience once as a
  // string and once as an array, and the last has no exp; both must still yield a subject and an
  // audience.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims.dump());
    auto got = parser.ParseToken(sign(c.claims));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->GetSubject(), "x");
      EXPECT_FALSE(got->GetAudience().empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // Neither sub nor exp is set, and the token still parses.
  auto scoped = parser.ParseToken(sign({{"scope", "bootstrap"}, {"aud", "one"}}));
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->Info.Scope, "bootstrap");
  EXPECT_EQ(scoped->GetAudience(), std::vector<std::string>{"one"});
  EXPECT_FALSE(parser.ParseToken("a.b"));
}

TEST(ExtractFromHeaderTest, SchemeAndShape) {
  // The two errors divide the work: a wrong scheme, a missing token or a third word is a fault of
  // the header, while a token with an empty, missing or extra part or a "=" fails the pattern. The
  // second row shows that the scheme's case and surrounding blanks do not matter.
  const struct {
    std::string header;
    std::string want;  // empty: the error below
    const Error* err;
  } cases[] = {
      {"halyard-bootstrap aa.bb.cc", "aa.bb.cc", nullptr},
      {"  HALYARD-Bootstrap \t a-_9.B.c  ", "a-_9.B.c", nullptr},
      {"Bearer aa.bb.cc", "", &ErrUnparsableHeader},
      {"halyard-bootstrap aa.bb.cc extra", "", &ErrUnparsableHeader},
      {"halyard-bootstrap", "", &ErrUnparsableHeader},
      {"halyard-bootstrap aa..cc", "", &ErrTokenRegex},
      {"halyard-bootstrap aa.bb", "", &ErrTokenRegex},
      {"halyard-bootstrap aa.bb.cc.", "", &ErrTokenRegex},
      {"halyard-bootstrap aa.b=.cc", "", &ErrTokenRegex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ExtractFromHeader(c.header);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), *c.err)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace halyard::auth::jwt
