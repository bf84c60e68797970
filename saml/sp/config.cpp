/*
 * Checks the SAML settings of both providers and loads the certificates and keys they name.
 * ValidateSettings first applies the rules, which also replace a certificate file's path in the
 * settings by its Base64 text and record that in certificateFound; it then asks a factory for the
 * identity provider's metadata and finally parses the service provider's certificate and key. The
 * flag is how later steps tell resolved text from a path, so this order matters. An encryption
 * certificate or key takes precedence over its signing counterpart.
 */
#include "saml/sp/config.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "saml/sp/metadata.h"
#include "util/encoding.h"
#include "util/file_info.h"
#include "util/url.h"

namespace halyard::saml::sp {

namespace {

std::atomic<bool> fallbackSilenced{false};

// The lock keeps one line, its added line break and the flush together when several threads log.
void fallbackLog(const std::string& line) {
  if (fallbackSilenced.load(std::memory_order_relaxed)) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (line.empty() || line.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The type and bytes of the first PEM block of data.
std::optional<std::pair<std::string, std::string>> firstPEMBlock(const std::string& data) {
  // The BIO reads data in place without copying it, so data has to outlive it.
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &bytes, &len) != 1) return std::nullopt;
  std::pair<std::string, std::string> out{name, std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may be a private key, so the buffer is wiped as it is freed; the copy in out is left
  // for the caller to wipe.
  OPENSSL_clear_free(bytes, static_cast<size_t>(len));
  return out;
}

}  // namespace

bool CanIDPInitiate(std::string_view s) { return s == "idp" || s.empty(); }
bool CanSPInitiate(std::string_view s) { return s == "sp" || s.empty(); }

// Empty and unknown names both give false, but an empty one still comes with the unspecified
// format, while an unknown one comes with empty text.
std::pair<std::string, bool> AsNameIDFormat(std::string_view name) {
  if (name.empty()) return {std::string(kNameIDFormatUnspecified), false};
  if (name == "transient") return {"urn:oasis:names:tc:SAML:2.0:nameid-format:transient", true};
  if (name == "persistent") return {"urn:oasis:names:tc:SAML:2.0:nameid-format:persistent", true};
  if (name == "unspecified") return {std::string(kNameIDFormatUnspecified), true};
  if (name == "emailaddress") return {"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress", true};
  return {"", false};
}

// An empty name is valid here and means that no signing method is set; only an unknown name gives
// false.
std::pair<std::string, bool> AsSigningMethod(std::string_view name) {
  if (name.empty()) return {"", true};
  if (name == "sha1") return {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", true};
  if (name == "sha256") return {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", true};
  if (name == "sha512") return {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", true};
  return {"", false};
}

void SilenceFallbackLogger() { fallbackSilenced.store(true, std::memory_order_relaxed); }

// The path is appended as it stands, so a configured one needs its own leading slash: a base of
// /saml with the default gives /saml/acs.
std::string SPConfig::GetACSURL() const { return BaseURLPath + (ACSURLPath.empty() ? "/acs" : ACSURLPath); }
std::string SPConfig::GetMetadataURL() const {
  return BaseURLPath + (MetadataURLPath.empty() ? "/metadata" : MetadataURLPath);
}
std::string SPConfig::GetRelayStateParam() const {
  return RelayStateQueryParam.empty() ? "state" : RelayStateQueryParam;
}

void Config::warn(const std::string& line) const {
  if (warnLogger) {
    warnLogger(line);
  } else {
    fallbackLog(line);
  }
}

void Config::debug(const std::string& line) const {
  if (debugLogger) {
    debugLogger(line);
  } else {
    fallbackLog(line);
  }
}

std::chrono::sys_seconds FarFuture() {
  // Years count from 1900 and months from 0, so the fields say 31 December 9999, 23:59:59. mktime
  // reads them as local time and, with tm_isdst at -1, works out daylight saving itself.
  std::tm tm{};
  tm.tm_year = 9999 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  return std::chrono::sys_seconds(std::chrono::seconds(std::mktime(&tm)));
}

// Replaces the path in setting by the file's Base64 body. The flag says whether a file was found,
// the status whether all went well: an empty setting gives false with Ok, a missing file false
// with an error, an unreadable or malformed file true with an error. setting changes only on
// success and is no longer a path after that, so it must not be resolved a second time.
std::pair<bool, Status> resolveCertificate(std::string& setting) {
  if (setting.empty()) return {false, Ok()};
  auto st = util::Stat(setting);
  if (!st) return {false, Unexpected(Errorf("certificate file '%s' was not found", setting))};
  auto content = util::ReadFile(setting);
  if (!content) {
    return {true,
            Unexpected(Errorf("unexpected error trying to read certificate file %s: %w", setting, content.error()))};
  }
  std::vector<std::string_view> lines;
  std::string_view rest = *content;
  // A file that ends in a line break yields an empty last entry. BEGIN, AAA, BBB, END and a final
  // break give five entries; the trim below brings last down to 4, and entries 1 and 2 are joined
  // to AAABBB.
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t last = lines.size();
  while (last > 0 && lines[last - 1].empty()) last--;
  if (last >= 2 && lines[0] == kBeginCertificate && lines[last - 1] == kEndCertificate) {
    std::string body;
    for (size_t i = 1; i + 1 < last; i++) body += lines[i];
    setting = std::move(body);
    return {true, Ok()};
  }
  return {true, Unexpected(Errorf("the file '%s' does not appear to be a valid certificate file", setting))};
}

Status Config::findIdPSigningCertificate() {
  auto [found, err] = resolveCertificate(IDP.SigningCertificate);
  // err is true when it holds no error, so this is the success case. A file that exists but cannot
  // be used fails the set-up, whereas a missing one only brings the warning.
  if (found && err) {
    IDP.certificateFound = true;
    return Ok();
  }
  if (found) return err;
  Warnf("Warning: An IdP certificate file for assertion signatures was not found, please verify your configuration.");
  return Ok();
}

Status Config::findSPEncryptionOrSigningCertificate() {
  bool encryption = !SP.EncryptionCertificate.empty();
  // A reference, so the resolved text lands in the settings themselves.
  std::string& setting = encryption ? SP.EncryptionCertificate : SP.SigningCertificate;
  auto [found, err] = resolveCertificate(setting);
  if (found && err) {
    SP.certificateFound = true;
    return Ok();
  }
  if (found) return err;
  Warnf("Warning: A %s was not found, please verify your configuration.",
        encryption ? "SP certificate file for encrypted assertions"
                   : "SP certificate file for signed authentication requests");
  return Ok();
}

// The flag is true when the key comes from SigningKey, which is read only when EncryptionKey is
// empty. With neither set the result is a null key and false, so the key has to be tested before
// the flag is trusted.
Result<std::pair<std::shared_ptr<const util::crypt::PrivateKey>, bool>> Config::getPrivateKey() const {
  bool fromSigningKey = SP.EncryptionKey.empty();
  const std::string& file = fromSigningKey ? SP.SigningKey : SP.EncryptionKey;
  if (file.empty()) return std::pair<std::shared_ptr<const util::crypt::PrivateKey>, bool>{nullptr, false};
  HY_TRY_ASSIGN(std::string data, util::ReadFile(file));
  auto block = firstPEMBlock(data);
  // The key now sits in two buffers, the file's text and the decoded block. Each branch below
  // wipes the block right after parsing, before any error return.
  OPENSSL_cleanse(data.data(), data.size());
  if (!block) return Unexpected(Errorf("failed to find a private key in %v", file));
  const auto* der = reinterpret_cast<const unsigned char*>(block->second.data());
  EVP_PKEY* pkey = nullptr;
  if (block->first == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, static_cast<long>(block->second.size()));
    if (p8 != nullptr) {
      pkey = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
    OPENSSL_cleanse(block->second.data(), block->second.size());
    if (pkey == nullptr) return Unexpected(Errorf("failed to parse the PKCS #8 private key in %v", file));
    // PKCS #8 can wrap other kinds of key, so the type has to be checked; the PKCS #1 branch asks
    // for RSA outright.
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
      EVP_PKEY_free(pkey);
      return Unexpected(Errorf("failed to find a RSA private key in %v", file));
    }
  } else if (block->first == "RSA PRIVATE KEY") {
    pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &der, static_cast<long>(block->second.size()));
    OPENSSL_cleanse(block->second.data(), block->second.size());
    if (pkey == nullptr) return Unexpected(Errorf("failed to parse the PKCS #1 private key in %v", file));
  } else {
    OPENSSL_cleanse(block->second.data(), block->second.size());
    return Unexpected(Errorf("failed to find a RSA private key in %v", file));
  }
  return std::pair<std::shared_ptr<const util::crypt::PrivateKey>, bool>{
      std::make_shared<const util::crypt::PrivateKey>(pkey), fromSigningKey};
}

Result<EncryptionInfo> Config::getEncryptionInfo() const {
  EncryptionInfo info;
  std::string setting = SP.EncryptionCertificate.empty() ? SP.SigningCertificate : SP.EncryptionCertificate;
  if (!setting.empty()) {
    if (!SP.certificateFound) {
      // Set-up left it unresolved: resolve into this call's copy only.
      auto [found, err] = resolveCertificate(setting);
      if (found && !err) return Unexpected(err.error());
    }
    HY_TRY_ASSIGN(std::string der, util::Base64Decode(setting));
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed, so a p short of the end means extra bytes after the
    // certificate, which are refused as well. X509_free accepts null.
    if (x509 == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      X509_free(x509);
      return Unexpected(errors::New("failed to parse the SP certificate"));
    }
    info.Certificate = std::make_shared<const util::crypt::Certificate>(x509);
  }
  auto key = getPrivateKey();
  if (key && key->first) {
    // An encryption key also signs when a request signing method is set, hence the separate
    // message.
    if (key->second) {
      Debugf("Found a SAML signing key");
    } else if (!SP.RequestSigningMethod.empty()) {
      Debugf("Found a SAML key for encryption and signing");
    } else {
      Debugf("Found a SAML encryption key");
    }
  }
  if (!key) return Unexpected(key.error());
  info.Key = key->first;
  return info;
}

Status Config::validateSettings() {
  if (!IDP.MetadataURL.empty() || !IDP.MetadataPath.empty()) {
    if (!IDP.MetadataURL.empty() && !IDP.MetadataPath.empty()) {
      Warnf("Warning: The SAML metadata file '%s' is overridden by the specified metadata URL '%s'.", IDP.MetadataPath,
            IDP.MetadataURL);
    }
  } else {
    if (IDP.EntityID.empty()) {
      return Unexpected(
          errors::New("using SAML without specifying a metadata requires an entity ID for the Identity Provider"));
    }
    if (IDP.SingleSignOnServiceURL.empty()) {
      return Unexpected(errors::New(
          "using SAML without specifying a metadata requires a Single Sign-On Service URL for the Identity Provider"));
    }
    auto u = util::ParseURL(IDP.SingleSignOnServiceURL);
    if (!u || (u->Scheme != "http" && u->Scheme != "https")) {
      return Unexpected(errors::New("the specified IdP Single Sign-On Service is not a valid URL"));
    }
    if (IDP.SigningCertificate.empty()) {
      return Unexpected(errors::New(
          "using SAML without specifying a metadata requires a signing certificate for the Identity Provider"));
    }
    HY_TRY(findIdPSigningCertificate());
  }

  if (!SP.EncryptionKey.empty() || !SP.SigningKey.empty()) {
    if (!SP.EncryptionKey.empty() && !SP.SigningKey.empty()) {
      Warnf(
          "Warning: A SP private key file for signed request was set but will not be used, instead the encryption "
          "key will be also used for signing.");
    }
    // Loading the key this early makes a bad key file fail here. The flag then picks the
    // certificate to insist on: SigningCertificate for a signing key, EncryptionCertificate for an
    // encryption key.
    HY_TRY_ASSIGN(auto key, getPrivateKey());
    if (key.second && SP.SigningCertificate.empty()) {
      return Unexpected(
          errors::New("using signed SAML authentication requests requires a certificate for the Identity Provider"));
    }
    if (!key.second && SP.EncryptionCertificate.empty()) {
      return Unexpected(errors::New("using encrypted SAML responses requires a certificate for the Identity Provider"));
    }
  }

  // The reverse of the rule above: a certificate needs its key. Only one certificate is resolved,
  // the encryption one when both are set.
  if (!SP.EncryptionCertificate.empty()) {
    HY_TRY(findSPEncryptionOrSigningCertificate());
    if (SP.EncryptionKey.empty()) {
      return Unexpected(
          errors::New("using encrypted SAML responses requires a private key for decrypting the response"));
    }
    if (!SP.SigningCertificate.empty()) {
      Warnf(
          "Warning: A SP certificate file for signed request was set but will not be used, instead the encryption "
          "certificate will be also used for signing.");
    }
  } else if (!SP.SigningCertificate.empty()) {
    HY_TRY(findSPEncryptionOrSigningCertificate());
    if (SP.SigningKey.empty()) {
      return Unexpected(
          errors::New("using signed SAML authentication requests requires a private key for creating the signature"));
    }
  }

  if (!SP.RequestSigningMethod.empty()) {
    // Set when one of the calls above resolves a certificate, so a missing file that only drew a
    // warning there becomes an error once signing is asked for. The key needs no test of its own,
    // because each of those branches has already insisted on it.
    if (!SP.certificateFound) {
      return Unexpected(
          errors::New("using signed SAML authentication requests requires a certificate for the Identity "
                      "Provider and a private key for signing"));
    }
  } else if (!SP.SigningCertificate.empty() && !SP.SigningKey.empty()) {
    Warnf(
        "Warning: A SP certificate and private key files for signed requests were set but will not be used, a "
        "signature method was not defined.");
  }
  return Ok();
}

Status Config::ValidateSettings() {
  HY_TRY(validateSettings());
  idpFactory factory(*this);
  HY_TRY(factory.getIDPMetadata());
  // The result is dropped; the call is made so that a certificate or key that does not parse fails
  // validation.
  HY_TRY(getEncryptionInfo());
  return Ok();
}

}  // namespace halyard::saml::sp
