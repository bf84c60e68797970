/*
 * Checks an AuthProvider that accepts requests by a signature over a canonical text, using real
 * keys and signatures made with the openssl command. Each test gets newly generated RSA and EC
 * keys, stores tokens that hold a public key, and sends requests signed with a private key. The
 * provider takes its time from now_, so request dates can be placed exactly around it. Refusals
 * show up as API code 30, while a request that is not for this provider gives a success holding no
 * user.
 */
#include "auth/providers/token/token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "store/client_tokens.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/testing/shell.h"

namespace halyard::auth::providers::token {
namespace {

using store::testing::ApiCode;
using namespace std::chrono_literals;

// A non-zero exit status marks the test as failed but lets it go on, because a gtest ASSERT cannot
// stand in a function that returns a value.
std::string run(const std::string& cmd) {
  util::testing::ShellResult r = util::testing::RunShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd;
  return r.output;
}

// Binary mode keeps DER and signature bytes exactly as written. A file that cannot be opened reads
// as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keys made by the openssl program: one RSA and one EC key.
class SignedRequestTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    dir_ = TempDir();
    run("openssl genrsa -out " + dir_ + "/rsa.pem 2048 2>/dev/null");
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + dir_ + "/ec.pem 2>/dev/null");
    // Whole seconds, so the Date header, which has no fractions, states the instant exactly and
    // the window's edges can be tested to the second.
    now_ = std::chrono::system_clock::from_time_t(1766140000);  // a fixed instant
    // The clock lambda reads now_ at each call, so a test that moves now_ moves the provider's
    // time as well.
    provider_ = std::make_shared<AuthProvider>(std::make_shared<baseprovider::DatabaseUsers>(store_), store_,
                                               users::NewLockedUserEnforcer(), [this] { return now_; });
  }
  // The public half is written as DER and then base64 encoded, the form in which makeToken puts it
  // into the token record.
  std::string publicKeyOf(const std::string& name) {
    run("openssl pkey -in " + dir_ + "/" + name + ".pem -pubout -outform DER -out " + dir_ + "/" + name + ".der");
    return util::Base64Encode(slurp(dir_ + "/" + name + ".der"));
  }
  std::string sign(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // openssl reads it.
    std::ofstream(dir_ + "/msg") << text;
    run("openssl dgst -sha1 -sign " + dir_ + "/" + name + ".pem -out " + dir_ + "/sig " + dir_ + "/msg");
    return util::Base64Encode(slurp(dir_ + "/sig"));
  }
  store::TokenRecord makeToken(const std::string& text, const std::string& key, int64_t userId, bool active) {
    store::TokenRecord t;
    t.Token = text;
    t.PublicKey = publicKeyOf(key);
    EXPECT_TRUE(store::CreateToken(*store_, t));
    t.UserId = userId;
    t.Active = active;
    // The user and the active flag go in through a second write, which lets a test have an idle
    // token or one with user 0.
    EXPECT_TRUE(store::UpdateToken(*store_, t));
    return t;
  }
  static std::string httpDate(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // The time is broken down in UTC because the format ends in a literal GMT; local time would
    // shift the date by the zone's offset.
    gmtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }
  // A request signed over path as the client sees it.
  authcontext::Request signedRequest(const std::string& token, const std::string& key, const std::string& signedPath,
                                     std::chrono::system_clock::time_point date) {
    authcontext::Request r;
    r.Method = "POST";
    r.Target = "/__api__/applications/12/upload";
    r.Host = "halyard.test:3939";
    r.Header.Set("Date", httpDate(date));
    r.Header.Set("X-Content-Checksum", "d41d8cd98f00b204e9800998ecf8427e");
    r.Header.Set("X-Auth-Token", token);
    // Method, path, date and checksum, one to a line, with no newline after the last. Target stays
    // fixed whatever signedPath is, so passing another path here yields a signature that does not
    // fit the request.
    std::string canonical = "POST\n" + signedPath + "\n" + r.Header.Get("Date") + "\n" + r.Header.Get("X-Content-Checksum");
    r.Header.Set("X-Auth-Signature", sign(key, canonical));
    return r;
  }
  std::string dir_;
  std::chrono::system_clock::time_point now_;
  std::shared_ptr<AuthProvider> provider_;
};

// Both edges belong to the window: 15 minutes either way passes and 16 is refused. Each request is
// signed over its own date, so a refusal comes from the clock and not from a mismatched signature.
TEST_P(SignedRequestTest, SignaturesWithinTheClockWindowPass) {
  store::UserRecord u = MakeUser("pub", "publisher1", "publisher");
  makeToken("tok1", "rsa", u.Id, true);
  struct Case {
    std::chrono::seconds offset;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0s, true}, {-15min, true}, {15min, true}, {-16min, false}, {16min, false}}) {
    SCOPED_TRACE(c.offset.count());
    auto got = provider_->AuthenticatedUser(signedRequest("tok1", "rsa", "/__api__/applications/12/upload", now_ + c.offset));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->Id, u.Id);
      EXPECT_EQ((*got)->UserRole, "publisher");
    } else {
      EXPECT_EQ(ApiCode(got), 30);
    }
  }
}

