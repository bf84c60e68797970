// GET /__api__/server_settings/mail shows administrators how the server
// delivers mail (never the password); GET /__api__/server_settings/mail/test
// sends the caller a test mail through that delivery.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "branding/branding.h"
#include "mailsender/sender.h"

namespace halyard::api::serversettings {

// Administrators only (22; 24 without a user).
router::invoker::InvokerFactory NewMailSettingsFactory();

// Administrators only. No sender address is 43 (checked first), a caller
// without an address 44, a failed delivery 89 carrying the delivery error's
// text; success is 200 with an empty text/plain body. The mail is sent
// within the request by the factory's current sender, in a context of its
// own that the client going away does not cancel.
router::invoker::InvokerFactory NewTestMailFactory(std::shared_ptr<const branding::Service> brandingService,
                                                   std::shared_ptr<const mailsender::MailSenderFactory> msf);

}  // namespace halyard::api::serversettings
