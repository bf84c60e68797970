/*
 * Finds a user's stored OAuth session for one integration, refreshes it through
 * RefreshStoredSession, and answers failures as API errors. The integration's client is created
 * before the store is asked for a session, so an integration whose client cannot be made fails
 * first, whether or not the user has a session.
 */
#include "api/oauth/credentials/v1/session_refresh.h"

#include "api/api_error.h"
#include "auth/oauth2/auth_type.h"
#include "auth/oauth2/oauth_client.h"
#include "auth/oauth2/stored_session.h"
#include "store/errors.h"
#include "store/store.h"
#include "util/fmt.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::oauth2::RefreshResult;

Unexpected internalError(const Error& err) { return Unexpected(NewServerErrorFromString(err.Message())); }

// The session was read just before the refresh, so a missing row here means it went away in
// between; the caller gets the same 220 as when there was none to begin with.
Unexpected refreshError(const Error& err) {
  if (errors::Is(err, store::ErrorNotFound) || errors::Is(err, store::ErrorNoRowsAffected)) {
    return Unexpected(NewApiUserError(220));
  }
  return internalError(err);
}

}  // namespace

Error clientCreationError(const Error& err) {
  if (const auto* mismatch = errors::As<auth::oauth2::AuthTypeError>(err)) {
    return NewApiUserErrorWithCustomMessage(
        238, Sprintf("OAuth integration %s does not support %s auth flows.", mismatch->Guid.String(),
                     std::string(auth::oauth2::AuthTypeName(mismatch->Type))));
  }
  return NewServerErrorFromString(err.Message());
}

Result<store::OAuthSessionRecord> refreshUserOAuthSession(const Context& ctx, store::Store& db,
                                                          const auth::oauth2::OAuthClientCreator& creator,
                                                          const keysmith::crypt::Encrypter& encrypter,
                                                          const ParsedClaims& claims,
                                                          const store::GUID& integrationGuid) {
  auto client = creator.Create(integrationGuid);
  if (!client) return Unexpected(clientCreationError(client.error()));
  auto session = store::GetOAuthSessionForUserByIntegration(db, claims.Sub, integrationGuid);
  if (!session) {
    if (errors::Is(session.error(), store::ErrorNotFound)) return Unexpected(NewApiUserError(220));
    return internalError(session.error());
  }

  // Only the Guid of the record read above is handed on. The record to return is the one in
  // refreshed->Session; the local session may hold the tokens from before the refresh.
  auto refreshed = auth::oauth2::RefreshStoredSession(ctx, db, **client, encrypter, session->Guid);
  if (!refreshed) return refreshError(refreshed.error());
  // Revocation arrives as a successful result, not as an error, so it needs its own check; without
  // it the caller would be given the session as if it were usable.
  if (refreshed->Result == RefreshResult::TokenRevoked) return Unexpected(NewApiUserError(235));
  return std::move(refreshed->Session);
}

}  // namespace halyard::api::oauth::credentials::v1