// With X-HLX-Request present, the path of that URL is the one that must be signed, prefix
// included. The first request signs the inner path and is refused; the second signs the path with
// /halyard in front and passes.
TEST_P(SignedRequestTest, TheSignedPathIsTheOutsidePath) {
  store::UserRecord u = MakeUser("pub", "publisher1", "publisher");
  makeToken("tok1", "rsa", u.Id, true);
  auto r = signedRequest("tok1", "rsa", "/__api__/applications/12/upload", now_);
  r.Header.Set("X-HLX-Request", "https://proxy.test/halyard/__api__/applications/12/upload");
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(r)), 30);
  auto outside = signedRequest("tok1", "rsa", "/halyard/__api__/applications/12/upload", now_);
  outside.Header.Set("X-HLX-Request", "https://proxy.test/halyard/__api__/applications/12/upload");
  auto got = provider_->AuthenticatedUser(outside);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->has_value());
}

TEST_P(SignedRequestTest, EveryTokenFailureIsError30) {
  store::UserRecord u = MakeUser("pub", "publisher1", "publisher");
  store::TokenRecord ec = makeToken("ectok", "ec", u.Id, true);
  makeToken("idle", "rsa", u.Id, false);
  makeToken("nobody", "rsa", 0, true);
  store::TokenRecord good = makeToken("good", "rsa", u.Id, true);

  // These four requests are correctly signed for the path and time, so the token alone causes the
  // refusal: an EC key, an inactive token, a token of user 0, and a text with no stored token.
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(signedRequest("ectok", "ec", "/__api__/applications/12/upload", now_))), 30);
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(signedRequest("idle", "rsa", "/__api__/applications/12/upload", now_))), 30);
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(signedRequest("nobody", "rsa", "/__api__/applications/12/upload", now_))), 30);
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(signedRequest("unknown", "rsa", "/__api__/applications/12/upload", now_))), 30);

  auto noChecksum = signedRequest("good", "rsa", "/__api__/applications/12/upload", now_);
  // Removed after signing, so the signature itself was made over a complete canonical text.
  noChecksum.Header.Del("X-Content-Checksum");
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(noChecksum)), 30);

  // A bad signature still records the token's use.
  now_ += 1h;
  // Dated with the moved clock, the request is inside the time window and fails only because
  // another path was signed than the one in Target.
  auto bad = signedRequest("good", "rsa", "/__api__/other", now_);
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(bad)), 30);
  auto used = store::GetToken(*store_, good.Id);
  ASSERT_TRUE(used);
  EXPECT_NE(used->UsedTime, good.UsedTime);

  // The internal reasons.
  auto ecReq = signedRequest("ectok", "ec", "/x", now_);
  // AuthenticatedUser gives code 30 for all of these, so the inner methods are called directly to
  // tell the reasons apart. Signing /x does no harm here, as the key type is what gets reported.
  Status s = provider_->verifySignature(ec.PublicKey, util::Base64Decode(ecReq.Header.Get("X-Auth-Signature")).value(), ecReq);
  EXPECT_EQ(s.error().Message(), "expected RSA public key; got EC");
  EXPECT_EQ(provider_->canonicalRequest(noChecksum).error().Message(), "missing checksum header: X-Content-Checksum");
  // Only the start of the message is compared, because the decoder's own text follows it.
  Status garbled = provider_->verifySignature("!!", "sig", bad);
  EXPECT_EQ(garbled.error().Message().rfind("unable to decode public key !!: ", 0), 0u);
  // The message quotes the canonical text with its newlines escaped, and it shows the path from
  // Target, not the /__api__/other that was signed.
  Status wrong = provider_->verifySignature(good.PublicKey, "sig", bad);
  EXPECT_NE(wrong.error().Message().find("invalid signature for request '\"POST\\n/__api__/applications/12/upload\\n"),
            std::string::npos)
      << wrong.error().Message();
}

// Having no user is a success with an empty optional, not an error. That holds for a missing
// signature and also for "***", which is not base64 text.
TEST_P(SignedRequestTest, UnsignedRequestsAreNotForThisProvider) {
  authcontext::Request r;
  r.Header.Set("X-Auth-Token", "tok1");
  auto got = provider_->AuthenticatedUser(r);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  r.Header.Set("X-Auth-Signature", "***");
  EXPECT_FALSE(provider_->AuthenticatedUser(r).value().has_value());
  // The chain asks the provider only about requests with the token header.
  EXPECT_TRUE(MayCarryToken(r.Header));
  r.Header.Del("X-Auth-Token");
  EXPECT_FALSE(MayCarryToken(r.Header));
}

// TEST_P bodies run only once their suite is instantiated with parameters.
HALYARD_INSTANTIATE_BACKENDS(SignedRequestTest);

}  // namespace
}  // namespace halyard::auth::providers::token
