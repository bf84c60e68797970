// Sensitive settings: a secret configured either sealed with the server key
// or, discouraged, as plain text. Read it with TryDecrypt, never with String,
// which gives the configured text.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}
namespace halyard::keysmith::crypt {
class Decrypter;
}

namespace halyard::config {

class EncryptedString {
 public:
  // Marks the kind for the loader, which fills Location.
  static constexpr bool kEncrypted = true;

  EncryptedString() = default;
  explicit EncryptedString(std::string value) : value_(std::move(value)) {}
  EncryptedString(const EncryptedString& other)
      : value_(other.value_), notice_(other.notice_.load(std::memory_order_relaxed)), Location(other.Location) {}
  EncryptedString& operator=(const EncryptedString& other) {
    value_ = other.value_;
    notice_.store(other.notice_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    Location = other.Location;
    return *this;
  }

  // Store the text and forget an earlier plain-text warning; never fail.
  [[nodiscard]] Status UnmarshalText(std::string_view text) {
    SetValue(text);
    return Ok();
  }
  void SetValue(std::string_view text) {
    value_ = std::string(text);
    notice_.store(false, std::memory_order_relaxed);
  }
  bool IsSet() const { return !value_.empty(); }
  // The configured text, never decrypted.
  const std::string& String() const { return value_; }

  // The usable secret: the configured text opened with decrypter, or, when it
  // does not open, the text itself, with a warning naming Location the first
  // time (until it next opens or is set again). Without a decrypter, or for
  // an empty value, the configured text. Safe from many threads.
  std::string TryDecrypt(zqlog::Logger& logger, const keysmith::crypt::Decrypter* decrypter) const;

  // Settings are equal when they hold the same configured text.
  friend bool operator==(const EncryptedString& a, const EncryptedString& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
  // Written by readers of a published record, hence atomic.
  mutable std::atomic<bool> notice_{false};

 public:
  // The setting's name ("Postgres.Password", "LDAP\"corp\".BindPassword").
  std::string Location;
};

}  // namespace halyard::config
