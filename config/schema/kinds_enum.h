// Enumerated setting kinds: the one matching rule that most of them share
// and the kinds that use it. Stored values are always a canonical spelling,
// so code that reads them compares with plain, case-sensitive equality.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "versioning/matcher.h"

namespace halyard::config {

// A kind with documented values, in their fixed order.
template <class K>
concept PublicEnumerator = requires {
  { K::Enumerate() } -> std::same_as<std::vector<std::string>>;
};

// A kind with values that are accepted but not documented.
template <class K>
concept InternalEnumerator = requires {
  { K::EnumerateInternal() } -> std::same_as<std::vector<std::string>>;
};

// The name of a kind in messages: the type name without its first "Type"
// ("VersionMatchingType" is "VersionMatching").
std::string KindName(std::string_view typeName);

namespace internal {
// The matching rule on explicit lists; kindName as in messages.
Result<std::string> MatchEnum(std::string_view value, const std::string& kindName,
                              const std::vector<std::string>& publicValues,
                              const std::vector<std::string>& internalValues);
// Stops the process: a kind without value lists is a programming error.
[[noreturn]] void NotAnEnumeration(std::string_view typeName);
}  // namespace internal

// The canonical spelling of value among the kind's public, then internal
// values, compared ignoring case and untrimmed. On no match the error reads
// "invalid <kind> value '<value>'. Allowed values are [...]"; the internal
// values are named only for a kind without public values or while the
// "config" debug region is on. A kind with neither list stops the process.
template <class K>
[[nodiscard]] Result<std::string> CaseInsensitiveValueInEnum(std::string_view value, const K& /*kind*/) {
  std::vector<std::string> publicValues;
  std::vector<std::string> internalValues;
  if constexpr (PublicEnumerator<K>) publicValues = K::Enumerate();
  if constexpr (InternalEnumerator<K>) internalValues = K::EnumerateInternal();
  if constexpr (!PublicEnumerator<K> && !InternalEnumerator<K>) internal::NotAnEnumeration(K::kTypeName);
  return internal::MatchEnum(value, KindName(K::kTypeName), publicValues, internalValues);
}

// Storage and parsing shared by the kinds of the matching rule. A failed
// parse stores the empty text.
template <class Derived>
class EnumKind {
 public:
  EnumKind() = default;
  // Holds text as given; for defaults and tests, which pass canonical text.
  explicit EnumKind(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] Status UnmarshalText(std::string_view text) {
    auto canon = CaseInsensitiveValueInEnum(text, Derived{});
    if (!canon) {
      text_.clear();
      return Unexpected(canon.error());
    }
    text_ = std::move(*canon);
    return Ok();
  }
  const std::string& String() const { return text_; }
  const std::string& Value() const { return text_; }

  friend bool operator==(const EnumKind&, const EnumKind&) = default;

 protected:
  std::string text_;
};

// How an R or Scrivel version request picks an installation.
class VersionMatchingType final : public EnumKind<VersionMatchingType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "VersionMatchingType";
  static std::vector<std::string> Enumerate() { return {"nearest", "major-minor", "exact"}; }
  versioning::Matching Matching() const { return text_; }
};

// How a Python version request picks an installation; "nearest" is undocumented.
class PythonVersionMatchingType final : public EnumKind<PythonVersionMatchingType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "PythonVersionMatchingType";
  static std::vector<std::string> Enumerate() { return {"major-minor", "exact"}; }
  static std::vector<std::string> EnumerateInternal() { return {"nearest"}; }
  versioning::Matching Matching() const { return text_; }
};

// The X-Frame-Options header of content and of the dashboard.
class FrameOptions final : public EnumKind<FrameOptions> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "FrameOptions";
  static std::vector<std::string> Enumerate() { return {"NONE", "DENY", "SAMEORIGIN"}; }
};

// How a cookie carries its SameSite attribute; kDefault writes none.
enum class CookieSameSite { kDefault, kLax, kStrict, kNone };

// The SameSite attribute of the server's cookies; empty writes none.
class SameSiteOptions final : public EnumKind<SameSiteOptions> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "SameSiteOptions";
  static std::vector<std::string> Enumerate() { return {"None", "Lax"}; }
  static std::vector<std::string> EnumerateInternal() { return {"", "Strict"}; }
  // The cookie mode of the stored value; a value that is not canonical is a
  // programming error and stops the process.
  CookieSameSite CookieValue() const;
};

// How mail is delivered; "print" writes it to the log instead.
class EmailProviderType final : public EnumKind<EmailProviderType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "EmailProviderType";
  static std::vector<std::string> Enumerate() { return {"none", "SMTP", "Sendmail"}; }
  static std::vector<std::string> EnumerateInternal() { return {"print"}; }
};

// Whether SMTP connections upgrade with STARTTLS.
class SMTPSTartTLSType final : public EnumKind<SMTPSTartTLSType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "SMTPSTartTLSType";
  static std::vector<std::string> Enumerate() { return {"always", "never", "detect"}; }
};

// The default layout of the content list.
class ContentListView final : public EnumKind<ContentListView> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "ContentListView";
  static std::vector<std::string> Enumerate() { return {"compact", "expanded"}; }
};

