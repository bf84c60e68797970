/*
 * Publishes this process's RSA public key in the database, turns published rows back into OpenSSL
 * keys, and registers encryption key fingerprints. GetHostSigningKey makes the key pair on first
 * use and keeps it in a global under a mutex; RegisterSigningKey converts its public half with
 * NewSigningKeyRecord and inserts it, and ToKey does the reverse for a row that was read.
 * RemoveStaleSigningKeysByAge clears out old rows by the database's clock. Fingerprints live in a
 * table of their own and do not touch the signing key.
 */
#include "store/signing_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <mutex>

#include "api/api_error.h"
#include "store/errors.h"
#include "store/internal/db_clock.h"
#include "store/store.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::store {

namespace {

// The bytes 01 00 01 (65537) become "AQAB"; the 256 bytes of a 2048-bit modulus become 342
// characters, with no padding.
std::string base64URL(std::string_view in) { return util::Base64Encode(in, util::Base64Alphabet::kURL, false); }

Result<std::string> decodeBase64URL(std::string_view in) {
  auto out = util::Base64Decode(in, util::Base64Alphabet::kURL, false);
  if (out) return out;
  // The first character outside the alphabet, else the lone last one,
  // which carries fewer than 8 bits.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // "AQ*B" gives 2, the place of the star; "AQABA" has no foreign character and gives 4, its last
  // index.
  size_t at = in.find_first_not_of(kAlphabet);
  if (at == std::string_view::npos) at = in.size() - 1;
  return Unexpected(Errorf("illegal base64 data at input byte %d", int(at)));
}

// Takes the oldest queued OpenSSL error and drops the rest, so that a later failure does not
// report them. Call it right after the failing call, before other OpenSSL calls can change the
// queue.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("%s: %s", what, std::string(buf));
}

// Takes over the caller's reference, which the caller must not free afterwards.
RSAKey own(EVP_PKEY* k) { return RSAKey(k, EVP_PKEY_free); }

Result<std::string> bigEndian(EVP_PKEY* key, const char* param) {
  // Starting from null makes OpenSSL allocate the number, which is then freed below.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) return Unexpected(opensslError("cannot read the RSA key"));
  // BN_num_bytes is the shortest length that holds the number, which is why the result has no
  // leading zeros.
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return bytes;
}

std::mutex hostSigningKeyLock;
std::shared_ptr<const HostSigningKey> hostSigningKey;  // guarded by hostSigningKeyLock

TimePoint now() { return std::chrono::system_clock::now(); }

}  // namespace

Result<RSAKey> SigningKeyRecord::ToKey() const {
  HY_TRY_ASSIGN(std::string n, decodeBase64URL(N));
  HY_TRY_ASSIGN(std::string e, decodeBase64URL(E));
  // The bytes are big-endian, so the last eight are the low 64 bits. The usual three bytes 01 00
  // 01 pass unchanged.
  if (e.size() > 8) e = e.substr(e.size() - 8);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first step that fails and leaves the later pointers null. The numbers
  // pushed into the builder must stay alive until OSSL_PARAM_BLD_to_param has run, so they are
  // freed only after the chain.
  bool ok = bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  std::optional<Error> failed;
  // The error text is fetched before the cleanup, while the queue still holds this failure.
  if (!ok) failed = opensslError("cannot make the RSA public key");
  // Success and failure share this cleanup; these OpenSSL free functions accept null.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  if (failed) {
    EVP_PKEY_free(key);
    return Unexpected(*failed);
  }
  return own(key);
}

Result<SigningKeyRecord> NewSigningKeyRecord(std::string_view hostname, EVP_PKEY* publicKey, const GUID& guid) {
  HY_TRY_ASSIGN(std::string n, bigEndian(publicKey, OSSL_PKEY_PARAM_RSA_N));
  HY_TRY_ASSIGN(std::string e, bigEndian(publicKey, OSSL_PKEY_PARAM_RSA_E));
  SigningKeyRecord r;
  r.Guid = guid;
  r.Hostname = std::string(hostname);
  // This is the local clock's time; RegisterSigningKey stores the database's time instead.
  r.CreatedTime = now();
  r.N = base64URL(n);
  r.E = base64URL(e);
  return r;
}

std::shared_ptr<const HostSigningKey> GetHostSigningKey() {
  // Held during key generation too, so a second caller waits and then finds the finished key.
  std::lock_guard lock(hostSigningKeyLock);
  if (!hostSigningKey) {
    // The bit count is a variadic argument that OpenSSL reads as size_t, so a plain int literal
    // would be wrong here.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    if (key == nullptr) {
      zqlog::Fatalf("Unable to generate the host signing key: %s",
                    opensslError("RSA key generation failed").Message());
    }
    hostSigningKey = std::make_shared<const HostSigningKey>(NewGUID(), own(key));
  }
  return hostSigningKey;
}

void ResetHostSigningKey() {
  std::lock_guard lock(hostSigningKeyLock);
  // Callers that already hold the key keep a working one, as it is freed with its last holder.
  hostSigningKey.reset();
}

