#include "launcher_manager/ca.h"

#include <ctime>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "launcher_manager/config_dir.h"
#include "util/fmt.h"

namespace halyard::launcher_manager {
namespace {

template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
void freeExtensions(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Free<freeExtensions>>;

constexpr long kValiditySeconds = 87600L * 3600;

Error sslError(std::string_view what) {
  char reason[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return errors::New(Sprintf("%s: %s", what, reason));
}

Result<PkeyPtr> newRSAKey() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Unexpected(sslError("cannot generate RSA key"));
  return key;
}

// Uniform in [0, 2^128).
Status setRandomSerial(X509* x) {
  std::unique_ptr<BIGNUM, Free<BN_free>> bn(BN_new());
  if (!bn || BN_rand(bn.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) == nullptr) {
    return Unexpected(sslError("cannot draw serial number"));
  }
  return Ok();
}

// Organisation, then the common name when there is one.
Result<NamePtr> subjectName(std::string_view commonName) {
  NamePtr name(X509_NAME_new());
  auto add = [&](int nid, std::string_view v) {
    return X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!name || !add(NID_organizationName, kOrganization) || (!commonName.empty() && !add(NID_commonName, commonName))) {
    return Unexpected(sslError("cannot encode subject"));
  }
  return name;
}

// One extension from its configuration text ("critical,digitalSignature").
Status addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  const bool ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok) return Unexpected(sslError(Sprintf("cannot add extension %s", OBJ_nid2sn(nid))));
  return Ok();
}

Status fillValidity(X509* x) {
  const std::time_t now = std::time(nullptr);
  if (X509_set_version(x, X509_VERSION_3) != 1 || ASN1_TIME_set(X509_getm_notBefore(x), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), now + kValiditySeconds) == nullptr) {
    return Unexpected(sslError("cannot fill certificate"));
  }
  return setRandomSerial(x);
}

std::string toDER(X509* x) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : std::string();
  OPENSSL_free(der);
  return out;
}

Result<std::shared_ptr<const util::crypt::Certificate>> parseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return Unexpected(sslError("cannot parse certificate"));
  return std::make_shared<const util::crypt::Certificate>(x);
}

Result<std::string> signAndEncode(X509* x, EVP_PKEY* signer) {
  if (X509_sign(x, signer, EVP_sha256()) <= 0) return Unexpected(sslError("cannot sign certificate"));
  std::string der = toDER(x);
  if (der.empty()) return Unexpected(sslError("cannot encode certificate"));
  return der;
}

