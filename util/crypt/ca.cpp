/*
 * Runs a certificate authority held in memory: each NewCA call makes a fresh self-signed P-384
 * root, which then signs server certificates for given names and addresses. NewCA builds the root,
 * derives the client TLS configuration from its certificate and the transport from that
 * configuration, and hands them to an Authority that keeps them unchanged. Root and leaf pass
 * through the same helpers in the same order: key, serial, name, common fields, extensions, then
 * the signature, which covers everything set before it. Failures come back as error Results, and
 * the smart pointers free what was half built.
 */
#include "util/crypt/ca.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <initializer_list>

#include <arpa/inet.h>

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/crypt/internal/openssl.h"
#include "util/fmt.h"

namespace halyard::util::crypt {
namespace {

using internal::Free;
using internal::OpenSSLError;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;

Result<PkeyPtr> newP384Key() {
  PkeyPtr key(EVP_EC_gen("P-384"));
  if (!key) return Unexpected(OpenSSLError("cannot generate P-384 key"));
  return key;
}

// Uniform in [0, 2^63 - 1).
Result<std::uint64_t> drawSerial() {
  // Serves twice: as a mask of 63 one bits and as the single value that is refused.
  constexpr std::uint64_t kBound = (std::uint64_t{1} << 63) - 1;
  for (;;) {
    std::array<unsigned char, 8> b;
    // Anything but 1 means b was not filled, and b starts uninitialised, so its bytes must not be
    // used.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
      return Unexpected(OpenSSLError("cannot draw serial number"));
    }
    std::uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    v &= kBound;  // drop the top bit: uniform in [0, 2^63)
    // Drawing again instead of reducing keeps the remaining values equally likely.
    if (v != kBound) return v;
  }
}

// The first 3 bytes of the serial's minimal big-endian encoding, padded with
// leading zero bytes when the serial is shorter than that.
std::string rootCommonName(std::uint64_t serial) {
  std::vector<unsigned char> be;
  for (int shift = 56; shift >= 0; shift -= 8) {
    unsigned char byte = static_cast<unsigned char>(serial >> shift);
    // Skips leading zero bytes but keeps those after the first non-zero one: 0x0100020304 gives 01
    // 00 02 03 04 and the name ends in 010002, while serial 5 gives the single byte 05 and ends in
    // 000005.
    if (!be.empty() || byte != 0) be.push_back(byte);
  }
  while (be.size() < 3) be.insert(be.begin(), 0);
  return Sprintf("orvane halyard root ca %02x%02x%02x", be[0], be[1], be[2]);
}

// Calendar arithmetic in UTC; timegm normalises overflowing days as a
// calendar does (29 February plus a year is 1 March).
std::time_t addDate(std::time_t t, int years, int days) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  tm.tm_mday += days;
  return timegm(&tm);
}

// The -1 appends the entry and the 0 puts it in a set of its own. OpenSSL limits a common name to
// 1 to 64 characters, so an empty or longer name ends here with an error.
Result<NamePtr> commonNameOnly(std::string_view cn) {
  NamePtr name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn.data()),
                                          static_cast<int>(cn.size()), -1, 0) != 1) {
    return Unexpected(OpenSSLError("cannot encode common name"));
  }
  return name;
}

// Encodes value into x, so the caller still owns and frees it. A null value is reported as an
// error. X509V3_ADD_DEFAULT refuses an extension that is already present, so each nid can be added
// once per certificate.
Status addExt(X509* x, int nid, void* value, bool critical) {
  if (value == nullptr ||
      X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return Unexpected(OpenSSLError(Sprintf("cannot add extension %s", OBJ_nid2sn(nid))));
  }
  return Ok();
}

// Fills the fields both kinds of certificate share.
Status fillCommon(X509* x, std::uint64_t serial, const X509_NAME* subject, const X509_NAME* issuer,
                  std::time_t notBefore, std::time_t notAfter, EVP_PKEY* key) {
  // Extensions need version 3. The names are copied and the key is shared by reference count, so
  // the caller's pointers stay its own; the chain stops at the first call that fails.
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) != 1 ||
      X509_set_subject_name(x, subject) != 1 || X509_set_issuer_name(x, issuer) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x), notBefore) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), notAfter) == nullptr || X509_set_pubkey(x, key) != 1) {
    return Unexpected(OpenSSLError("cannot fill certificate"));
  }
  return Ok();
}

