#include "store/apikeys.h"

#include <crypt.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "api/api_error.h"
#include "store/bind.h"
#include "store/errors.h"
#include "store/identity_config.h"
#include "store/internal/proven_pairs.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/password_hash.h"
#include "util/random.h"
#include "zqlog/logger.h"

namespace halyard::store {

const Error ErrAPIKeyMissingName = errors::New("API Key must have a name");
const Error ErrAPIKeyMissingUserRole = errors::New("API Key must have a user role");
const Error ErrAPIKeyMissingOwnership = errors::New("Failed to create api key: missing ownership");
const Error ErrMaxServiceTokensReached = errors::New("maximum number of service tokens reached");
const Error ErrAPIKeyTooLong = errors::New("bcrypt: password length exceeds 72 bytes");
const Error ErrMismatchedHashAndPassword =
    errors::New("crypto/bcrypt: hashedPassword is not the hash of the given password");

Status APIKeyType::Scan(const SqlValue& v) {
  if (v.kind() != SqlValue::Kind::Text && v.kind() != SqlValue::Kind::Blob) {
    return Unexpected(Errorf("sql: cannot convert %s to APIKeyType", v.TypeName()));
  }
  text_ = v.AsText();
  return Ok();
}

Status KeyOwnerId::Scan(const SqlValue& v) {
  if (v.IsNull()) {
    id_ = 0;
    return Ok();
  }
  return ScanValue(id_, v);
}

AuditActionObject APIKeyRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id.Int64();
  o.ObjectType = "API key";
  o.ObjectDesc = Name;
  return o;
}

