/*
 * Builds the client's error values and tells them apart by the type of their detail object.
 * LDAPError carries a numeric result code that the code tests read, while the mismatch marker
 * wraps another error and repeats its message. ClientErrors keeps one error per section name and
 * logs them in name order.
 */
#include "auth/providers/ldap/errors.h"

#include <ldap.h>

#include <algorithm>

namespace halyard::auth::providers::ldap {

const Error ErrNoMatch = errors::New("No matching record");
const Error ErrTooManyRecords = errors::New("Too many records found");
const Error ErrInvalidCreds = errors::New("Invalid username and password");
const Error ErrNoDoubleBind = errors::New("You must either provide bind credentials or configure anonymous bind");
const Error ErrNoConnection = errors::New("Unable to connect to LDAP server");

Error NewLDAPError(int code, const std::string& diagnostic) {
  std::string message = "LDAP Result Code " + std::to_string(code) + " \"" + ::ldap_err2string(code) + "\": " +
                        diagnostic;
  return errors::Make<LDAPError>(code, std::move(message));
}

bool IsErrorWithCode(const Error& err, std::initializer_list<int> codes) {
  // Looks through the wrapping chain, unlike IsOwnErrorWithCode, which inspects only the outermost
  // detail.
  const LDAPError* e = errors::As<LDAPError>(err);
  return e != nullptr && std::find(codes.begin(), codes.end(), e->ResultCode) != codes.end();
}

bool IsOwnErrorWithCode(const Error& err, int code) {
  // The pointer cast gives null for another detail type or for no detail, so such errors answer
  // false.
  const auto* e = dynamic_cast<const LDAPError*>(err.Detail());
  return e != nullptr && e->ResultCode == code;
}

Error NewClientMismatchError(Error err) {
  // The detail must copy err before the next line moves it into the list of wrapped errors.
  auto detail = std::make_shared<const ClientMismatchError>(err);
  return Error(std::move(detail), {std::move(err)});
}

bool IsClientMismatchError(const Error& err) { return dynamic_cast<const ClientMismatchError*>(err.Detail()) != nullptr; }

void ClientErrors::LogAll() const {
  for (const auto& [name, err] : errors_) logger_->Errorf("LDAP client %s error: %s", name, err.Message());
}

ClientErrors NewClientErrors(std::shared_ptr<zqlog::Logger> logger) { return ClientErrors(std::move(logger)); }

}  // namespace halyard::auth::providers::ldap
