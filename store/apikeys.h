// API keys: the stored form (the key's 8-hex identity followed by its
// bcrypt hash), the check of a presented key with its process-wide cache
// of verified pairs, and the operations on api_keys and api_key_scopes.
// The plain key never reaches the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/apikey_record.h"
#include "store/executor.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::store {

// "API Key must have a name", "API Key must have a user role" and "Failed
// to create api key: missing ownership".
extern const Error ErrAPIKeyMissingName;
extern const Error ErrAPIKeyMissingUserRole;
extern const Error ErrAPIKeyMissingOwnership;
// "bcrypt: password length exceeds 72 bytes": bcrypt reads no further, so
// such a key can be neither hashed nor proven.
extern const Error ErrAPIKeyTooLong;
// "crypto/bcrypt: hashedPassword is not the hash of the given password".
extern const Error ErrMismatchedHashAndPassword;

// The lower-case hex of the key's last four bytes (of all of them when
// shorter).
std::string getKeyIdentity(std::string_view key);
// The identity followed by a fresh "$2a$" bcrypt hash at the configured
// cost (below 4 means 10; above 31 fails). Fails for keys over 72 bytes.
[[nodiscard]] Result<std::string> HashAPIKey(std::string_view key);
// Ok when key matches the stored form. A pair verified before is answered
// from the cache, so that timing tells nothing about the cache: with pause
// given, *pause is set to the measured bcrypt time (zero after a real check)
// and the caller holds its reply until its request's start plus that, on a
// timer; without it the call sleeps that time itself. Checks of one pair at
// once make one bcrypt: the others wait for it, and owe one check's time
// from their start as a hit does (with pause), or sleep the rest of one
// check's time after their wait began (without).
[[nodiscard]] Status CheckAPIKeyHash(std::string_view key, std::string_view stored,
                                     std::chrono::nanoseconds* pause = nullptr);
// What one check took when InitAPIKeyCache measured it: the pause after a
// check answered from memory (zero before the measurement).
Duration APIKeyCheckTime();
// Measures one check at the configured cost for the cache's hits and logs
// "API key check took %d ms at cost setting %d".
[[nodiscard]] Status InitAPIKeyCache(int cost, zqlog::Logger& logger);
// The SQL expression of a stored key's identity on db's driver, as the
// identity index holds it.
std::string_view KeyIdentityOf(const StatementRunner& db);
// The key's last four characters, decoded from a stored form's identity.
[[nodiscard]] Result<std::string> reverseKeyIdentity(std::string_view stored);
// reverseKeyIdentity of every record's HashedKey, in order; stops at the
// first failure.
[[nodiscard]] Status scrubHashedKeys(std::vector<APIKeyRecord>& records);
// The export processor of core version 590: the text between the first two
// "'" of each line (a plain key) becomes its stored form.
[[nodiscard]] Result<std::string> coreDumpProcessor590(const std::string& output);

// Validates and stores a new key, completing the record: a missing Name
// (ErrAPIKeyMissingName), role (ErrAPIKeyMissingUserRole, not for
// "service") or owner (ErrAPIKeyMissingOwnership, not for "service") fails
// before anything is written. An empty Type is "user"; a Key shorter than
// 32 characters is replaced by a fresh random one, which the record then
// carries in Key.
[[nodiscard]] Status CreateKey(StatementRunner& db, APIKeyRecord& record);
// API error 4 when there is no such key (of that owner).
[[nodiscard]] Result<APIKeyRecord> GetKey(StatementRunner& db, APIKeyRecordId id);
[[nodiscard]] Result<APIKeyRecord> GetKeyByOwner(StatementRunner& db, APIKeyRecordId id, int64_t userId);
// The key a caller presented, proven by bcrypt; API error 4 when none of
// the keys sharing its identity matches. pause as for CheckAPIKeyHash.
[[nodiscard]] Result<APIKeyRecord> GetKeyByKey(StatementRunner& db, std::string_view key,
                                               std::chrono::nanoseconds* pause = nullptr);