namespace {

constexpr size_t kIdentityLength = 8;
constexpr size_t kGeneratedKeyLength = 32;
constexpr size_t kBcryptMaxKeyLength = 72;

// Verified pairs: a bounded set of keyed digests, so that no presented key
// stays in memory and a flood of keys cannot grow it.
constexpr size_t kProvenPerGeneration = 32768;

internal::ProvenPairs& proven() {
  static internal::ProvenPairs pairs(kProvenPerGeneration);
  return pairs;
}

// Nanoseconds one check took at start-up; 0 until measured.
std::atomic<int64_t> bcryptTime{0};

// Checks under way, by the digest of key and hash: many requests that present one key at
// once (a client's first burst) wait for one bcrypt instead of each making
// their own.
std::mutex inFlightMu;
std::map<internal::ProvenPairs::Digest, std::shared_future<Result<bool>>> inFlight;

Result<std::string> bcryptHash(std::string_view key, int cost) {
  if (key.size() > kBcryptMaxKeyLength) return Unexpected(ErrAPIKeyTooLong);
  return util::GenerateFromPassword(key, cost);
}

// 32 letters and digits, the first a letter, from the system's
// cryptographic source.
Result<std::string> newRandomKey() {
  return util::CryptoRandomString(kGeneratedKeyLength, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
                                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

Error notFound() { return api::NewApiUserError(4); }

// A checked pair's entry: the key and its bcrypt hash (the stored form
// without its identity).
internal::ProvenPairs::Digest provenPair(std::string_view key, std::string_view stored) {
  return proven().Of(key, stored.substr(kIdentityLength));
}

Result<APIKeyRecord> getOne(StatementRunner& db, std::string_view query, const Error& missing,
                            const std::vector<SqlValue>& args) {
  APIKeyRecord rec;
  HY_TRY(NoRowsAs(db.GetArgs(rec, db.Rebind(query), args), missing));
  HY_TRY_ASSIGN(rec.HashedKey, reverseKeyIdentity(rec.HashedKey));
  return rec;
}

Result<std::vector<APIKeyRecord>> getMany(StatementRunner& db, std::string_view query,
                                          const std::vector<SqlValue>& args) {
  std::vector<APIKeyRecord> recs;
  HY_TRY(db.SelectArgs(recs, db.Rebind(query), args));
  HY_TRY(scrubHashedKeys(recs));
  return recs;
}

Status removeOne(StatementRunner& db, std::string_view query, const std::vector<SqlValue>& args) {
  // Scope rows go with their key through the schema's cascade.
  HY_TRY_ASSIGN(auto r, db.ExecArgs(db.Rebind(query), args));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
  return Ok();
}

class apiKeyActivityStore final : public APIKeyActivityStore {
 public:
  explicit apiKeyActivityStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Status MarkKeyUse(APIKeyRecordId id) override { return store::MarkKeyUse(*store_, id); }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace

std::string getKeyIdentity(std::string_view key) {
  return util::HexEncode(key.size() > 4 ? key.substr(key.size() - 4) : key);
}

std::string_view KeyIdentityOf(const StatementRunner& db) {
  // On SQLite position 0 lies before the first character: SUBSTR takes
  // what precedes the first "$". Both forms are the indexed expressions.
  return db.DriverName() == kPostgresDriverName ? "SPLIT_PART(api_keys.key, '$', 1)"
                                                : "SUBSTR(api_keys.key, 0, INSTR(api_keys.key, '$'))";
}

Result<std::string> HashAPIKey(std::string_view key) {
  HY_TRY_ASSIGN(std::string hash, bcryptHash(key, CurrentIdentitySettings().APIKeyBcryptCost));
  return getKeyIdentity(key) + hash;
}

Status CheckAPIKeyHash(std::string_view key, std::string_view stored, std::chrono::nanoseconds* pause) {
  if (pause != nullptr) *pause = std::chrono::nanoseconds(0);
  if (stored.size() < kIdentityLength) return Unexpected(errors::New("stored API key is too short"));
  if (key.size() > kBcryptMaxKeyLength) return Unexpected(ErrAPIKeyTooLong);
  std::string_view hash = stored.substr(kIdentityLength);
  const internal::ProvenPairs::Digest cacheKey = provenPair(key, stored);
  if (proven().Contains(cacheKey)) {
    // A hit costs what a check costs, so timing tells nothing about the cache.
    const std::chrono::nanoseconds took(bcryptTime.load(std::memory_order_relaxed));
    if (pause != nullptr) {
      *pause = took;
    } else {
      std::this_thread::sleep_for(took);
    }
    return Ok();
  }
  std::promise<Result<bool>> mine;
  std::shared_future<Result<bool>> running;
  {
    std::lock_guard lock(inFlightMu);
    auto [it, first] = inFlight.try_emplace(cacheKey);
    if (first) it->second = mine.get_future().share();
    else running = it->second;
  }
  if (running.valid()) {
    // Another request is checking the same key against the same hash: its
    // answer is this one's; the wait is made up to one check's time. A
    // caller that holds its reply counts that from its request's start,
    // which came before the wait (a queue on the pool, say).
    const auto start = std::chrono::steady_clock::now();
    Result<bool> match = running.get();
    const std::chrono::nanoseconds check(bcryptTime.load(std::memory_order_relaxed));
    const auto left = check - (std::chrono::steady_clock::now() - start);
    if (pause != nullptr) {
      *pause = check;
    } else if (left > std::chrono::nanoseconds(0)) {
      std::this_thread::sleep_for(left);
    }
    if (!match) return Unexpected(match.error());
    if (!*match) return Unexpected(ErrMismatchedHashAndPassword);
    return Ok();
  }
  Result<bool> match = util::CompareHashAndPassword(hash, key);
  if (match && *match) proven().Insert(cacheKey);
  {
    std::lock_guard lock(inFlightMu);
    inFlight.erase(cacheKey);
  }
  mine.set_value(match);
  if (!match) return Unexpected(match.error());
  if (!*match) return Unexpected(ErrMismatchedHashAndPassword);
  return Ok();
}

Duration APIKeyCheckTime() { return Duration(bcryptTime.load(std::memory_order_relaxed)); }

Status InitAPIKeyCache(int cost, zqlog::Logger& logger) {
  std::string probe = util::RandomString(static_cast<int>(kGeneratedKeyLength));
  HY_TRY_ASSIGN(std::string stored, HashAPIKey(probe));
  auto start = std::chrono::steady_clock::now();
  HY_TRY(CheckAPIKeyHash(probe, stored));
  auto took = std::chrono::steady_clock::now() - start;
  bcryptTime.store(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), std::memory_order_relaxed);
  logger.Infof("API key check took %d ms at cost setting %d",
               std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), cost);
  return Ok();
}

Result<std::string> reverseKeyIdentity(std::string_view stored) {
  if (stored.size() < kIdentityLength) {
    return Unexpected(Errorf("stored API key %q is too short to hold its identity", std::string(stored)));
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < kIdentityLength; i += 2) {
    int hi = nibble(stored[i]);
    int lo = nibble(stored[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? stored[i] : stored[i + 1];
      return Unexpected(Errorf("encoding/hex: invalid byte: %#U", static_cast<int32_t>(static_cast<unsigned char>(bad))));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Status scrubHashedKeys(std::vector<APIKeyRecord>& records) {
  for (auto& r : records) {
    HY_TRY_ASSIGN(r.HashedKey, reverseKeyIdentity(r.HashedKey));
  }
  return Ok();
}

Result<std::string> coreDumpProcessor590(const std::string& output) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = output.find('\n', start);
    std::string_view line = std::string_view(output).substr(start, end == std::string::npos ? end : end - start);
    size_t first = line.find('\'');
    size_t second = first == std::string_view::npos ? first : line.find('\'', first + 1);
    if (second == std::string_view::npos) {
      out += line;
    } else {
      HY_TRY_ASSIGN(std::string stored, HashAPIKey(line.substr(first + 1, second - first - 1)));
      out += line.substr(0, first + 1);
      out += stored;
      out += line.substr(second);
    }
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

Status CreateKey(StatementRunner& db, APIKeyRecord& record) {
  if (record.Name.empty()) return Unexpected(ErrAPIKeyMissingName);
  if (record.UserRole.empty() && record.Type != APIKeyTypeService) return Unexpected(ErrAPIKeyMissingUserRole);
  if (record.Type.empty()) record.Type = APIKeyTypeUser;
  if (record.Key.size() < kGeneratedKeyLength) {
    HY_TRY_ASSIGN(record.Key, newRandomKey());
  }
  HY_TRY_ASSIGN(record.HashedKey, HashAPIKey(record.Key));
  record.CreatedTime = IdentityNow();
  record.LastUsedTime = record.CreatedTime;
  if (record.UserId == 0 && record.Type != APIKeyTypeService) return Unexpected(ErrAPIKeyMissingOwnership);
  Status inserted = InsertReturning(db,
                                    "INSERT INTO api_keys (name, user_id, key, created_time, last_used_time, type, "
                                    "user_role, job_key) VALUES (:name, :user_id, :key, :created_time, "
                                    ":last_used_time, :type, :user_role, :job_key)",
                                    record);
  auto last4 = reverseKeyIdentity(record.HashedKey);
  record.HashedKey = last4 ? *last4 : std::string();
  if (!inserted) return inserted;
  if (!last4) return Unexpected(last4.error());
  return Ok();
}

Result<APIKeyRecord> GetKey(StatementRunner& db, APIKeyRecordId id) {
  return getOne(db, "SELECT * FROM api_keys WHERE id = ?", notFound(), {SqlValue::Int(id.Int64())});
}

Result<APIKeyRecord> GetKeyByOwner(StatementRunner& db, APIKeyRecordId id, int64_t userId) {
  return getOne(db, "SELECT * FROM api_keys WHERE id = ? AND user_id = ?", notFound(),
                {SqlValue::Int(id.Int64()), SqlValue::Int(userId)});
}

namespace {

// The keys sharing key's identity, in their stored form.
Result<std::vector<APIKeyRecord>> keyCandidates(StatementRunner& db, std::string_view key) {
  std::vector<APIKeyRecord> candidates;
  HY_TRY(db.Select(candidates, db.Rebind("SELECT * FROM api_keys WHERE " + std::string(KeyIdentityOf(db)) + " = ?"),
                   getKeyIdentity(key)));
  return candidates;
}

}  // namespace

Result<APIKeyRecord> GetKeyByKey(StatementRunner& db, std::string_view key, std::chrono::nanoseconds* pause) {
  HY_TRY_ASSIGN(std::vector<APIKeyRecord> candidates, keyCandidates(db, key));
  for (auto& c : candidates) {
    if (!CheckAPIKeyHash(key, c.HashedKey, pause)) continue;
    HY_TRY_ASSIGN(c.HashedKey, reverseKeyIdentity(c.HashedKey));
    return std::move(c);
  }
  return Unexpected(notFound());
}

Result<std::vector<APIKeyRecord>> ListKeys(StatementRunner& db) { return getMany(db, "SELECT * FROM api_keys", {}); }

Result<std::vector<APIKeyRecord>> ListKeysByOwner(StatementRunner& db, int64_t userId) {
  return getMany(db, "SELECT * FROM api_keys WHERE user_id = ? AND type = 'user' ORDER BY id ASC",
                 {SqlValue::Int(userId)});
}

Status UpdateKeyRecord(StatementRunner& db, const APIKeyRecord& record) {
  HY_TRY_ASSIGN(auto r, db.NamedExec("UPDATE api_keys SET user_id = :user_id, user_role = :user_role, name = :name "
                                     "WHERE id = :id",
                                     record));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

Status MarkKeyUse(StatementRunner& db, APIKeyRecordId id) {
  HY_TRY(db.Exec(db.Rebind("UPDATE api_keys SET last_used_time = ? WHERE id = ?"), SqlValue::Time(IdentityNow()), id));
  return Ok();
}

Status RemoveKey(StatementRunner& db, APIKeyRecordId id) {
  return removeOne(db, "DELETE FROM api_keys WHERE id = ?", {SqlValue::Int(id.Int64())});
}

Status RemoveKeyByOwner(StatementRunner& db, APIKeyRecordId id, int64_t userId) {
  return removeOne(db, "DELETE FROM api_keys WHERE id = ? AND user_id = ?",
                   {SqlValue::Int(id.Int64()), SqlValue::Int(userId)});
}

Status RemoveEphemeralKeysByJobKey(StatementRunner& db, std::string_view jobKey) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM api_keys WHERE job_key = ? AND type = 'ephemeral'"), std::string(jobKey)));
  return Ok();
}

Status RemoveEphemeralKeysByUser(StatementRunner& db, int64_t userId) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM api_keys WHERE user_id = ? AND type = 'ephemeral'"), userId));
  return Ok();
}

Status RemoveOrphanedKeys(StatementRunner& db, Duration age) {
  TimePoint cutoff = IdentityNow() - age.chrono();
  HY_TRY(db.Exec(db.Rebind("WITH orphans AS (SELECT api_keys.id FROM api_keys LEFT JOIN jobs ON api_keys.job_key = "
                           "jobs.key WHERE jobs.key IS NULL) DELETE FROM api_keys WHERE type = 'ephemeral' AND "
                           "created_time < ? AND id IN (SELECT id FROM orphans)"),
                 SqlValue::Time(cutoff)));
  return Ok();
}

Status RemoveEndedJobKeys(StatementRunner& db) {
  HY_TRY(db.Exec("DELETE FROM api_keys WHERE type = 'ephemeral' AND job_key IN (SELECT key FROM jobs WHERE status >= 2)"));
  return Ok();
}

void SweepOrphanedKeys(StatementRunner& db) {
  if (Status s = RemoveOrphanedKeys(db, kOrphanedKeyAge); !s) {
    zqlog::Errorf("Error removing orphaned ephemeral API keys: %s", s.error().Message());
  }
}

Result<APIKeyRecord> GetServiceTokenByGuid(StatementRunner& db, const GUID& guid) {
  HY_TRY_ASSIGN(SqlValue g, guid.Value());
  return getOne(db, "SELECT * FROM api_keys WHERE guid = ? AND type = 'service'", ErrorNotFound, {g});
}

Result<std::vector<APIKeyRecord>> ListServiceTokens(StatementRunner& db) {
  return getMany(db, "SELECT * FROM api_keys WHERE type = 'service' ORDER BY id ASC", {});
}

Result<int64_t> GetServiceTokenCount(StatementRunner& db) {
  int64_t n = 0;
  HY_TRY(db.Get(n, "SELECT COUNT(*) FROM api_keys WHERE type = 'service'"));
  return n;
}

Status RemoveServiceToken(Store& db, APIKeyRecordId id) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(tx.Exec(tx.Rebind("DELETE FROM api_key_scopes WHERE api_key_id = ?"), id));
    HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("DELETE FROM api_keys WHERE id = ?"), id));
    if (r.RowsAffected == 0) return Unexpected(ErrorNotFound);
    return Ok();
  });
}

