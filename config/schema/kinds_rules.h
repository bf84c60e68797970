// Enumerated setting kinds with parse rules of their own. Their Enumerate
// lists describe the accepted spellings for documentation; parsing does not
// use them. What each leaves in its field on failure differs, as noted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/authroles/auth_role.h"
#include "util/errors.h"

namespace halyard::config {

// Who may view content: "all", "logged_in" or "acl", parsed by the access
// types' own rule (aliases such as "everyone" and "list" accepted). A failure
// stores the empty text.
class AccessType {
 public:
  AccessType() = default;
  explicit AccessType(std::string text) : text_(std::move(text)) {}
  static std::vector<std::string> Enumerate() { return {"all", "logged_in", "acl"}; }
  static std::vector<std::string> EnumerateInternal() {
    return {"everyone", "anyone", "logged-in", "access-control-list", "list"};
  }
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  const std::string& String() const { return text_; }
  friend bool operator==(const AccessType&, const AccessType&) = default;

 private:
  std::string text_;
};

// The role of new users: "viewer" or "publisher" in any case, stored in
// lower case. A failure stores the empty text; an unrecognised role wraps
// authroles::ErrUnrecognizedAuthRole.
class DefaultAuthRole {
 public:
  DefaultAuthRole() = default;
  explicit DefaultAuthRole(std::string text) : text_(std::move(text)) {}
  static std::vector<std::string> Enumerate() { return {"publisher", "viewer"}; }
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  const std::string& String() const { return text_; }
  auth::authroles::AuthRole AuthRole() const { return auth::authroles::AuthRole(text_); }
  friend bool operator==(const DefaultAuthRole&, const DefaultAuthRole&) = default;

 private:
  std::string text_;
};

// Which content identifiers URLs accept. A failure keeps the previous value.
class URIIdType {
 public:
  URIIdType() = default;
  explicit URIIdType(std::string text) : text_(std::move(text)) {}
  static std::vector<std::string> Enumerate() { return {"ID_ONLY", "GUID_ONLY", "ID_AND_GUID"}; }
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  const std::string& String() const { return text_; }
  bool IsIdAllowed() const { return text_ == "ID_ONLY" || text_ == "ID_AND_GUID"; }
  bool IsGuidAllowed() const { return text_ == "GUID_ONLY" || text_ == "ID_AND_GUID"; }
  friend bool operator==(const URIIdType&, const URIIdType&) = default;

 private:
  std::string text_;
};

// Which variant identifiers URLs accept. A failure keeps the previous value.
class VariantURIIdType {
 public:
  VariantURIIdType() = default;
  explicit VariantURIIdType(std::string text) : text_(std::move(text)) {}
  static std::vector<std::string> Enumerate() { return {"ID_ONLY", "KEY_ONLY", "ID_AND_KEY"}; }
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  const std::string& String() const { return text_; }
  bool IsIdAllowed() const { return text_ == "ID_ONLY" || text_ == "ID_AND_KEY"; }
  bool IsKeyAllowed() const { return text_ == "KEY_ONLY" || text_ == "ID_AND_KEY"; }
  friend bool operator==(const VariantURIIdType&, const VariantURIIdType&) = default;

 private:
  std::string text_;
};

// A binary-package platform tag, "manylinux_<major>_<minor>", matched
// case-sensitively and stored unchanged. A failure stores the empty text.
class CrateyardManylinuxVersion {
 public:
  CrateyardManylinuxVersion() = default;
  explicit CrateyardManylinuxVersion(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  const std::string& String() const { return text_; }
  const std::string& Value() const { return text_; }
  friend bool operator==(const CrateyardManylinuxVersion&, const CrateyardManylinuxVersion&) = default;

 private:
  std::string text_;
};

}  // namespace halyard::config