// The certificate request of Issuing step 2, as DER.
Result<std::string> newRequest(EVP_PKEY* key, const std::string& commonName) {
  ReqPtr req(X509_REQ_new());
  HY_TRY_ASSIGN(NamePtr subject, subjectName(commonName));
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return Unexpected(sslError("cannot make certificate request"));
  }
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  const std::string san = "DNS:" + commonName;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!exts || ext == nullptr || sk_X509_EXTENSION_push(exts.get(), ext) <= 0) {
    X509_EXTENSION_free(ext);
    return Unexpected(sslError("cannot encode subject alternative name"));
  }
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return Unexpected(sslError("cannot sign certificate request"));
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Unexpected(sslError("cannot encode certificate request"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// PKCS #1, the "RSA PRIVATE KEY" block; the secure-memory BIO is wiped
// when freed.
Result<std::string> rsaKeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Unexpected(sslError("cannot encode private key"));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<std::unique_ptr<DefaultRootCA>> NewRootCA(std::string dir, std::string owner) {
  HY_TRY_ASSIGN(PkeyPtr key, newRSAKey());
  X509Ptr x(X509_new());
  if (!x) return Unexpected(sslError("cannot make certificate"));
  HY_TRY(fillValidity(x.get()));
  HY_TRY_ASSIGN(NamePtr name, subjectName(""));
  if (X509_set_subject_name(x.get(), name.get()) != 1 || X509_set_issuer_name(x.get(), name.get()) != 1 ||
      X509_set_pubkey(x.get(), key.get()) != 1) {
    return Unexpected(sslError("cannot fill certificate"));
  }
  HY_TRY(addExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"));
  // Any usage, and server authentication by name too: OpenSSL's chain check
  // (ours, the client's and `openssl verify -purpose sslserver`) refuses an
  // authority whose usages name "any" alone.
  HY_TRY(addExt(x.get(), NID_ext_key_usage, "anyExtendedKeyUsage,serverAuth"));
  HY_TRY(addExt(x.get(), NID_basic_constraints, "critical,CA:TRUE"));
  HY_TRY_ASSIGN(std::string der, signAndEncode(x.get(), key.get()));
  HY_TRY_ASSIGN(auto cert, parseDER(der));
  return std::make_unique<DefaultRootCA>(std::make_shared<const util::crypt::PrivateKey>(key.release()),
                                         std::move(cert), std::move(dir), std::move(owner));
}

Result<std::pair<std::string, std::string>> DefaultRootCA::HandleCertificateRequest(std::string_view requestDER) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(requestDER.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(requestDER.size())));
  if (!req) return Unexpected(sslError("cannot parse certificate request"));
  X509Ptr x(X509_new());
  if (!x) return Unexpected(sslError("cannot make certificate"));
  HY_TRY(fillValidity(x.get()));
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr || X509_set_subject_name(x.get(), X509_REQ_get_subject_name(req.get())) != 1 ||
      X509_set_issuer_name(x.get(), X509_get_subject_name(caRootCert_->Native())) != 1 ||
      X509_set_pubkey(x.get(), pub) != 1) {
    return Unexpected(sslError("cannot fill certificate"));
  }
  ExtsPtr exts(X509_REQ_get_extensions(req.get()));
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); i++) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    if (X509_add_ext(x.get(), ext, -1) != 1) return Unexpected(sslError("cannot copy subject alternative name"));
  }
  HY_TRY(addExt(x.get(), NID_key_usage, "critical,digitalSignature"));
  HY_TRY(addExt(x.get(), NID_ext_key_usage, "serverAuth"));
  HY_TRY_ASSIGN(std::string der, signAndEncode(x.get(), caPrivateKey_->Native()));
  return std::pair<std::string, std::string>{std::move(der), caRootCert_->DER()};
}

Status validateCertificate(const util::crypt::Certificate& cert, const util::crypt::Certificate& root) {
  std::unique_ptr<X509_STORE, Free<X509_STORE_free>> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), root.Native()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert.Native(), nullptr) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return Unexpected(Errorf("failed to verify chain of trust: %s", sslError("cannot set up verification").Message()));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    return Unexpected(
        Errorf("failed to verify chain of trust: %s", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  return Ok();
}

Result<CertificateFiles> DefaultRootCA::NewSignedCertificate(const std::string& commonName) const {
  HY_TRY_ASSIGN(PkeyPtr key, newRSAKey());
  HY_TRY_ASSIGN(std::string request, newRequest(key.get(), commonName));
  HY_TRY_ASSIGN(auto issued, HandleCertificateRequest(request));
  HY_TRY_ASSIGN(auto cert, parseDER(issued.first));
  HY_TRY_ASSIGN(auto root, parseDER(issued.second));
  HY_TRY(validateCertificate(*cert, *root));
  const util::crypt::PrivateKey serverKey(key.release());
  return writeFiles(serverKey, *cert);
}

Result<CertificateFiles> DefaultRootCA::writeFiles(const util::crypt::PrivateKey& key,
                                                   const util::crypt::Certificate& cert) const {
  HY_TRY_ASSIGN(ConfigFile keyFile, OpenForWrite(dir_, std::string(kKeyFile)));
  HY_TRY(keyFile.Chmod(0600));
  HY_TRY_ASSIGN(ConfigFile certFile, OpenForWrite(dir_, std::string(kCertFile)));
  HY_TRY(certFile.Chmod(0600));
  HY_TRY_ASSIGN(ConfigFile caFile, OpenForWrite(dir_, std::string(kCAFile)));
  HY_TRY(caFile.Chmod(0600));
  HY_TRY_ASSIGN(std::string keyPEM, rsaKeyPEM(key.Native()));
  HY_TRY(keyFile.Write(keyPEM));
  HY_TRY(caFile.Write(caRootCert_->PEM()));
  HY_TRY(certFile.Write(cert.PEM()));
  HY_TRY_ASSIGN(UserIds ids, GetUsernameIds(owner_));
  for (const ConfigFile* f : {&keyFile, &certFile, &caFile}) HY_TRY(f->UpdateFileAccess(ids));
  return CertificateFiles{keyFile.Path(), certFile.Path(), caFile.Path()};
}

}  // namespace halyard::launcher_manager
