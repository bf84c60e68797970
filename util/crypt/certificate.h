// Owned OpenSSL private keys and X.509 certificates, as the session
// certificate authority hands them out. Only OpenSSL's forward declarations
// are included here.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "util/errors.h"

namespace halyard::util::crypt {

// A private key; freed (and wiped by OpenSSL) with its last holder.
class PrivateKey {
 public:
  // Takes ownership of pkey.
  explicit PrivateKey(EVP_PKEY* pkey);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // One "EC PRIVATE KEY" PEM block holding the SEC 1 encoding (with the
  // curve and the public key). Fails for a key that is not elliptic-curve.
  [[nodiscard]] Result<std::string> MarshalECPrivateKeyPEM() const;
  // The OpenSSL key, still owned by this object.
  EVP_PKEY* Native() const { return pkey_; }

 private:
  EVP_PKEY* pkey_;
};

// A parsed certificate; immutable.
class Certificate {
 public:
  // Takes ownership of x509.
  explicit Certificate(X509* x509);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // Parses one PEM "CERTIFICATE" block.
  [[nodiscard]] static Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view pem);

  // The DER encoding.
  std::string DER() const;
  // One "CERTIFICATE" PEM block of the DER encoding.
  std::string PEM() const;
  // The subject's common name, empty when it has none.
  std::string CommonName() const;
  // Subject alternative names of type DNS, in certificate order.
  std::vector<std::string> DNSNames() const;
  // Subject alternative IP addresses as text, in certificate order.
  std::vector<std::string> IPAddresses() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  // The OpenSSL certificate, still owned by this object.
  X509* Native() const { return x509_; }

 private:
  X509* x509_;
};

}  // namespace halyard::util::crypt
