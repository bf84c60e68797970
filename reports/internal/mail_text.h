// Pieces of the report mail builder, declared for their tests.
#pragma once

#include <string>
#include <string_view>

#include "branding/branding.h"
#include "mailsender/message.h"
#include "reports/mail_builder.h"

namespace halyard::reports {

// text with each URL placeholder replaced, in one pass: replaced text is not
// searched again.
std::string replacePlaceholders(std::string_view text, const ContentURLs& urls);
// The built-in report mail text.
std::string reportMailText(const MessageControl& control);
// The built-in error mail text of the control's stage.
std::string errMailText(const ErrorMessageControl& control);
// Sets "From" and the sender or reply address, "To" from Server.EmailTo and
// the recipients with an address as "Bcc".
[[nodiscard]] Status configureMessageParties(const branding::Service& branding, mailsender::Message& msg,
                                             const MessageTargeting& targeting);

}  // namespace halyard::reports
