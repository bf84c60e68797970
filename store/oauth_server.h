// Records of the server's own OAuth authorisation server: registered public
// clients, single-use authorisation codes and refresh tokens (stored only as
// SHA-256 digests). The token endpoint must redeem codes and refresh tokens
// through the Consume operations: they hand a value to one caller only.
// Redeemed codes and spent refresh tokens stay, marked, until they expire,
// so that a second use can be told from an unknown value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "store/apikey_record.h"
#include "store/audit_object.h"
#include "store/executor.h"
#include "store/json_columns.h"
#include "store/null_types.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "util/value.h"

namespace halyard::store {

class Store;

// A registered client; clients are public, so no secret is kept.
struct OAuthClientRecord : public AuditObject {
  int64_t Id = 0;
  std::string ClientID;
  NullString ClientName;
  JSONStringSlice RedirectURIs;
  TimePoint CreatedAt{};
  NullTime LastUsedAt;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &OAuthClientRecord::Id, "id"),
                      util::Column("ClientID", &OAuthClientRecord::ClientID, "client_id"),
                      util::Column("ClientName", &OAuthClientRecord::ClientName, "client_name"),
                      util::Column("RedirectURIs", &OAuthClientRecord::RedirectURIs, "redirect_uris"),
                      util::Column("CreatedAt", &OAuthClientRecord::CreatedAt, "created_at"),
                      util::Column("LastUsedAt", &OAuthClientRecord::LastUsedAt, "last_used_at")};
  }
  // "oauth_client", the id, and "name (client id)" or the client id alone.
  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override;
};

// An issued authorisation code; UserGuid is the user's GUID as text.
// ConsumedAt is set once the code has been redeemed.
struct OAuthAuthorizationCodeRecord {
  int64_t Id = 0;
  std::string Code;
  std::string UserGuid;
  std::string ClientID;
  std::string RedirectURI;
  std::string CodeChallenge;
  TimePoint ExpiresAt{};
  TimePoint CreatedAt{};
  NullTime ConsumedAt;

  static constexpr auto Fields() {
    using R = OAuthAuthorizationCodeRecord;
    return std::tuple{util::Column("Id", &R::Id, "id"),
                      util::Column("Code", &R::Code, "code").Secret(),
                      util::Column("UserGuid", &R::UserGuid, "user_guid"),
                      util::Column("ClientID", &R::ClientID, "client_id"),
                      util::Column("RedirectURI", &R::RedirectURI, "redirect_uri"),
                      util::Column("CodeChallenge", &R::CodeChallenge, "code_challenge"),
                      util::Column("ExpiresAt", &R::ExpiresAt, "expires_at"),
                      util::Column("CreatedAt", &R::CreatedAt, "created_at"),
                      util::Column("ConsumedAt", &R::ConsumedAt, "consumed_at")};
  }
};

// An issued refresh token, known only by the digest of its value. The
// tokens of one grant (the refresh tokens descended from one authorisation
// code) share GrantID; AccessKeyID is the access token's API key issued
// together with this token, and SpentAt is set once it has been exchanged.
struct OAuthRefreshTokenRecord {
  int64_t Id = 0;
  std::string TokenHash;
  int64_t UserID = 0;
  std::string ClientID;
  TimePoint ExpiresAt{};
  TimePoint CreatedAt{};
  std::string GrantID;
  NullInt64 AccessKeyID;
  NullTime SpentAt;

  static constexpr auto Fields() {
    using R = OAuthRefreshTokenRecord;
    return std::tuple{util::Column("Id", &R::Id, "id"),
                      util::Column("TokenHash", &R::TokenHash, "token_hash").Secret(),
                      util::Column("UserID", &R::UserID, "user_id"),
                      util::Column("ClientID", &R::ClientID, "client_id"),
                      util::Column("ExpiresAt", &R::ExpiresAt, "expires_at"),
                      util::Column("CreatedAt", &R::CreatedAt, "created_at"),
                      util::Column("GrantID", &R::GrantID, "grant_id"),
                      util::Column("AccessKeyID", &R::AccessKeyID, "access_key_id"),
                      util::Column("SpentAt", &R::SpentAt, "spent_at")};
  }
};

