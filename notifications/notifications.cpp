/*
 * Checks the mail recipients configured for a notification type and turns them into user records
 * when a mail is due. Validate and UsersToBeNotified both look addresses up with GetUserByEmail
 * but treat a miss differently: the first notes a warning, the second builds a record from the
 * bare address. Only Validate applies the address grammar; the resolver takes addresses as they
 * stand.
 */
#include "notifications/notifications.h"

#include <re2/re2.h>

#include "store/users.h"
#include "util/fmt.h"

namespace halyard::notifications {

namespace {

// The address grammar as one expression: dot-atoms or a quoted local part,
// "@", dot-separated labels whose last one starts and ends with a letter,
// and an optional final dot. U is the range of non-ASCII characters the
// grammar admits.
const RE2& EmailPattern() {
  // The pieces are built in this order because later ones splice in earlier ones. Being static,
  // they and the compiled expression are made once, on the first call.
  static const std::string u = R"(\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF})";
  static const std::string atom = "[A-Za-z0-9!#$%&'*+\\-/=?^_`{|}~" + u + "]+";
  static const std::string fws = R"((?:[ \t]*\r\n[ \t]+|[ \t]+))";
  static const std::string qchar = R"([\x{01}-\x{09}\x{0B}-\x{7F})" + u + "]";
  static const std::string local = "(?:" + atom + "(?:\\." + atom + ")*|\"(?:" + fws + "?" + qchar + ")*" + fws + "?\")";
  static const std::string edge = "[A-Za-z0-9" + u + "]";
  static const std::string inner = "[A-Za-z0-9\\-.~" + u + "]";
  static const std::string letter = "[A-Za-z" + u + "]";
  // Either a single edge character or an edge at both ends, so a hyphen can stand inside a label
  // ("a-b") but not open it ("-example").
  static const std::string label = "(?:" + edge + "|" + edge + inner + "*" + edge + ")";
  static const std::string last = "(?:" + letter + "|" + letter + inner + "*" + letter + ")";
  // The repeated label group needs at least one dot before the last label, which is why
  // "ann@localhost" fails.
  static const RE2 re("^" + local + "@(?:" + label + "\\.)+" + last + "\\.?$");
  return re;
}

bool ValidType(std::string_view t) { return t == "*" || t == "permission_requests" || t == "errors"; }

}  // namespace

bool IsValidEmail(std::string_view address) { return RE2::FullMatch(address, EmailPattern()); }

Validation Validator::Validate(const config::Notification& notification, std::string_view notificationType) const {
  Validation v;
  std::string type(notificationType);
  if (notification.Emails.empty()) {
    v.warnings.push_back(
        Sprintf("Warning: You have not specified any emails in your configuration for notification type %s", type));
  }
  for (const auto& email : notification.Emails) {
    if (email.empty() || !IsValidEmail(email)) {
      v.errors.push_back(Errorf(
          "You must provide a valid email address for each Notification configuration (provided: '%s')", email));
      // A malformed address is not looked up, so it yields one error and no warning about a
      // missing user.
      continue;
    }
    auto user = store::GetUserByEmail(*store_, email);
    if (!user) {
      v.warnings.push_back(Sprintf("Warning: You have specified in your configuration '%s' as a Notification "
                                   "recipient, but they are not a Halyard user.",
                                   email));
    } else if (user->UserRole != "administrator") {
      v.warnings.push_back(Sprintf("Warning: You have specified in your configuration '%s' as a Notification "
                                   "recipient, but they are not an administrator on Halyard.",
                                   email));
    }
  }
  if (!ValidType(notificationType)) {
    v.errors.push_back(
        Errorf("You must provide a valid type for each Notification configuration (provided: `%s`)", type));
  }
  // A warning alone is enough to clear ok, for instance a recipient who is a publisher.
  v.ok = v.warnings.empty() && v.errors.empty();
  return v;
}

Validator NewValidator(std::shared_ptr<store::Store> store) { return Validator(std::move(store)); }

std::vector<store::UserRecord> UsersToBeNotified(store::Store& store,
                                                 const std::map<std::string, config::Notification>& notifications,
                                                 std::string_view notificationType) {
  std::vector<store::UserRecord> users;
  for (const auto& [name, entry] : notifications) {
    // For "errors" this takes the entries "*" and "errors" and passes over "permission_requests".
    if (name != notificationType && name != "*") continue;
    for (const auto& email : entry.Emails) {
      auto user = store::GetUserByEmail(store, email);
      if (user) {
        users.push_back(std::move(*user));
        continue;
      }
      // Without a stored user the address still gets a record, so people outside the user table
      // can be notified.
      store::UserRecord stand;
      stand.Email = email;
      stand.ProviderKey = store::ProviderKey(email);
      users.push_back(std::move(stand));
    }
  }
  return users;
}

}  // namespace halyard::notifications