// Bits are numbered as in the X.509 KeyUsage type, from digitalSignature at 0. With an empty list
// the null check in the loop is not reached, and addExt catches a failed allocation.
Status addKeyUsage(X509* x, std::initializer_list<int> bits) {
  std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>> ku(ASN1_BIT_STRING_new());
  for (int bit : bits) {
    if (!ku || ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) {
      return Unexpected(OpenSSLError("cannot encode key usage"));
    }
  }
  return addExt(x, NID_key_usage, ku.get(), true);
}

Status addServerAuth(X509* x) {
  std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>> eku(EXTENDED_KEY_USAGE_new());
  // OBJ_nid2obj returns an entry of OpenSSL's built-in table, which freeing the stack leaves
  // alone. The push returns the new count, so zero or less is a failure.
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    return Unexpected(OpenSSLError("cannot encode extended key usage"));
  }
  return addExt(x, NID_ext_key_usage, eku.get(), false);
}

Status addBasicConstraints(X509* x, bool ca) {
  std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS_free>> bc(BASIC_CONSTRAINTS_new());
  if (!bc) return Unexpected(OpenSSLError("cannot encode basic constraints"));
  // 0xff is how DER writes TRUE. False is the default and is left out of the encoding, so a leaf
  // carries an empty constraints sequence.
  bc->ca = ca ? 0xff : 0;
  if (ca) {
    // Path length 0: the root signs leaves only.
    bc->pathlen = ASN1_INTEGER_new();
    // pathlen belongs to bc from the assignment on, so the early return frees it too.
    if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, 0) != 1) {
      return Unexpected(OpenSSLError("cannot encode basic constraints"));
    }
  }
  return addExt(x, NID_basic_constraints, bc.get(), true);
}

Status addAuthorityKeyId(X509* x, const ASN1_OCTET_STRING* keyId) {
  std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID_free>> aki(AUTHORITY_KEYID_new());
  // Duplicated because freeing aki frees its keyid, while the caller keeps the original. A null
  // keyId yields a null copy and so an error.
  if (!aki || (aki->keyid = ASN1_OCTET_STRING_dup(keyId)) == nullptr) {
    return Unexpected(OpenSSLError("cannot encode authority key identifier"));
  }
  return addExt(x, NID_authority_key_identifier, aki.get(), false);
}

// SHA-1 of the subjectPublicKey bit string (RFC 5280 4.2.1.2, method 1).
Result<OctetPtr> subjectKeyId(X509* x) {
  // Must follow fillCommon, which sets the key hashed here. The bit string's content leaves out
  // the algorithm, tag and length, as the method requires.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  OctetPtr id(ASN1_OCTET_STRING_new());
  if (bits == nullptr || !id ||
      EVP_Digest(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits)),
                 digest, &len, EVP_sha1(), nullptr) != 1 ||
      ASN1_OCTET_STRING_set(id.get(), digest, static_cast<int>(len)) != 1) {
    return Unexpected(OpenSSLError("cannot compute subject key identifier"));
  }
  return id;
}

// An address in network byte order: the first len bytes of b count, 4 for IPv4 and 16 for IPv6.
struct IPBytes {
  std::array<unsigned char, 16> b;
  int len;
};

