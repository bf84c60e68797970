// The mail sender factory and the print, none and sendmail senders. The
// entry point builds one factory; Create reads Server.EmailProvider anew on
// each call, so a reload reaches the next sender while built ones keep their
// settings.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mailsender/sender.h"
#include "util/io.h"

namespace halyard::store {
class Store;
}
namespace halyard::auth::oauth2 {
class OAuthClientCreator;
}

namespace halyard::mailsender {

// The factory over what every sender may need; the store and the OAuth
// client creator serve the XOAUTH2 sender only (may be null elsewhere).
std::shared_ptr<const MailSenderFactory> NewMailSenderFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator,
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLogger);

// What the print sender shows of a message.
struct printHeader {
  std::string Header;
  std::string Value;
};
struct PrintMailMessage {
  std::vector<printHeader> Headers;
  std::vector<std::string> Attachments;
  std::vector<std::string> ContentIDs;
  std::string Body;
  std::string ContentType;
  std::vector<alternative> Alternatives;
};
// "From", "Sender", "To", "Cc", "Bcc" and "Subject" as stored, one entry per
// value, and the message's own records.
PrintMailMessage NewPrintMailMessage(const Message& message);
// The console layout, from the empty first line to the end marker.
std::string FormatPrintMailMessage(const PrintMailMessage& m);

// Shows every mail on out (standard output when null) instead of sending
// it; never fails.
std::shared_ptr<const MailSender> NewPrintMailSender(std::shared_ptr<zqlog::Logger> logger,
                                                     std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                     std::shared_ptr<io::Writer> out = nullptr);
// Mail is off (IsConfigured false); a mail sent anyway is shown as by the
// print sender.
std::shared_ptr<const MailSender> NewNoneMailSender(std::shared_ptr<zqlog::Logger> logger,
                                                    std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                    std::shared_ptr<io::Writer> out = nullptr);

// Pipes the wire text, "Bcc" kept, into `sendmail -t` found through PATH;
// the program is killed when it has not finished within timeout.
std::shared_ptr<const MailSender> newSendmailMailSender(std::shared_ptr<const mailMessageSendHelper> helper,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The sendmail delivery of one parsed message; stop kills the program early
// ("sendmail was stopped and killed", wrapping ErrCanceled).
[[nodiscard]] Status Sendmail(const ParsedMessage& parsed, std::chrono::milliseconds timeout,
                              const Context& stop = Context::Background());

}  // namespace halyard::mailsender
