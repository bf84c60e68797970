// POST /__api__/me/password changes the caller's password (the old one or a
// reset link's token); POST /__api__/users/:key/password mails a reset link;
// POST /__api__/users/:key/confirm/resend mails the confirmation link again.
// Without mail the last two answer the link itself, to administrators only.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "branding/branding.h"
#include "mailsender/sender.h"
#include "store/store.h"

namespace halyard::api::users::v0 {

// 12 without a new password or without both old password and token, 6 for
// a weak one, 96 for a wrong old password, 101 for a token that matches no
// valid reset token; a used token is deleted with its temporary password.
router::invoker::InvokerFactory NewChangePasswordFactory(std::shared_ptr<store::Store> store);

// Anyone may ask while mail can be sent; an anonymous request is answered
// 200 no earlier than 500 ms to 1.5 s after it began, known user or not.
// An account is mailed at most once a minute (by this process): a request
// within that minute is answered the same, mails nothing and is logged.
router::invoker::InvokerFactory NewResetPasswordFactory(std::shared_ptr<const branding::Service> brandingService,
                                                        std::shared_ptr<store::Store> store,
                                                        std::shared_ptr<const mailsender::MailSenderFactory> msf);

// The user or an administrator; 42 for a confirmed user, before any
// temporary password is made.
router::invoker::InvokerFactory NewResendFactory(std::shared_ptr<const branding::Service> brandingService,
                                                 std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<const mailsender::MailSenderFactory> msf);

}  // namespace halyard::api::users::v0
