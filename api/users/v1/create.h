// POST and PUT /__api__/v1/users: a new user from the caller's attributes
// (push) or from a ticket a directory search handed out (pull). The
// provider's ExternalUserSearch decides which of the two it accepts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "branding/branding.h"
#include "mailsender/sender.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::api::users::v1 {

// true: pull (a ticket), false: push (attributes).
using CreateMode = bool;
inline constexpr CreateMode kCreatePush = false;
inline constexpr CreateMode kCreatePull = true;

// The push body; unknown members are ignored.
struct CreatePushInputDTO {
  std::string Username;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::optional<std::string> UserRole;
  bool UserMustSetPassword = false;
  std::string Password;
  bool Confirmed = false;
  std::string ExternalID;
  std::string UniqueID;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

struct CreatePullInputDTO {
  std::string TempTicket;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

// The given key is external_id, or unique_id when that is empty.
store::UserRecord newUserRecordFromCreatePushInputDTO(const CreatePushInputDTO& in);

// The text parses as exactly one mail address, a display name with the
// address in angle brackets included.
bool isValidEmailFormat(std::string_view text);

router::invoker::InvokerFactory NewCreateFactory(std::shared_ptr<const branding::Service> brandingService,
                                                 std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                                 std::shared_ptr<const mailsender::MailSenderFactory> msf,
                                                 CreateMode mode);

}  // namespace halyard::api::users::v1
