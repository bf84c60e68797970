// The directory client's error values: its sentinels, the directory
// library's own errors with their result codes, the "belongs to another
// section" marker and the errors gathered over several sections.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::auth::providers::ldap {

extern const Error ErrNoMatch;          // "No matching record"
extern const Error ErrTooManyRecords;   // "Too many records found"
extern const Error ErrInvalidCreds;     // "Invalid username and password"
extern const Error ErrNoDoubleBind;     // "You must either provide bind credentials or configure anonymous bind"
extern const Error ErrNoConnection;     // "Unable to connect to LDAP server"

// LDAP result codes the client tests for.
inline constexpr int kResultSizeLimitExceeded = 4;
inline constexpr int kResultInvalidCredentials = 49;

// An error of the directory library: its result code (negative for the
// library's own failures such as a server down or a time-out) and text.
class LDAPError final : public ErrorDetail {
 public:
  LDAPError(int code, std::string message) : ResultCode(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const int ResultCode;

 private:
  std::string message_;
};

// "LDAP Result Code <code> \"<library's name of it>\": <diagnostic>".
Error NewLDAPError(int code, const std::string& diagnostic = "");
// Whether err, or an error it wraps, is a library error with one of codes.
bool IsErrorWithCode(const Error& err, std::initializer_list<int> codes);
// Whether err itself (not a wrapper) is a library error with code.
bool IsOwnErrorWithCode(const Error& err, int code);

// An identifier that belongs to another section; its message is the
// wrapped error's.
class ClientMismatchError final : public ErrorDetail {
 public:
  explicit ClientMismatchError(Error wrapped) : Wrapped(std::move(wrapped)) {}
  std::string Message() const override { return Wrapped.Message(); }
  const Error Wrapped;
};
Error NewClientMismatchError(Error err);
// True only when err itself is a ClientMismatchError.
bool IsClientMismatchError(const Error& err);

// The errors of several sections in one operation, by section name.
class ClientErrors {
 public:
  explicit ClientErrors(std::shared_ptr<zqlog::Logger> logger) : logger_(std::move(logger)) {}
  // A later error of the same section replaces the earlier one.
  void Add(const std::string& clientName, Error err) { errors_.insert_or_assign(clientName, std::move(err)); }
  bool Nonempty() const { return !errors_.empty(); }
  // One error line per section.
  void LogAll() const;

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::map<std::string, Error> errors_;
};
ClientErrors NewClientErrors(std::shared_ptr<zqlog::Logger> logger);

}  // namespace halyard::auth::providers::ldap