// The database back end.
class DatabaseProviderType final : public EnumKind<DatabaseProviderType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "DatabaseProviderType";
  static std::vector<std::string> Enumerate() { return {"SQLite", "Postgres"}; }
  // The database driver: "sqlite3" for exactly "SQLite", else "postgres".
  std::string Name() const { return text_ == "SQLite" ? "sqlite3" : "postgres"; }
};

// The SQLite shared-cache mode; undocumented.
class SQLiteCacheType final : public EnumKind<SQLiteCacheType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "SQLiteCacheType";
  static std::vector<std::string> EnumerateInternal() { return {"private", "shared"}; }
};

// The protocol a git credential applies to.
class GitProtocolType final : public EnumKind<GitProtocolType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "GitProtocolType";
  static std::vector<std::string> Enumerate() { return {"http", "https"}; }
};

// Who may edit a user's name and e-mail address.
class UserInfoEditableType final : public EnumKind<UserInfoEditableType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "UserInfoEditableType";
  static std::vector<std::string> Enumerate() { return {"Admin", "AdminAndSelf"}; }
};

// The authentication provider.
class AuthProvider final : public EnumKind<AuthProvider> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "AuthProvider";
  static std::vector<std::string> Enumerate() { return {"password", "ldap", "pam", "oauth2", "proxy", "saml"}; }
  const std::string& Name() const { return text_; }
};

// The provider of a fixed provider name, matched ignoring case. Only fixed
// names are passed, so an unknown one stops the process.
AuthProvider AuthProviderFromName(std::string_view name);

// What a detected resource leak does; undocumented, also a flag.
class DetectLeaksType final : public EnumKind<DetectLeaksType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "DetectLeaksType";
  static std::vector<std::string> EnumerateInternal() { return {"warn", "panic"}; }
  [[nodiscard]] Status Set(std::string_view text) { return UnmarshalText(text); }
};

// A TLS protocol version bound of the HTTPS listener.
class TLSVersion final : public EnumKind<TLSVersion> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "TLSVersion";
  static std::vector<std::string> Enumerate() { return {"1.0", "1.1", "1.2", "1.3"}; }
  // The protocol version number (0x0301 for "1.0" ... 0x0304 for "1.3"), 0
  // for any other text.
  uint16_t Version() const;
};

// How R package repository URLs are rewritten for binary packages.
class CrateyardURLRewritingType final : public EnumKind<CrateyardURLRewritingType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "CrateyardURLRewritingType";
  static std::vector<std::string> Enumerate() {
    return {"auto", "force-source", "force-binary", "force-portable", "none"};
  }
};

// How R package repositories are chosen for a deployment.
class PackageRepositoryResolutionType final : public EnumKind<PackageRepositoryResolutionType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "PackageRepositoryResolutionType";
  static std::vector<std::string> Enumerate() { return {"lax", "strict", "legacy", "lockfile"}; }
};

// The default Python package installer.
class PythonPackageManagerType final : public EnumKind<PythonPackageManagerType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "PythonPackageManagerType";
  static std::vector<std::string> Enumerate() { return {"pip", "uv"}; }
};

// Which side may start a SAML single sign-on.
class SAMLSSOInitiatedType final : public EnumKind<SAMLSSOInitiatedType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "SAMLSSOInitiatedType";
  static std::vector<std::string> Enumerate() { return {"IdP", "SP", "IdPAndSP"}; }
  bool CanIdPInitiate() const { return text_ == "IdP" || text_ == "IdPAndSP"; }
  bool CanSPInitiate() const { return text_ == "SP" || text_ == "IdPAndSP"; }
};

// A preset of SAML attribute names for a known identity provider.
class SAMLIdPProfileType final : public EnumKind<SAMLIdPProfileType> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "SAMLIdPProfileType";
  static std::vector<std::string> Enumerate() { return {"default", "okta", "onelogin", "azure", "jumpcloud"}; }
  const std::string& Name() const { return text_; }
};

// The SAML name-id format requested; an empty configured value means
// "unspecified".
class SAMLNameIDFormat final : public EnumKind<SAMLNameIDFormat> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "SAMLNameIDFormat";
  static std::vector<std::string> Enumerate() { return {"unspecified", "transient", "emailAddress", "persistent"}; }
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  // Lower case ("emailaddress"), as the identity provider is sent it.
  std::string String() const;
};

// The matching rule, except that the empty text gives "unspecified"; any
// other failure gives the empty value and the error.
[[nodiscard]] Result<SAMLNameIDFormat> NewSAMLNameIDFormat(std::string_view text);

// The digest of signed SAML requests; an empty configured value stays empty.
class SAMLSigningMethod final : public EnumKind<SAMLSigningMethod> {
 public:
  using EnumKind::EnumKind;
  static constexpr std::string_view kTypeName = "SAMLSigningMethod";
  static std::vector<std::string> Enumerate() { return {"sha1", "sha256", "sha512"}; }
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  std::string String() const;
};

// The matching rule, except that the empty text is the empty value.
[[nodiscard]] Result<SAMLSigningMethod> NewSAMLSigningMethod(std::string_view text);

}  // namespace halyard::config
