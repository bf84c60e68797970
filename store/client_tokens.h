// Tokens of the publishing client: registered unclaimed with the client's
// public key, claimed (and so activated) by a signed-in user, then named by
// the client's signed requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/executor.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct TokenRecord : public AuditObject {
  int64_t Id = 0;
  // 0 while unclaimed.
  int64_t UserId = 0;
  std::string Token;
  std::string PublicKey;
  bool Active = false;
  TimePoint CreatedTime{};
  TimePoint UsedTime{};

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &TokenRecord::Id, "id"), util::Column("UserId", &TokenRecord::UserId, "user_id"),
                      util::Column("Token", &TokenRecord::Token, "token"),
                      util::Column("PublicKey", &TokenRecord::PublicKey, "public_key"),
                      util::Column("Active", &TokenRecord::Active, "active"),
                      util::Column("CreatedTime", &TokenRecord::CreatedTime, "created_time"),
                      util::Column("UsedTime", &TokenRecord::UsedTime, "used_time")};
  }

  // Object type "token", described by the token text.
  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override { return {}; }
};

// Stores the token unclaimed and inactive, whatever the record says, with
// the caller's times; the record gets its id. A token text already
// registered fails with the schema's unique violation.
[[nodiscard]] Status CreateToken(StatementRunner& db, TokenRecord& token);
// By ascending id.
[[nodiscard]] Result<std::vector<TokenRecord>> ListTokens(StatementRunner& db);
// Active tokens without an "activate_token" audit entry naming them.
[[nodiscard]] Result<std::vector<TokenRecord>> ListUnauditedTokens(StatementRunner& db);
// Claimed tokens that are not active.
[[nodiscard]] Result<std::vector<TokenRecord>> ListAssignedInactiveTokens(StatementRunner& db);
// Sets user, active flag and use time; API error 18 for a missing token.
[[nodiscard]] Status UpdateToken(StatementRunner& db, const TokenRecord& token);
// API error 4 when there is no such token.
[[nodiscard]] Result<TokenRecord> GetToken(StatementRunner& db, int64_t id);
[[nodiscard]] Result<TokenRecord> GetTokenByName(StatementRunner& db, std::string_view token);
// The following change nothing, and fail not, for a missing token.
[[nodiscard]] Status MarkTokenUse(StatementRunner& db, int64_t id);
[[nodiscard]] Status RemoveToken(StatementRunner& db, int64_t id);
// Assigns the token to the user and activates it while it is unclaimed;
// whether it did. Of two claims at once only one takes the token.
[[nodiscard]] Result<bool> ClaimToken(StatementRunner& db, int64_t userId, std::string_view token);
// Deactivates the token; its user stays.
[[nodiscard]] Status DeactivateToken(StatementRunner& db, std::string_view token);

}  // namespace halyard::store
