// OAuth sessions (one user's connection to one OAuth integration: the
// pending sign-in while it runs, then the outside service's tokens) and
// OpenID login states (the pending state of a sign-in to the server itself,
// valid for one hour). Token columns are stored as given: callers encrypt
// the refresh token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/executor.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct OAuthSessionRecord : public AuditObject {
  int64_t Id = 0;
  ::halyard::store::GUID Guid;
  NullGUID UserGuid;  // null for a session made for NilGUID
  ::halyard::store::GUID OAuthIntegrationGuid;
  NullString State;  // 64 lower-case hex digits while a sign-in is pending
  NullTime StateExpiry;
  NullString RedirectUrl;
  NullString Verifier;  // the PKCE code verifier of the pending sign-in
  NullString IdToken;
  NullString AccessToken;
  NullString RefreshToken;
  NullString TokenType;
  NullTime AccessTokenExpiry;
  TimePoint CreatedTime{};
  TimePoint UpdatedTime{};

  static constexpr auto Fields() {
    using R = OAuthSessionRecord;
    return std::tuple{util::Column("Id", &R::Id, "id"),
                      util::Column("Guid", &R::Guid, "guid"),
                      util::Column("UserGuid", &R::UserGuid, "user_guid"),
                      util::Column("OAuthIntegrationGuid", &R::OAuthIntegrationGuid, "oauth_integration_guid"),
                      util::Column("State", &R::State, "state").Secret(),
                      util::Column("StateExpiry", &R::StateExpiry, "state_expiry"),
                      util::Column("RedirectUrl", &R::RedirectUrl, "redirect_url"),
                      util::Column("Verifier", &R::Verifier, "verifier").Secret(),
                      util::Column("IdToken", &R::IdToken, "id_token").Secret(),
                      util::Column("AccessToken", &R::AccessToken, "access_token").Secret(),
                      util::Column("RefreshToken", &R::RefreshToken, "refresh_token").Secret(),
                      util::Column("TokenType", &R::TokenType, "token_type"),
                      util::Column("AccessTokenExpiry", &R::AccessTokenExpiry, "access_token_expiry"),
                      util::Column("CreatedTime", &R::CreatedTime, "created_time"),
                      util::Column("UpdatedTime", &R::UpdatedTime, "updated_time")};
  }

  // Forget the tokens (the outside service refused the refresh token).
  void ClearTokens();
  // Forget the pending sign-in, so the next one starts with a fresh state.
  void ClearState();

  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override;
  std::string AuditIdentifier() const { return Guid.String(); }
};

struct OAuthLoginStateRecord {
  int64_t Id = 0;
  std::string StateKey;
  std::string TargetURL;
  std::string Verifier;
  TimePoint ExpiresAt{};

  static constexpr auto Fields() {
    using R = OAuthLoginStateRecord;
    return std::tuple{util::Column("Id", &R::Id, "id"), util::Column("StateKey", &R::StateKey, "state_key"),
                      util::Column("TargetURL", &R::TargetURL, "target_url"),
                      util::Column("Verifier", &R::Verifier, "verifier").Secret(),
                      util::Column("ExpiresAt", &R::ExpiresAt, "expires_at")};
  }
};

// Sets both times and stores the session, filling id and GUID;
// ErrorUniqueConstraint when the user already has a session with the
// integration.
[[nodiscard]] Status CreateOAuthSession(StatementRunner& db, OAuthSessionRecord& session);
// Writes the tokens and the pending sign-in of the session with the
// record's GUID and sets UpdatedTime; ErrorNoRowsAffected when none has it.
[[nodiscard]] Status UpdateOAuthSession(StatementRunner& db, OAuthSessionRecord& session);

// Lookups give ErrorNotFound when no session matches. By state the expiry
// is not checked: the callback does that.
[[nodiscard]] Result<OAuthSessionRecord> GetOAuthSession(StatementRunner& db, const GUID& guid);
[[nodiscard]] Result<OAuthSessionRecord> GetOAuthSessionForUserByIntegration(StatementRunner& db,
                                                                            const GUID& userGuid,
                                                                            const GUID& integrationGuid);
[[nodiscard]] Result<OAuthSessionRecord> GetOAuthSessionForUserByState(StatementRunner& db, const GUID& userGuid,
                                                                      std::string_view state);

// The user's session with the integration, made when missing, with a
// pending sign-in: an unexpired one is kept as it is (redirectUrl is then
// not applied), otherwise a new state, expiry (one hour), verifier and the
// given redirectUrl are made and written.
[[nodiscard]] Result<OAuthSessionRecord> GetOrCreateOAuthSessionForUser(StatementRunner& db, const GUID& userGuid,
                                                                       const GUID& integrationGuid,
                                                                       const NullString& redirectUrl);

// ErrorNotFound when no row was removed.
[[nodiscard]] Status DeleteOAuthSession(StatementRunner& db, const GUID& guid);
[[nodiscard]] Status DeleteOAuthSessionForUserByIntegration(StatementRunner& db, const GUID& userGuid,
                                                            const GUID& integrationGuid);
// Every user's session with the integration; ErrorNoRowsAffected when there
// was none.
[[nodiscard]] Status DeleteOAuthSessionsForIntegration(StatementRunner& db, const GUID& integrationGuid);

// Unordered.
[[nodiscard]] Result<std::vector<OAuthSessionRecord>> ListAllOAuthSessions(StatementRunner& db);
[[nodiscard]] Result<std::vector<OAuthSessionRecord>> ListOAuthSessionsForUser(StatementRunner& db,
                                                                              const GUID& userGuid);

// Stores a login state expiring one hour from now; ErrorUniqueConstraint
// for a key already stored.
[[nodiscard]] Status CreateOAuthLoginState(StatementRunner& db, std::string_view stateKey,
                                           std::string_view targetUrl, std::string_view verifier);
// ErrorNotFound when the key is missing or expired (at its expiry instant
// it no longer reads).
[[nodiscard]] Result<OAuthLoginStateRecord> GetOAuthLoginState(StatementRunner& db, std::string_view stateKey);
// ErrorNotFound when no row was removed.
[[nodiscard]] Status DeleteOAuthLoginState(StatementRunner& db, std::string_view stateKey);
// Removes the states at or past their expiry; gives how many.
[[nodiscard]] Result<int64_t> DeleteExpiredOAuthLoginStates(StatementRunner& db);

}  // namespace halyard::store
