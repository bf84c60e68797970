// The server as an OAuth authorisation server for outside programs: the
// metadata documents, dynamic registration of public clients, the
// authorisation endpoint (code with S256 PKCE) and the token endpoint, whose
// access tokens are ephemeral API keys of the user and whose refresh tokens
// rotate at every use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/service.h"
#include "store/store.h"
#include "util/context.h"
#include "zqlog/logger.h"

namespace halyard::services::oauth_server {

struct Options {
  // Server.Address, as it is at start.
  std::string serverURL;
  // Server.OAuthAllowedRedirectURI.
  std::vector<std::string> allowedRedirectURIs;
};

// The one service; its registration limiter's sweep ends with ctx.
ServiceFactory NewServiceFactory(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                 std::shared_ptr<store::Store> db, Options options);

// SHA-256 of the verifier, base64url without padding, equals the challenge.
bool VerifyPKCE(std::string_view codeVerifier, std::string_view codeChallenge);

}  // namespace halyard::services::oauth_server
