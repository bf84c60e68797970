// The web-identity role assumption of the AWS Security Token Service that
// content credentials use: one unsigned form POST to the region's endpoint,
// its XML answer read without network access or entity expansion.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/guid.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::auth::oauth2 {
class IntegrationRenderer;
}

namespace halyard::auth::aws {

inline constexpr std::chrono::milliseconds kSTSTimeLimit{30000};
inline constexpr int64_t kSTSMaxResponseBytes = 1 << 20;

// Temporary credentials of an assumed role.
struct AwsCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::chrono::system_clock::time_point Expiration{};

  // {"accessKeyId","secretAccessKey","sessionToken","expiration"}, the
  // expiration in RFC 3339 with only the fractional digits it needs.
  std::string MarshalJSON() const;
};

// The endpoint for region: AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else
// "https://sts.<region>.amazonaws.com/" ("https://sts.amazonaws.com/"
// without a region).
std::string STSEndpoint(std::string_view region);

struct AssumeRoleWithWebIdentityInput {
  std::string Region;
  std::string RoleArn;
  std::string RoleSessionName;
  std::string WebIdentityToken;
  int32_t DurationSeconds = 0;
};

// The credentials STS gives for the web identity. A refusal is
// "operation error STS: AssumeRoleWithWebIdentity, https response error
// StatusCode: %d, RequestID: %s, %s: %s" with the error document's code and
// message; an unreadable answer says so.
[[nodiscard]] Result<AwsCredentials> AssumeRoleWithWebIdentity(const Context& ctx,
                                                               const AssumeRoleWithWebIdentityInput& in);

class AwsStsClient {
 public:
  virtual ~AwsStsClient() = default;
  // Failures are "error assuming iam role: %w".
  [[nodiscard]] virtual Result<AwsCredentials> ExchangeWebIdentityTokenForTempAwsCredentials(
      const Context& ctx, const std::string& webIdentityToken, const std::string& roleSessionName) const = 0;
};

class AwsStsClientCreator {
 public:
  virtual ~AwsStsClientCreator() = default;
  // A client for the integration's rendered region, role and duration; the
  // renderer's errors pass unchanged.
  [[nodiscard]] virtual Result<std::shared_ptr<const AwsStsClient>> Create(const store::GUID& integration) const = 0;
};

std::shared_ptr<const AwsStsClientCreator> NewDefaultAwsStsClientCreator(
    std::shared_ptr<const oauth2::IntegrationRenderer> renderer);

}  // namespace halyard::auth::aws
