// Account confirmation: the temporary password a mailed link carries, the
// two link forms under /__login__, and the two account mailers, built per
// request with the request's logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "branding/branding.h"
#include "mailsender/sender.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::store {
class StatementRunner;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::api::users::v1 {

// Who receives a link. One answered to the caller who asked for it (an
// administrator handing it out where no mail can be sent) is based on the
// request's own address while Server.Address is unset: no one else reads
// the host the request named.
enum class LinkRecipient { Mail, Caller };

// 32 lower-case hex characters of 16 random bytes and their bcrypt hash
// at Password.BcryptCost.
[[nodiscard]] Result<std::pair<std::string, std::string>> makeTempPassword();
// Stores the hash for the user, valid 168 hours, and returns the plain text.
[[nodiscard]] Result<std::string> createTempPassword(store::StatementRunner& db, int64_t userId);
// The base address of links: Server.Address, or the request's own scheme and
// host while Password.EmailLinkFromHeaders is on, or for the caller while
// Server.Address is unset.
[[nodiscard]] Result<std::string> getServerAddress(const Context& ctx, LinkRecipient to = LinkRecipient::Mail);
// API error 103 without a base address.
[[nodiscard]] Result<std::string> makeConfirmURL(const Context& ctx, const std::string& username,
                                                 const std::string& plain, LinkRecipient to = LinkRecipient::Mail);
[[nodiscard]] Result<std::string> makePasswordSetURL(const Context& ctx, const std::string& username,
                                                     const std::string& plain,
                                                     LinkRecipient to = LinkRecipient::Mail);
// Stores a temporary password first, then builds the password-set link
// (generatePassword) or the confirmation link.
[[nodiscard]] Result<std::string> MakeConfirmationURL(const Context& ctx, store::StatementRunner& db, int64_t userId,
                                                      const std::string& username, bool generatePassword,
                                                      LinkRecipient to = LinkRecipient::Mail);

// Stores a temporary password first, then builds the password-set link.
[[nodiscard]] Result<std::string> MakeResetURL(const Context& ctx, store::StatementRunner& db, int64_t userId,
                                               const std::string& username, LinkRecipient to = LinkRecipient::Mail);

class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool IsConfigured() const = 0;
  // Mails one account message to `to`; API error 43 without a sender
  // address, 89 when sending fails.
  [[nodiscard]] virtual Status Send(const Context& ctx, const std::string& username, const branding::MailAddress& to,
                                    const std::string& text) const = 0;
};

// A sender that can also mail without the caller waiting.
class AsyncSender : public Sender {
 public:
  // Queues the mail on the process's mail queue and returns at once; a
  // failure, then or later, is only logged.
  virtual void SendAsync(const std::string& username, const branding::MailAddress& to,
                         const std::string& text) const = 0;
};

// text is the link.
std::shared_ptr<Sender> NewDefaultConfirmationSender(std::shared_ptr<zqlog::Logger> logger,
                                                     std::shared_ptr<const branding::Service> branding,
                                                     std::shared_ptr<const mailsender::MailSenderFactory> msf);
// text is the new e-mail address.
std::shared_ptr<Sender> NewEmailAddressChangeSender(std::shared_ptr<zqlog::Logger> logger,
                                                    std::shared_ptr<const branding::Service> branding,
                                                    std::shared_ptr<const mailsender::MailSenderFactory> msf);

// The password reset mail; text is the link.
std::shared_ptr<AsyncSender> NewDefaultResetSender(std::shared_ptr<zqlog::Logger> logger,
                                                   std::shared_ptr<const branding::Service> branding,
                                                   std::shared_ptr<const mailsender::MailSenderFactory> msf);

}  // namespace halyard::api::users::v1
