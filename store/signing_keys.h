// The keys that let the server processes sharing one database trust each
// other: each process's RSA signing key, published as modulus and exponent
// under a GUID, and the fingerprints of the configured encryption keys that
// host rows refer to.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/executor.h"
#include "store/guid.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "util/value.h"

namespace halyard::store {

// An RSA key held by OpenSSL, freed with its last holder.
using RSAKey = std::shared_ptr<EVP_PKEY>;

// One published public key (a row of signing_keys). N and E are the
// big-endian bytes of modulus and exponent without leading zeros, in
// unpadded URL-safe base 64, as in a JSON Web Key (65537 is "AQAB").
struct SigningKeyRecord {
  int64_t Id = 0;
  GUID Guid;
  std::string Hostname;
  TimePoint CreatedTime{};
  std::string N;
  std::string E;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &SigningKeyRecord::Id, "id", "id"),
                      util::Column("Guid", &SigningKeyRecord::Guid, "guid", "guid"),
                      util::Column("Hostname", &SigningKeyRecord::Hostname, "hostname", "hostname"),
                      util::Column("CreatedTime", &SigningKeyRecord::CreatedTime, "created_time", "created_time"),
                      util::Column("N", &SigningKeyRecord::N, "n", "n"),
                      util::Column("E", &SigningKeyRecord::E, "e", "e")};
  }

  // The public key of N and E (the exponent's lowest 64 bits); fails when
  // either does not decode or OpenSSL refuses the numbers.
  [[nodiscard]] Result<RSAKey> ToKey() const;
};

// The record of publicKey (an RSA key; its public half is read) for
// hostname, created now, not yet stored.
[[nodiscard]] Result<SigningKeyRecord> NewSigningKeyRecord(std::string_view hostname, EVP_PKEY* publicKey,
                                                           const GUID& guid);

// This process's signing key pair and the GUID tokens name it by. The
// private half is never written anywhere.
class HostSigningKey {
 public:
  HostSigningKey(GUID guid, RSAKey privateKey) : guid_(guid), privateKey_(std::move(privateKey)) {}
  EVP_PKEY* PrivateKey() const { return privateKey_.get(); }
  const GUID& Guid() const { return guid_; }
  std::string GuidString() const { return guid_.String(); }

 private:
  GUID guid_;
  RSAKey privateKey_;
};

// The process's key, made (RSA 2048 bits, a new GUID) by the first caller;
// concurrent first callers wait for that one key. A failing random source
// ends the process rather than hand out a key without its private half.
std::shared_ptr<const HostSigningKey> GetHostSigningKey();
// Forgets the key; the next GetHostSigningKey makes a new pair. Published
// rows stay.
void ResetHostSigningKey();

// Publishes the process's public key under hostname. ErrorUniqueConstraint
// when its GUID is already published.
[[nodiscard]] Status RegisterSigningKey(StatementRunner& db, std::string_view hostname);
// ErrorNotFound for a GUID that is not published.
[[nodiscard]] Result<SigningKeyRecord> GetSigningKeyRecordByGuid(StatementRunner& db, const GUID& guid);
// Every published key by ascending id.
[[nodiscard]] Result<std::vector<SigningKeyRecord>> ListSigningKeys(StatementRunner& db);
// Removes every key of a host that is inactive or was last seen before now
// minus age, and every key older than that which is not its host name's
// newest.
[[nodiscard]] Status RemoveStaleSigningKeysByAge(StatementRunner& db, Duration age);

// One row of encryption_keys: an id for each configured key's fingerprint.
struct EncryptionKeyRecord {
  int64_t Id = 0;
  std::string Fingerprint;
  TimePoint CreatedTime{};

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &EncryptionKeyRecord::Id, "id", "id"),
                      util::Column("Fingerprint", &EncryptionKeyRecord::Fingerprint, "fingerprint", "fingerprint"),
                      util::Column("CreatedTime", &EncryptionKeyRecord::CreatedTime, "created_time", "created_time")};
  }
};

// The fingerprint's row, added when it is new; every process presenting
// the same fingerprint gets the same id. An empty fingerprint fails with
// "Fingerprint is required to register an encryption key".
[[nodiscard]] Result<EncryptionKeyRecord> RegisterEncryptionKeyByFingerprint(StatementRunner& db,
                                                                             std::string_view fingerprint);
// API error 4 when the fingerprint has no row.
[[nodiscard]] Result<EncryptionKeyRecord> GetEncryptionKeyByFingerprint(StatementRunner& db,
                                                                        std::string_view fingerprint);
// API error 35 while a host refers to the key, API error 17 when the id
// has no row.
[[nodiscard]] Status RemoveEncryptionKeyById(StatementRunner& db, int64_t id);

}  // namespace halyard::store