// Every key of every kind.
[[nodiscard]] Result<std::vector<APIKeyRecord>> ListKeys(StatementRunner& db);
// The user's "user" keys by ascending id.
[[nodiscard]] Result<std::vector<APIKeyRecord>> ListKeysByOwner(StatementRunner& db, int64_t userId);
// Sets owner, role and name; API error 18 when the key does not exist.
[[nodiscard]] Status UpdateKeyRecord(StatementRunner& db, const APIKeyRecord& record);
// Sets the last-use time to now; a missing key is no error.
[[nodiscard]] Status MarkKeyUse(StatementRunner& db, APIKeyRecordId id);
// Deletes the key with its scopes; API error 17 when there is none (of that
// owner).
[[nodiscard]] Status RemoveKey(StatementRunner& db, APIKeyRecordId id);
[[nodiscard]] Status RemoveKeyByOwner(StatementRunner& db, APIKeyRecordId id, int64_t userId);
[[nodiscard]] Status RemoveEphemeralKeysByJobKey(StatementRunner& db, std::string_view jobKey);
[[nodiscard]] Status RemoveEphemeralKeysByUser(StatementRunner& db, int64_t userId);
// Deletes the ephemeral keys older than age whose job row is gone (or that
// name no job).
[[nodiscard]] Status RemoveOrphanedKeys(StatementRunner& db, Duration age);
// Deletes the ephemeral keys of finalized or skipped jobs, whatever their
// age.
[[nodiscard]] Status RemoveEndedJobKeys(StatementRunner& db);
// The periodic reaper's step: RemoveOrphanedKeys with an age of one hour,
// a failure logged as "Error removing orphaned ephemeral API keys: %s".
inline constexpr std::chrono::hours kOrphanedKeyAge{1};
void SweepOrphanedKeys(StatementRunner& db);

// Service tokens: keys of type "service". ErrorNotFound when missing.
[[nodiscard]] Result<APIKeyRecord> GetServiceTokenByGuid(StatementRunner& db, const GUID& guid);
[[nodiscard]] Result<std::vector<APIKeyRecord>> ListServiceTokens(StatementRunner& db);
[[nodiscard]] Result<int64_t> GetServiceTokenCount(StatementRunner& db);
// Deletes the scopes and the key in a transaction of its own;
// ErrorNotFound when there is no key.
[[nodiscard]] Status RemoveServiceToken(Store& db, APIKeyRecordId id);

// "maximum number of service tokens reached".
extern const Error ErrMaxServiceTokensReached;
// Creates the service token record (CreateKey) with its scopes in one
// transaction that first counts the service tokens again, holding off other
// creations (an immediate transaction on SQLite, the table locked on
// PostgreSQL), so concurrent creations cannot pass maxTokens:
// ErrMaxServiceTokensReached when that many exist already.
[[nodiscard]] Status CreateServiceToken(Store& db, APIKeyRecord& record, const std::vector<std::string>& scopes,
                                        int64_t maxTokens);

// The key's scopes in ascending order (empty, not absent, for none).
[[nodiscard]] Result<std::vector<std::string>> GetKeyScopes(StatementRunner& db, APIKeyRecordId id);
// Replaces the key's scopes in a transaction of its own;
// ErrorForeignKeyConstraint when the key does not exist, and the earlier
// scopes stay.
[[nodiscard]] Status SetKeyScopes(Store& db, APIKeyRecordId id, const std::vector<std::string>& scopes);

// The single operation through which key activity is recorded.
class APIKeyActivityStore {
 public:
  virtual ~APIKeyActivityStore() = default;
  [[nodiscard]] virtual Status MarkKeyUse(APIKeyRecordId id) = 0;
};
std::shared_ptr<APIKeyActivityStore> NewAPIKeyActivityStore(std::shared_ptr<Store> store);

}  // namespace halyard::store
