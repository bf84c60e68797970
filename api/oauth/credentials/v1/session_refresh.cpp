#include "api/oauth/credentials/v1/session_refresh.h"

#include <future>
#include <map>
#include <mutex>

#include "api/api_error.h"
#include "auth/oauth2/auth_type.h"
#include "auth/oauth2/oauth_client.h"
#include "store/errors.h"
#include "store/store.h"
#include "util/fmt.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::oauth2::RefreshResult;
using Outcome = Result<store::OAuthSessionRecord>;

Unexpected internalError(const Error& err) { return Unexpected(NewServerErrorFromString(err.Message())); }

// The refreshes under way in this process, by session GUID. The mutex
// guards the map only; nobody holds it across a token request.
struct inflight {
  std::mutex mu;
  std::map<store::GUID, std::shared_future<Outcome>> running;
};

inflight& refreshes() {
  static inflight* r = new inflight;
  return *r;
}

bool sameText(const store::NullString& a, const store::NullString& b) {
  return a.Valid == b.Valid && a.String == b.String;
}

Outcome storeUpdated(store::Store& db, store::OAuthSessionRecord& session) {
  auto st = store::UpdateOAuthSession(db, session);
  if (!st) {
    if (errors::Is(st.error(), store::ErrorNoRowsAffected)) return Unexpected(NewApiUserError(220));
    return internalError(st.error());
  }
  return session;
}

// One refresh of the stored session, read afresh. A revocation is believed
// only when the record still holds the refresh token that was refused.
Outcome refreshOnce(const Context& ctx, store::Store& db, const auth::oauth2::OAuthClient& client,
                    const keysmith::crypt::Encrypter& encrypter, const store::GUID& sessionGuid) {
  auto read = store::GetOAuthSession(db, sessionGuid);
  if (!read) {
    if (errors::Is(read.error(), store::ErrorNotFound)) return Unexpected(NewApiUserError(220));
    return internalError(read.error());
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    store::OAuthSessionRecord session = *read;
    auto result = auth::oauth2::RefreshSession(ctx, client, session, encrypter);
    if (!result) return internalError(result.error());
    if (*result == RefreshResult::NoChange) return session;
    if (*result == RefreshResult::TokenUpdated) return storeUpdated(db, session);

    auto again = store::GetOAuthSession(db, sessionGuid);
    if (!again) return internalError(again.error());
    if (!sameText(again->RefreshToken, read->RefreshToken)) {
      // Rotated elsewhere meanwhile: that token is the live one.
      read = std::move(again);
      continue;
    }
    auto st = store::UpdateOAuthSession(db, session);
    if (!st) return internalError(st.error());
    return Unexpected(NewApiUserError(235));
  }
  return Unexpected(NewApiUserError(235));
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

  // Two requests of one page (the sign-in filter and the content) refresh
  // together; with an outside service that rotates refresh tokens the second
  // would present a spent token and lose the session.
  inflight& all = refreshes();
  std::shared_future<Outcome> shared;
  std::promise<Outcome> mine;
  bool leader = false;
  {
    std::lock_guard lock(all.mu);
    auto it = all.running.find(session->Guid);
    if (it != all.running.end()) {
      shared = it->second;
    } else {
      shared = mine.get_future().share();
      all.running.emplace(session->Guid, shared);
      leader = true;
    }
  }
  if (!leader) return shared.get();

  Outcome outcome = refreshOnce(ctx, db, **client, encrypter, session->Guid);
  {
    std::lock_guard lock(all.mu);
    all.running.erase(session->Guid);
  }
  mine.set_value(outcome);
  return outcome;
}

}  // namespace halyard::api::oauth::credentials::v1
