// The refresh of a user's stored OAuth session for the credential handlers,
// over the shared single-flight refresh of auth/oauth2/stored_session.h, with
// its outcomes as the exchange's API errors.
#pragma once

#include <memory>

#include "api/oauth/credentials/v1/subject_tokens.h"
#include "store/guid.h"
#include "store/oauth_sessions.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::auth::oauth2 {
class OAuthClientCreator;
}
namespace halyard::keysmith::crypt {
class Encrypter;
}

namespace halyard::api::oauth::credentials::v1 {

// The session of the user claims.Sub names with the integration, refreshed
// when its access token is due. API errors: 238 for an integration without
// the sign-in flow, 220 without a session (or when it vanished while being
// stored), 235 when the outside service revoked the refresh token (the
// session is stored cleared); 1 for everything else.
[[nodiscard]] Result<store::OAuthSessionRecord> refreshUserOAuthSession(
    const Context& ctx, store::Store& store, const auth::oauth2::OAuthClientCreator& creator,
    const keysmith::crypt::Encrypter& encrypter, const ParsedClaims& claims, const store::GUID& integrationGuid);

// The error a handler answers when creating an integration's client fails:
// 238 naming the integration and its auth type for a flow it lacks, else an
// internal failure.
Error clientCreationError(const Error& err);

}  // namespace halyard::api::oauth::credentials::v1
