// Who receives which kind of notification mail: the named entries of the
// Notifications section, checked at start-up against the stored users and
// resolved to user records when a mail goes out.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/record_gen.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::notifications {

// The outcome of checking one entry: ok only without warnings and errors.
struct Validation {
  bool ok = false;
  std::vector<std::string> warnings;
  std::vector<Error> errors;
};

// Whether address is a mail address in the accepted form.
bool IsValidEmail(std::string_view address);

class Validator {
 public:
  explicit Validator(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  // Checks every address of the entry and the entry's type ("*",
  // "permission_requests" or "errors"), collecting all findings.
  Validation Validate(const config::Notification& notification, std::string_view notificationType) const;

 private:
  std::shared_ptr<store::Store> store_;
};

Validator NewValidator(std::shared_ptr<store::Store> store);

// The users behind the addresses of the entries named notificationType or
// "*"; an address of no user gives a record with just Email and
// ProviderKey set. Addresses listed twice come twice.
std::vector<store::UserRecord> UsersToBeNotified(store::Store& store,
                                                 const std::map<std::string, config::Notification>& notifications,
                                                 std::string_view notificationType);

}  // namespace halyard::notifications