Result<std::vector<std::string>> GetKeyScopes(StatementRunner& db, APIKeyRecordId id) {
  std::vector<std::string> scopes;
  HY_TRY(db.Select(scopes, db.Rebind("SELECT scope FROM api_key_scopes WHERE api_key_id = ? ORDER BY scope ASC"), id));
  return scopes;
}

namespace {

Status setKeyScopesIn(Store& tx, APIKeyRecordId id, const std::vector<std::string>& scopes) {
  HY_TRY(tx.Exec(tx.Rebind("DELETE FROM api_key_scopes WHERE api_key_id = ?"), id));
  for (const auto& scope : scopes) {
    auto r = tx.Exec(tx.Rebind("INSERT INTO api_key_scopes (api_key_id, scope) VALUES (?, ?)"), id, scope);
    if (!r) {
      if (isForeignKeyConstraintError(r.error())) return Unexpected(ErrorForeignKeyConstraint);
      return Unexpected(r.error());
    }
  }
  return Ok();
}

}  // namespace

Status SetKeyScopes(Store& db, APIKeyRecordId id, const std::vector<std::string>& scopes) {
  return InNewTransaction(db, [&](Store& tx) { return setKeyScopesIn(tx, id, scopes); });
}

Status CreateServiceToken(Store& db, APIKeyRecord& record, const std::vector<std::string>& scopes,
                          int64_t maxTokens) {
  record.Type = APIKeyTypeService;
  return InNewTransaction(db, [&](Store& tx) -> Status {
    if (tx.DriverName() == kPostgresDriverName) HY_TRY(tx.Exec("LOCK TABLE api_keys IN EXCLUSIVE MODE"));
    HY_TRY_ASSIGN(int64_t n, GetServiceTokenCount(tx));
    if (n >= maxTokens) return Unexpected(ErrMaxServiceTokensReached);
    HY_TRY(CreateKey(tx, record));
    return setKeyScopesIn(tx, record.Id, scopes);
  });
}

std::shared_ptr<APIKeyActivityStore> NewAPIKeyActivityStore(std::shared_ptr<Store> store) {
  return std::make_shared<apiKeyActivityStore>(std::move(store));
}

}  // namespace halyard::store
