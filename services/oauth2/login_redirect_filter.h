// The sign-in redirect filter: a signed-in user opening interactive content
// that uses a Viewer integration without a usable session of theirs is
// sent to that integration's sign-in first, and lands back on the content.
#pragma once

#include <memory>

#include "services/filter.h"

namespace halyard::auth::oauth2 {
class AuthTypeRenderer;
class OAuthClientCreator;
}  // namespace halyard::auth::oauth2
namespace halyard::keysmith::crypt {
class Encrypter;
}
namespace halyard::store {
class Store;
}

namespace halyard::services::oauth2 {

// Whether the filter can act on r: a signed-in user's request for content.
inline bool MayWantSignInCheck(const http::Request&, const RequestEnv& env) {
  return env.User() != nullptr && env.AppSpec != nullptr;
}

// Only the top-level document of worker content is looked at (the path is
// the content's prefix and "/", Sec-Fetch-Dest "document"). A session is
// refreshed when due and stored; none, no refresh token or a revoked one
// answers 302 to /__oauth__/integrations/<guid>/login?redirect_url=<path>.
// Store, render and refresh failures end the request with that failure.
Filter NewOAuthIntegrationLoginRedirectFilter(std::shared_ptr<store::Store> store,
                                              std::shared_ptr<const auth::oauth2::AuthTypeRenderer> authTypes,
                                              std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator,
                                              std::shared_ptr<const keysmith::crypt::Encrypter> encrypter,
                                              std::shared_ptr<zqlog::DebugLogger> debug);

}  // namespace halyard::services::oauth2
