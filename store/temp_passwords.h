// Temporary passwords issued to local users and the reset tokens that let a
// user who signed in with one set a new password. The store keeps only the
// hashes its callers compute. None of these opens a transaction: each runs
// inside the caller's when given a transaction's store.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "store/executor.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "util/value.h"

namespace halyard::store {

// Adds a temporary password valid for lifetime. The user keeps at most ten:
// the new one and the nine of the earlier ones that expire latest.
[[nodiscard]] Status AddTempPassword(StatementRunner& db, int64_t userId, const std::string& hash, Duration lifetime);
// The hashes of the user's temporary passwords that expire after now.
[[nodiscard]] Result<std::vector<std::string>> ListValidTempPasswords(StatementRunner& db, int64_t userId);
// A stored temporary password: its row's id and hash.
struct TempPasswordRow {
  int64_t Id = 0;
  std::string Hash;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &TempPasswordRow::Id, "id", "id"),
                      util::Column("Hash", &TempPasswordRow::Hash, "password", "-")};
  }
};
// The same with each row's id, by ascending id, for callers that name a
// password without showing its hash.
[[nodiscard]] Result<std::vector<TempPasswordRow>> ListValidTempPasswordRows(StatementRunner& db, int64_t userId);
// Deletes the temporary passwords of every user that expired before now.
[[nodiscard]] Status DeleteExpiredTempPasswords(StatementRunner& db);
// Deletes the user's temporary passwords with exactly this hash; whether
// any was deleted.
[[nodiscard]] Result<bool> DeleteTempPassword(StatementRunner& db, int64_t userId, const std::string& hash);

// Adds a reset token valid for lifetime (never pruned per user).
[[nodiscard]] Status AddResetPasswordToken(StatementRunner& db, int64_t userId, const std::string& hash,
                                           Duration lifetime);
[[nodiscard]] Result<std::vector<std::string>> ListValidResetPasswordTokens(StatementRunner& db, int64_t userId);
[[nodiscard]] Status DeleteExpiredResetPasswordTokens(StatementRunner& db);
[[nodiscard]] Result<bool> DeleteResetPasswordToken(StatementRunner& db, int64_t userId, const std::string& hash);

}  // namespace halyard::store
