// PUT /__api__/v1/users/:key: a user's address, username, names and role,
// as far as the field edit policy lets the caller change them. A changed
// address mails a new confirmation link or a notice to the old address.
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

// The body; a member left out keeps the preset (stored) value, one present
// replaces it, the empty string too. "confirmed" and "locked" are read only
// to refuse a change of them; other members are ignored.
struct UpdateInputDTO {
  std::string Email;
  std::string Username;
  std::string FirstName;
  std::string LastName;
  std::string UserRole;
  std::optional<bool> Confirmed;
  std::optional<bool> Locked;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};
UpdateInputDTO newUpdateInputDTO(const store::UserRecord& user);
// target with the five fields of in; everything else stays as stored.
store::UserRecord newUserRecordFromUpdateInputDTO(const store::UserRecord& target, const UpdateInputDTO& in);

// "email", "username", "first_name", "last_name", "user_role", "updated_time".
std::string marshalUpdateOutput(const store::UserRecord& saved);

router::invoker::InvokerFactory NewUpdateFactory(std::shared_ptr<const branding::Service> brandingService,
                                                 std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                                 std::shared_ptr<const mailsender::MailSenderFactory> msf);

}  // namespace halyard::api::users::v1
