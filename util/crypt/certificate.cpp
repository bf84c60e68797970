#include "util/crypt/certificate.h"

#include <ctime>

#include <arpa/inet.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/crypt/internal/openssl.h"

namespace halyard::util::crypt {
namespace {

std::chrono::system_clock::time_point fromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

PrivateKey::PrivateKey(EVP_PKEY* pkey) : pkey_(pkey) {}
PrivateKey::~PrivateKey() { EVP_PKEY_free(pkey_); }

Result<std::string> PrivateKey::MarshalECPrivateKeyPEM() const {
  if (EVP_PKEY_get_base_id(pkey_) != EVP_PKEY_EC) {
    return Unexpected(errors::New("key is not an elliptic-curve key"));
  }
  // A secure-memory BIO is wiped when freed: it holds the key in the clear.
  internal::BioPtr bio(BIO_new(BIO_s_secmem()));
  // The "traditional" form of an EC key is SEC 1 (RFC 5915).
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), pkey_, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return Unexpected(internal::OpenSSLError("cannot encode private key"));
  }
  return internal::BioText(bio.get());
}

Certificate::Certificate(X509* x509) : x509_(x509) {}
Certificate::~Certificate() { X509_free(x509_); }

Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view pem) {
  internal::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (x == nullptr) return Unexpected(internal::OpenSSLError("cannot parse certificate"));
  return std::make_shared<const Certificate>(x);
}

std::string Certificate::DER() const {
  unsigned char* der = nullptr;
  int len = i2d_X509(x509_, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string Certificate::PEM() const {
  internal::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x509_) != 1) return {};
  return internal::BioText(bio.get());
}

std::string Certificate::CommonName() const {
  const X509_NAME* name = X509_get_subject_name(x509_);
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

namespace {

template <class F>
void forEachAltName(X509* x, F&& f) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) f(sk_GENERAL_NAME_value(names, i));
  GENERAL_NAMES_free(names);
}

}  // namespace

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> out;
  forEachAltName(x509_, [&](const GENERAL_NAME* gn) {
    if (gn->type != GEN_DNS) return;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  });
  return out;
}

std::vector<std::string> Certificate::IPAddresses() const {
  std::vector<std::string> out;
  forEachAltName(x509_, [&](const GENERAL_NAME* gn) {
    if (gn->type != GEN_IPADD) return;
    const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
    char text[INET6_ADDRSTRLEN] = "";
    int len = ASN1_STRING_length(ip);
    int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
    if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  });
  return out;
}

std::chrono::system_clock::time_point Certificate::NotBefore() const {
  return fromASN1(X509_get0_notBefore(x509_));
}

std::chrono::system_clock::time_point Certificate::NotAfter() const {
  return fromASN1(X509_get0_notAfter(x509_));
}

}  // namespace halyard::util::crypt
