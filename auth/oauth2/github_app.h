// The GitHub App client: installation access tokens minted with a JWT the
// app signs with its private key (RS256, ten minutes).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/oauth2/tokenendpoint/token_endpoint.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::auth::oauth2 {

inline constexpr std::chrono::minutes kGitHubAppJWTExpiry{10};

struct GitHubAppClientConfig {
  std::string ClientID;
  // PEM text, PKCS#1 or PKCS#8; literal "\n" sequences and carriage
  // returns of a pasted key are repaired.
  std::string PrivateKeyPEM;
  std::string TokenURL;
  // Zero: 30 s for the whole request.
  std::chrono::milliseconds Timeout{0};
  std::vector<std::string> Repositories;
  std::map<std::string, std::string> Permissions;
};

class GitHubAppClient {
 public:
  virtual ~GitHubAppClient() = default;
  // A Bearer token with its expiry; GitHub's refusals are ApiError 241
  // naming the status (the JSON body cut to 500 bytes), other faults 1.
  [[nodiscard]] virtual Result<tokenendpoint::Token> GetInstallationToken(const Context& ctx) const = 0;
};

// ApiError 241 for an empty client id or token URL or a key that does not
// parse.
[[nodiscard]] Result<std::shared_ptr<const GitHubAppClient>> NewGitHubAppClientWithConfig(GitHubAppClientConfig config);

}  // namespace halyard::auth::oauth2
