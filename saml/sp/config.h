// The settings of one pairing between this server (the SAML service
// provider) and one identity provider: their checks, the certificates and the
// private key the service provider uses. The SAML login provider fills them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/crypt/certificate.h"
#include "util/errors.h"
#include "util/fmt.h"

namespace halyard::saml::sp {

// The version text of this package, logged when a provider starts.
inline constexpr std::string_view kVersion = "1.0.0";

// Who may start a login: "idp", "sp" or empty for both.
using SSOInitiation = std::string;
bool CanIDPInitiate(std::string_view s);
bool CanSPInitiate(std::string_view s);

inline constexpr std::string_view kNameIDFormatUnspecified = "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified";

// The NameID format identifier of a lower-case name and whether the name is
// one of the four known; the empty name gives the unspecified identifier,
// an unknown one an empty identifier.
std::pair<std::string, bool> AsNameIDFormat(std::string_view name);

// The XML Signature algorithm of "sha1", "sha256" or "sha512"; the empty
// name is valid and gives none, anything else is invalid.
std::pair<std::string, bool> AsSigningMethod(std::string_view name);

// Receives one formatted line.
using Logger = std::function<void(const std::string& line)>;

// Silences the process-wide fallback logger (standard output, no prefix)
// that a Config without its own loggers writes to.
void SilenceFallbackLogger();

struct IDPConfig {
  // Overrides every other IdP setting.
  std::string MetadataURL;
  // Overrides the settings below, but not MetadataURL.
  std::string MetadataPath;
  // Selects the entry of a metadata file with several.
  std::string EntityID;
  std::string SingleSignOnServiceURL;
  // A PEM file name or a certificate's base64 body.
  std::string SigningCertificate;
  bool SingleSignOnPostBinding = false;
  // Accepts IdP signatures made with rsa-sha1 or over SHA-1 digests; they
  // are refused otherwise.
  bool AllowSHA1Signatures = false;
  // SigningCertificate has been replaced by the body of its file.
  bool certificateFound = false;
};

struct SPConfig {
  // Decrypts responses; when set it also signs requests.
  std::string EncryptionKey;
  std::string EncryptionCertificate;
  // Ignored when EncryptionKey is set.
  std::string SigningKey;
  // Ignored when EncryptionCertificate is set.
  std::string SigningCertificate;
  // "sha1", "sha256", "sha512"; empty: requests go unsigned.
  std::string RequestSigningMethod;
  // Lower-case name ("transient", "persistent", ...).
  std::string NameIDFormat;
  std::string BaseURLPath;
  std::string ACSURLPath;
  std::string MetadataURLPath;
  std::string RelayStateQueryParam;
  bool certificateFound = false;

  std::string GetInitiationURL() const { return BaseURLPath; }
  // BaseURLPath followed by ACSURLPath ("/acs" when empty).
  std::string GetACSURL() const;
  // BaseURLPath followed by MetadataURLPath ("/metadata" when empty).
  std::string GetMetadataURL() const;
  // RelayStateQueryParam, "state" when empty.
  std::string GetRelayStateParam() const;
};

// The service provider's key and certificate, either possibly absent.
struct EncryptionInfo {
  std::shared_ptr<const util::crypt::PrivateKey> Key;
  std::shared_ptr<const util::crypt::Certificate> Certificate;
};

class IdCache;

// One provider's settings, filled and validated once before the first
// request; requests only read it.
struct Config {
  IDPConfig IDP;
  SPConfig SP;
  std::string SSOInitiation;
  // When false, the fallback logger is silenced at the first request.
  bool Debug = false;
  std::shared_ptr<IdCache> ids;
  Logger warnLogger;
  Logger debugLogger;

  // Checks the settings, then loads and checks the IdP metadata once, then
  // the SP certificate and key; the first error as it came.
  [[nodiscard]] Status ValidateSettings();
  // The checks of the settings alone, warnings to Warnf. Resolves the
  // certificate files it finds into their bodies.
  [[nodiscard]] Status validateSettings();

  // The SP's private key and certificate (either may be absent).
  [[nodiscard]] Result<EncryptionInfo> getEncryptionInfo() const;
  // The key of EncryptionKey, else of SigningKey, and whether it came from
  // SigningKey; none without either. "failed to find a private key in %v",
  // "failed to find a RSA private key in %v".
  [[nodiscard]] Result<std::pair<std::shared_ptr<const util::crypt::PrivateKey>, bool>> getPrivateKey() const;
  [[nodiscard]] Status findIdPSigningCertificate();
  [[nodiscard]] Status findSPEncryptionOrSigningCertificate();

  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    warn(Sprintf(format, args...));
  }
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    debug(Sprintf(format, args...));
  }
  void warn(const std::string& line) const;
  void debug(const std::string& line) const;
};

// Resolves a certificate setting naming a PEM file into the file's base64
// body. Returns whether a file was found; the setting is rewritten only on
// success. Lines end with a line feed alone and the markers must match
// exactly: "certificate file '%s' was not found" (not found),
// "unexpected error trying to read certificate file %s: %w",
// "the file '%s' does not appear to be a valid certificate file".
std::pair<bool, Status> resolveCertificate(std::string& setting);

// 9999-12-31 23:59:59 local time: the validity end of metadata that states none.
// In seconds: the clock's nanoseconds end in 2262.
std::chrono::sys_seconds FarFuture();

}  // namespace halyard::saml::sp