// Registers client, setting CreatedAt and filling the record from the stored
// row. A client id that is already registered is success: the stored client
// stays as it is and the record is not filled from it.
[[nodiscard]] Status CreateOAuthClient(StatementRunner& db, OAuthClientRecord& client);
// ErrorNotFound when no client has the id.
[[nodiscard]] Result<OAuthClientRecord> GetOAuthClient(StatementRunner& db, std::string_view clientId);
// Both succeed for a client id that names no client.
[[nodiscard]] Status DeleteOAuthClient(StatementRunner& db, std::string_view clientId);
[[nodiscard]] Status UpdateOAuthClientLastUsed(StatementRunner& db, std::string_view clientId);
// Removes the clients last used more than age ago and those never used and
// registered more than age ago (with their codes and tokens).
[[nodiscard]] Status DeleteUnusedOAuthClients(StatementRunner& db, Duration age);

// Stores code (the caller sets ExpiresAt; CreatedAt is set here);
// ErrorUniqueConstraint for a code already issued.
[[nodiscard]] Status CreateOAuthAuthorizationCode(StatementRunner& db, OAuthAuthorizationCodeRecord& code);
// Marks the code redeemed and returns it, in one statement, so that of
// concurrent redemptions exactly one gets the record. ErrorNotFound when the
// code is missing, already redeemed or expired (an expired code is removed).
[[nodiscard]] Result<OAuthAuthorizationCodeRecord> ConsumeOAuthAuthorizationCode(StatementRunner& db,
                                                                                std::string_view code);
// The code, redeemed or not and whatever its expiry; ErrorNotFound when none.
[[nodiscard]] Result<OAuthAuthorizationCodeRecord> GetOAuthAuthorizationCode(StatementRunner& db,
                                                                            std::string_view code);
// Removes the codes that expired before now.
[[nodiscard]] Status DeleteExpiredOAuthAuthorizationCodes(StatementRunner& db);

// Stores token (the caller sets ExpiresAt; CreatedAt is set here).
[[nodiscard]] Status CreateOAuthRefreshToken(StatementRunner& db, OAuthRefreshTokenRecord& token);
// The token with the digest, expired or spent or not; ErrorNotFound when
// none.
[[nodiscard]] Result<OAuthRefreshTokenRecord> GetOAuthRefreshTokenByHash(StatementRunner& db,
                                                                        std::string_view tokenHash);
// Marks the token with the digest spent and returns it, in one statement, so
// a refresh token is exchanged at most once; ErrorNotFound when none is
// unspent. The expiry is not looked at: the caller checks it on the record.
[[nodiscard]] Result<OAuthRefreshTokenRecord> ConsumeOAuthRefreshToken(StatementRunner& db,
                                                                      std::string_view tokenHash);
// Revokes a grant, in a transaction of its own or db's open one: removes
// the access keys issued with its refresh tokens, then the refresh tokens,
// spent ones included. An unknown grant is success.
[[nodiscard]] Status RevokeOAuthGrant(Store& db, std::string_view grantId);
// Removing no row is success for both.
[[nodiscard]] Status DeleteOAuthRefreshToken(StatementRunner& db, int64_t id);
[[nodiscard]] Status DeleteOAuthRefreshTokensByUser(StatementRunner& db, int64_t userId);
// Removes the tokens that expired before now.
[[nodiscard]] Status DeleteExpiredOAuthRefreshTokens(StatementRunner& db);

// Access tokens are API keys; beside each the server keeps its digest
// (SHA-256, as refresh tokens are kept), which goes with the key, so that a
// presented token is found without a bcrypt. Stores the digest of the key's
// token.
[[nodiscard]] Status CreateOAuthAccessToken(StatementRunner& db, int64_t apiKeyId, std::string_view tokenHash);
// The key whose token has the digest; ErrorNotFound when none.
[[nodiscard]] Result<APIKeyRecord> GetOAuthAccessKeyByHash(StatementRunner& db, std::string_view tokenHash);
// Whether a key that may be an access token issued before digests were kept
// (an ephemeral key of no job, named with namePrefix, without a digest)
// shares token's identity: only then can finding token need a bcrypt.
[[nodiscard]] Result<bool> HasUndigestedOAuthAccessKey(StatementRunner& db, std::string_view token,
                                                      std::string_view namePrefix);

}  // namespace halyard::store
