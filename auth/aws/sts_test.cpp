/*
 * Runs the role assumption against a local fake STS process and checks the form sent, the
 * credentials read and the error texts, then checks the choice of endpoint without a server. The
 * fixture starts the fake and points AWS_ENDPOINT_URL_STS at it, so the code under test finds it
 * through its normal endpoint lookup. The fake chooses its answer by the token it is sent.
 */
#include "auth/aws/sts.h"

#include <gtest/gtest.h>

#include "auth/providers/oauth2/testing/op_fixture.h"
#include "util/nlohmann_json.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"
#include "util/timefmt.h"

namespace halyard::auth::aws {
namespace {

// The fake speaks the same start-up protocol as the test issuer.
using FakeSTS = providers::oauth2::testing::TestIssuer;

class STSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sts_ = std::make_unique<FakeSTS>(std::string(HALYARD_SOURCE_ROOT) + "/auth/aws/testdata/fake_sts.py",
                                     tmp_.path() + "/sts.log");
    // The endpoint below is built from the issuer's address, so set-up stops here if there is no
    // port.
    ASSERT_GT(sts_->port(), 0);
    endpoint_ = std::make_unique<util::testing::ScopedEnv>("AWS_ENDPOINT_URL_STS", (sts_->issuer() + "/").c_str());
  }

  Result<AwsCredentials> assume(const std::string& token) {
    return AssumeRoleWithWebIdentity(Context::Background(),
                                     {"eu-west-1", "arn:aws:iam::1:role/r", "session-1", token, 900});
  }

  // Members are destroyed in reverse order: the environment is restored first, then the fake goes,
  // and last the directory that holds its log.
  util::testing::TempDir tmp_;
  std::unique_ptr<FakeSTS> sts_;
  std::unique_ptr<util::testing::ScopedEnv> endpoint_;
};

TEST_F(STSTest, SendsTheUnsignedFormAndReadsTheCredentials) {
  auto creds = assume("web-identity");
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  // The fake builds its values from the form it got, so these lines also prove that the session
  // name, the duration of 900 and the role ARN were sent.
  EXPECT_EQ(creds->AccessKeyId, "ASIA-session-1");
  EXPECT_EQ(creds->SecretAccessKey, "secret-900");
  EXPECT_EQ(creds->SessionToken, "session-for-arn:aws:iam::1:role/r");
  EXPECT_EQ(creds->MarshalJSON(),
            R"({"accessKeyId":"ASIA-session-1","secretAccessKey":"secret-900",)"
            R"("sessionToken":"session-for-arn:aws:iam::1:role/r","expiration":"2030-01-02T03:04:05.5Z"})");

  auto log = nlohmann::json::parse(sts_->RequestLog());
  ASSERT_EQ(log.size(), 1u);
  // An empty entry shows that no Authorization header was sent.
  EXPECT_EQ(log[0]["authorization"], "");
  EXPECT_EQ(log[0]["form"]["WebIdentityToken"], "web-identity");
  EXPECT_EQ(log[0]["form"]["DurationSeconds"], "900");
}

TEST_F(STSTest, RefusalsAndHostileAnswersAreErrors) {
  auto refused = assume("refuse");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "operation error STS: AssumeRoleWithWebIdentity, https response error StatusCode: 400, RequestID: "
            "req-refused, InvalidIdentityToken: token refused by the test");

  // An answer declaring an outside entity is read without fetching it.
  auto entity = assume("entity");
  ASSERT_TRUE(entity.has_value()) << entity.error().Message();
  // The entity is left unexpanded, so the key reads as empty while the rest of the answer is still
  // used.
  EXPECT_EQ(entity->AccessKeyId, "");
  EXPECT_EQ(entity->SecretAccessKey, "s");
}

TEST(STSEndpointTest, TheProcessSettingsComeBeforeTheRegion) {
  // Cleared for the whole test, since a value from the surrounding environment would win over the
  // region.
  util::testing::ScopedEnv sts("AWS_ENDPOINT_URL_STS", nullptr);
  {
    util::testing::ScopedEnv all("AWS_ENDPOINT_URL", nullptr);
    EXPECT_EQ(STSEndpoint("us-east-2"), "https://sts.us-east-2.amazonaws.com/");
    EXPECT_EQ(STSEndpoint(""), "https://sts.amazonaws.com/");
  }
  util::testing::ScopedEnv all("AWS_ENDPOINT_URL", "http://all.test/");
  EXPECT_EQ(STSEndpoint("us-east-2"), "http://all.test/");
  // The general setting is still in place here, so this shows that the STS one wins over it.
  util::testing::ScopedEnv own("AWS_ENDPOINT_URL_STS", "http://sts.test/");
  EXPECT_EQ(STSEndpoint("us-east-2"), "http://sts.test/");
}

}  // namespace
}  // namespace halyard::auth::aws