Status addAltNames(X509* x, const std::vector<std::string>& domains,
                   const std::vector<IPBytes>& ips) {
  std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>> names(sk_GENERAL_NAME_new_null());
  if (!names) return Unexpected(OpenSSLError("cannot encode names"));
  // Takes ownership of value on every path: it is freed on failure or handed to an entry of names.
  // A failed allocation by the caller arrives as null and is handled here as well.
  auto push = [&](int type, ASN1_STRING* value, const void* data, std::size_t len) -> Status {
    GENERAL_NAME* gn = value ? GENERAL_NAME_new() : nullptr;
    if (gn == nullptr || ASN1_STRING_set(value, data, static_cast<int>(len)) != 1) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(gn);
      return Unexpected(OpenSSLError("cannot encode names"));
    }
    // From here gn owns value, so a failed push frees gn alone; freeing both would release value
    // twice.
    GENERAL_NAME_set0_value(gn, type, value);
    if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return Unexpected(OpenSSLError("cannot encode names"));
    }
    return Ok();
  };
  for (const std::string& d : domains) {
    // A DNS name is an IA5String: ASCII only.
    for (unsigned char c : d) {
      if (c >= 0x80) return Unexpected(Errorf("cannot encode %q as a DNS name", d));
    }
    HY_TRY(push(GEN_DNS, ASN1_IA5STRING_new(), d.data(), d.size()));
  }
  for (const IPBytes& ip : ips) {
    HY_TRY(push(GEN_IPADD, ASN1_OCTET_STRING_new(), ip.b.data(), static_cast<std::size_t>(ip.len)));
  }
  return addExt(x, NID_subject_alt_name, names.get(), false);
}

// Signs with SHA-384 and parses the encoding back, so that what is handed
// out is exactly what a peer will read.
Result<std::shared_ptr<const Certificate>> signAndParse(X509* x, EVP_PKEY* signer) {
  // Has to come after every field and extension is set, since a later change would not match the
  // signature.
  if (X509_sign(x, signer, EVP_sha384()) <= 0) {
    return Unexpected(OpenSSLError("cannot sign certificate"));
  }
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  if (len <= 0) return Unexpected(OpenSSLError("cannot encode certificate"));
  // d2i_X509 advances the pointer it is given, so a copy is passed and der still points at the
  // start of the buffer to free.
  const unsigned char* p = der;
  X509* parsed = d2i_X509(nullptr, &p, len);
  OPENSSL_free(der);
  if (parsed == nullptr) return Unexpected(OpenSSLError("cannot parse certificate"));
  return std::make_shared<const Certificate>(parsed);
}

// The private key and the certificate that carries its public half; they move into the Authority
// together.
struct Root {
  PkeyPtr key;
  std::shared_ptr<const Certificate> cert;
};

Result<Root> makeRoot() {
  HY_TRY_ASSIGN(PkeyPtr key, newP384Key());
  HY_TRY_ASSIGN(std::uint64_t serial, drawSerial());
  // The serial is drawn first because the name is derived from it.
  HY_TRY_ASSIGN(NamePtr name, commonNameOnly(rootCommonName(serial)));
  X509Ptr x(X509_new());
  if (!x) return Unexpected(OpenSSLError("cannot make certificate"));
  const std::time_t now = std::time(nullptr);
  // The same name as subject and issuer, with the root's own key signing below, makes the
  // certificate self-signed. It runs for 100 years from now.
  HY_TRY(fillCommon(x.get(), serial, name.get(), name.get(), now, addDate(now, 100, 0), key.get()));
  HY_TRY_ASSIGN(OctetPtr ski, subjectKeyId(x.get()));
  HY_TRY(addExt(x.get(), NID_subject_key_identifier, ski.get(), false));
  // The issuer is the root itself, so both identifiers are the same; leaves later read this one
  // from the parsed certificate.
  HY_TRY(addAuthorityKeyId(x.get(), ski.get()));
  HY_TRY(addKeyUsage(x.get(), {0 /*digitalSignature*/, 5 /*keyCertSign*/}));
  HY_TRY(addServerAuth(x.get()));
  HY_TRY(addBasicConstraints(x.get(), true));
  HY_TRY_ASSIGN(auto cert, signAndParse(x.get(), key.get()));
  return Root{std::move(key), std::move(cert)};
}

class Authority final : public CA {
 public:
  Authority(Root root, std::shared_ptr<const TLSClientConfig> config,
            std::shared_ptr<const SessionTransport> transport)
      : issuerKey_(std::move(root.key)),
        issuerCert_(std::move(root.cert)),
        tlsConfig_(std::move(config)),
        transport_(std::move(transport)) {}