Status RegisterSigningKey(StatementRunner& db, std::string_view hostname) {
  auto key = GetHostSigningKey();
  HY_TRY_ASSIGN(SigningKeyRecord record, NewSigningKeyRecord(hostname, key->PrivateKey(), key->Guid()));
  // Its age is judged by other hosts, so it is stamped by the database's
  // clock; the row read back gives the record that time.
  Status s = InsertReturning(db,
                             Sprintf("INSERT INTO signing_keys (guid, hostname, created_time, n, e) "
                                     "VALUES (:guid, :hostname, %s, :n, :e)",
                                     internal::DbNow(db.DriverName())),
                             record);
  // The GUID stays the same until ResetHostSigningKey, so registering twice in one process ends
  // here.
  if (!s && isUniqueConstraintError(s.error())) return Unexpected(ErrorUniqueConstraint);
  return s;
}

Result<SigningKeyRecord> GetSigningKeyRecordByGuid(StatementRunner& db, const GUID& guid) {
  SigningKeyRecord r;
  HY_TRY(NoRowsAs(
      db.Get(r, db.Rebind("SELECT id, guid, hostname, created_time, n, e FROM signing_keys WHERE guid = ?"), guid),
      ErrorNotFound));
  return r;
}

Result<std::vector<SigningKeyRecord>> ListSigningKeys(StatementRunner& db) {
  std::vector<SigningKeyRecord> keys;
  HY_TRY(db.Select(keys, "SELECT id, guid, hostname, created_time, n, e FROM signing_keys ORDER BY id"));
  return keys;
}

Status RemoveStaleSigningKeysByAge(StatementRunner& db, Duration age) {
  // The cut-off is the database's now minus the age: hosts whose clocks
  // differ agree on which keys are stale.
  const std::string driver = db.DriverName();
  const std::string_view cutoff = internal::DbNowPlus(driver);
  // The age is negated and added to now: an age of one hour gives a cut-off one hour back.
  const SqlValue back = internal::DbOffset(driver, Duration(-age.ns));
  // Two separate reasons delete a key. An inactive or long unseen host loses all its keys, even
  // the newest. Otherwise a key must be both past the cut-off and not its host name's newest: with
  // an age of one hour, a live host with keys 3 and 2 hours old loses the first and keeps the
  // second. A host name without a row in halyard_hosts falls under the second rule only. The
  // cut-off appears twice, so the offset is bound twice.
  HY_TRY(db.Exec(db.Rebind(Sprintf("DELETE FROM signing_keys "
                                   "WHERE hostname IN (SELECT hostname FROM halyard_hosts WHERE NOT active OR "
                                   "last_seen < %s) OR (created_time < %s AND (hostname, created_time) NOT IN "
                                   "(SELECT hostname, MAX(created_time) FROM signing_keys GROUP BY hostname))",
                                   cutoff, cutoff)),
                 back, back));
  return Ok();
}

Result<EncryptionKeyRecord> RegisterEncryptionKeyByFingerprint(StatementRunner& db, std::string_view fingerprint) {
  if (fingerprint.empty()) return Unexpected(errors::New("Fingerprint is required to register an encryption key"));
  EncryptionKeyRecord r;
  r.Fingerprint = std::string(fingerprint);
  // A known fingerprint inserts nothing and returns no row; unlike a
  // failed insert, that leaves a caller's PostgreSQL transaction usable.
  Status s = InsertReturning(db, "INSERT INTO encryption_keys (fingerprint) VALUES (:fingerprint) ON CONFLICT DO NOTHING", r);
  if (s) return r;
  // No row and a unique violation both mean that the fingerprint is already there, so the existing
  // row is read; other errors go back to the caller.
  if (!errors::Is(s.error(), ErrNoRows) && !isUniqueConstraintError(s.error())) return Unexpected(s.error());
  return GetEncryptionKeyByFingerprint(db, fingerprint);
}

Result<EncryptionKeyRecord> GetEncryptionKeyByFingerprint(StatementRunner& db, std::string_view fingerprint) {
  EncryptionKeyRecord r;
  HY_TRY(NoRowsAs(
      db.Get(r, db.Rebind("SELECT * FROM encryption_keys WHERE fingerprint = ?"), std::string(fingerprint)), 4));
  return r;
}

Status RemoveEncryptionKeyById(StatementRunner& db, int64_t id) {
  // The result is kept whole instead of being unwrapped by a macro, because the kind of error
  // decides what is returned. The database's foreign key does the check for use, so no query is
  // needed beforehand.
  auto r = db.Exec(db.Rebind("DELETE FROM encryption_keys WHERE id = ?"), id);
  if (!r) {
    if (isForeignKeyConstraintError(r.error())) return Unexpected(api::NewApiUserError(35));
    return Unexpected(r.error());
  }
  if (r->RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
  return Ok();
}

}  // namespace halyard::store