  Result<SignedCertificate> Sign(const std::vector<std::string>& domains,
                                 const std::vector<std::string>& ipAddresses) const override {
    if (domains.empty() && ipAddresses.empty()) {
      return Unexpected(errors::New("must specify at least one domain name or IP address"));
    }
    // The first domain names the subject, or the first address when there are no domains. That
    // entry is listed again among the alternative names.
    const std::string& cn = domains.empty() ? ipAddresses.front() : domains.front();
    std::vector<IPBytes> ips;
    for (const std::string& text : ipAddresses) {
      IPBytes ip{};
      // IPv4 is tried first: "::1" fails here and then fills all 16 bytes as IPv6. Every address
      // is parsed before a key is generated, so bad input fails early.
      if (inet_pton(AF_INET, text.c_str(), ip.b.data()) == 1) {
        ip.len = 4;
      } else if (inet_pton(AF_INET6, text.c_str(), ip.b.data()) == 1) {
        ip.len = 16;
      } else {
        return Unexpected(Errorf("invalid IP address %s", text));
      }
      ips.push_back(ip);
    }
    HY_TRY_ASSIGN(PkeyPtr key, newP384Key());
    HY_TRY_ASSIGN(std::uint64_t serial, drawSerial());
    HY_TRY_ASSIGN(NamePtr subject, commonNameOnly(cn));
    X509Ptr x(X509_new());
    if (!x) return Unexpected(OpenSSLError("cannot make certificate"));
    // Borrowed from issuerCert_, which outlives this call. Taking the issuer name from it makes
    // the leaf's issuer equal the root's subject.
    X509* issuer = issuerCert_->Native();
    const std::time_t now = std::time(nullptr);
    // Valid for two years and 30 days: from 15 January 2024 the sum is 45 January 2026, which
    // timegm turns into 14 February 2026.
    HY_TRY(fillCommon(x.get(), serial, subject.get(), X509_get_subject_name(issuer), now,
                      addDate(now, 2, 30), key.get()));
    HY_TRY(addAltNames(x.get(), domains, ips));
    // Unlike the root, a leaf gets no keyCertSign bit.
    HY_TRY(addKeyUsage(x.get(), {0 /*digitalSignature*/, 2 /*keyEncipherment*/}));
    HY_TRY(addServerAuth(x.get()));
    HY_TRY(addBasicConstraints(x.get(), false));
    HY_TRY(addAuthorityKeyId(x.get(), X509_get0_subject_key_id(issuer)));
    // Signed with the root's key, while the certificate carries the new leaf key.
    HY_TRY_ASSIGN(auto cert, signAndParse(x.get(), issuerKey_.get()));
    // The key is released only now that no early return can follow; until here its pointer frees
    // it on failure.
    return SignedCertificate{std::make_shared<const PrivateKey>(key.release()), std::move(cert)};
  }

  std::shared_ptr<const TLSClientConfig> TLSConfig() const override { return tlsConfig_; }
  std::shared_ptr<const SessionTransport> Transport() const override { return transport_; }

 private:
  PkeyPtr issuerKey_;  // never leaves memory: a restarted server has a new root
  std::shared_ptr<const Certificate> issuerCert_;
  std::shared_ptr<const TLSClientConfig> tlsConfig_;
  std::shared_ptr<const SessionTransport> transport_;
};

// Stands in where no signing is wanted. Callers must expect null from both getters.
class NoOpAuthority final : public CA {
 public:
  Result<SignedCertificate> Sign(const std::vector<std::string>&,
                                 const std::vector<std::string>&) const override {
    return Unexpected(errors::New("no-op CA does not support signing"));
  }
  std::shared_ptr<const TLSClientConfig> TLSConfig() const override { return nullptr; }
  std::shared_ptr<const SessionTransport> Transport() const override { return nullptr; }
};

}  // namespace

Result<std::shared_ptr<const CA>> NewCA() {
  HY_TRY_ASSIGN(Root root, makeRoot());
  // Reads root.cert before root is moved below. The transport likewise gets its own share of
  // config before config is moved.
  HY_TRY_ASSIGN(auto config, NewTLSClientConfig(root.cert, std::string(kSessionServerName)));
  auto transport = std::make_shared<const SessionTransport>(config);
  return std::make_shared<const Authority>(std::move(root), std::move(config),
                                           std::move(transport));
}

// Nothing here can fail with an error, so it returns a plain pointer where NewCA returns a Result.
std::shared_ptr<const CA> NewNoOpCA() { return std::make_shared<const NoOpAuthority>(); }

}  // namespace halyard::util::crypt
