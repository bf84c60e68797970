/*
 * Makes temporary passwords, turns them into login links and mails account notices. The plain
 * password goes into the link as utoken while only its bcrypt hash is stored, so a link cannot be
 * rebuilt later from the store. Confirmation, reset and address change mails share one sender
 * class and differ only in a table of texts. A caller first makes a link with one of the URL
 * functions, then passes it as text to a sender, which either waits for the result or logs
 * failures in the background.
 */
#include "api/users/v1/confirmation.h"

#include <chrono>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "config/configuration.h"
#include "otel/api/attribute.h"
#include "store/temp_passwords.h"
#include "util/encoding.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/password_hash.h"
#include "util/random.h"
#include "util/url.h"
#include "zqlog/logger.h"

namespace halyard::api::users::v1 {

namespace {

// Seven days.
constexpr std::chrono::hours kTempPasswordLifetime{168};

Result<std::string> makeLink(const Context& ctx, util::QueryArgs query, LinkRecipient to) {
  auto base = getServerAddress(ctx, to);
  // An empty base is a normal result of getServerAddress when no address is configured and the
  // link is to be mailed. Whatever the cause, the caller sees 103.
  if (!base || base->empty()) return std::unexpected(NewApiUserError(103));
  auto u = util::ParseURL(*base);
  if (!u) return std::unexpected(NewApiUserError(103));
  u->SetPath(util::CleanPath(util::JoinPath(u->Path.empty() ? "/" : u->Path, "__login__")));
  // Replaces any query the configured address has, as the lines below drop its fragment, so the
  // link carries only the given arguments.
  u->RawQuery = util::EncodeQuery(query);
  u->Fragment.clear();
  u->RawFragment.clear();
  return u->String();
}

// What sets one kind of mail apart from another. The subject and body may hold
// {systemDisplayName}, which compose fills in. The failure format takes recipient, user name and
// error, in that order. The second argument of body is a link for confirmation and reset, but the
// new address for an address change.
struct senderTexts {
  const char* subject;
  const char* trigger;
  const char* failure;
  std::string (*body)(const std::string& username, const std::string& text);
};

std::string confirmationBody(const std::string& username, const std::string& link) {
  return "\nA new account has been created for you on {systemDisplayName}!\n\nYour new username is \"" + username +
         "\".\n\nPlease visit the following link to confirm your account:\n" + link;
}

std::string changeBody(const std::string& username, const std::string& address) {
  return "\nYour account \"" + username +
         "\" is associated with a new email address.\n\nFuture email communication will be sent to the following "
         "address:\n" +
         address + "\n\nIf you did not make this request, please contact your {systemDisplayName} administrator "
                   "immediately.";
}

// The user name is left out of the text, but the parameter has to stay to fit the body pointer.
std::string resetBody(const std::string&, const std::string& link) {
  return "\nWe received a request to reset your password on {systemDisplayName}.\n\nPlease use this link to create a "
         "new password:\n" +
         link + "\n\nIf you did not make this request, you may safely ignore this message.";
}

const senderTexts kConfirmation{"Your new {systemDisplayName} account", "user.confirmation",
                                "Error sending account confirmation email to %s for user %s: %s", confirmationBody};
const senderTexts kReset{"Password Reset", "password.reset", "Error sending reset email to %s for user %s: %s",
                         resetBody};
const senderTexts kChange{"Changes to your {systemDisplayName} account", "email.change",
                          "Error send notification on change to the email address to %s for user %s: %s", changeBody};

// Both ways of sending build the message with compose and ask the factory for a sender at the time
// of use, so no sender is kept between calls.
class accountSender final : public AsyncSender {
 public:
  accountSender(const senderTexts& texts, std::shared_ptr<zqlog::Logger> logger,
                std::shared_ptr<const branding::Service> branding,
                std::shared_ptr<const mailsender::MailSenderFactory> msf)
      : texts_(texts), logger_(std::move(logger)), branding_(std::move(branding)), msf_(std::move(msf)) {}

  bool IsConfigured() const override { return msf_->Create()->IsConfigured(); }

  Status Send(const Context& ctx, const std::string& username, const branding::MailAddress& to,
              const std::string& text) const override {
    // A compose failure is returned as it is, so a missing sender address reaches the caller as
    // 43.
    HY_TRY_ASSIGN(std::shared_ptr<mailsender::Message> msg, compose(username, to, text));
    if (Status s = msf_->Create()->Send(sendContext(ctx), *msg); !s) {
      logger_->Errorf(texts_.failure, msg->FormatAddress(to.Address, to.Name), username, s.error());
      // The detailed error goes to the log only; the caller gets the general code 89.
      return std::unexpected(NewApiUserError(89));
    }
    return {};
  }

  // Returns nothing, so a failure to compose or to send shows up only in the log.
  void SendAsync(const std::string& username, const branding::MailAddress& to, const std::string& text) const override {
    auto msg = compose(username, to, text);
    if (!msg) {
      logger_->Errorf("Failure resetting password for '%s': %s", username, msg.error());
      return;
    }
    std::string recipient = (*msg)->FormatAddress(to.Address, to.Name);
    // The request is answered before the mail leaves: the callback owns
    // copies of what it logs.
    msf_->Create()->SendAsync(sendContext(Context::Background()), *msg,
                              [logger = logger_, failure = texts_.failure, recipient, username](const Error& err) {
                                logger->Errorf(failure, recipient, username, err);
                                logger->Errorf("Failure resetting password for '%s': %s", username,
                                               NewApiUserError(89));
                              });
  }

 private:
  Context sendContext(const Context& ctx) const {
    // Labels the send with the kind of mail, such as "password.reset".
    return mailsender::WithEmailAttributes(ctx, {otel::api::StringAttr("email.trigger", texts_.trigger)});
  }

  // API error 43 without a sender address.
  Result<std::shared_ptr<mailsender::Message>> compose(const std::string& username, const branding::MailAddress& to,
                                                       const std::string& text) const {
    branding::MailAddress from = branding_->SenderEmailAddress();
    std::string subject = branding_->MessageWithSystemName(texts_.subject);
    // Checked before a message is made: without a sender address nothing can be sent, and the log
    // names the setting to fill in.
    if (from.Address.empty()) {
      logger_->Errorf("Unable to send email: Server.SenderEmail is not configured");
      return std::unexpected(NewApiUserError(43));
    }
    // Names and addresses go through the composer's address form, which
    // encodes what is not plain ASCII and refuses line breaks when composing.
    std::shared_ptr<mailsender::Message> msg = mailsender::NewMessage();
    msg->SetAddressHeader("From", from.Address, from.Name);
    msg->SetAddressHeader("To", to.Address, to.Name);
    // The system name is already filled in here; EmailSubject then adds the prefix, giving for
    // example "[Orvane Halyard] Password Reset".
    msg->SetHeader("Subject", {branding_->EmailSubject(subject)});
    msg->SetBody("text/plain", branding_->MessageWithSystemName(texts_.body(username, text)));
    return msg;
  }

  // A reference, so the texts must outlive the sender. The three tables above have static
  // lifetime.
  const senderTexts& texts_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;
};

}  // namespace

// Returns the plain password first and its hash second. 16 random bytes become 32 hex digits,
// which need no escaping in a query and stay well below bcrypt's limit of 72 bytes.
Result<std::pair<std::string, std::string>> makeTempPassword() {
  auto raw = util::CryptoRandomBytes(16);
  if (!raw) return std::unexpected(raw.error());
  std::string plain = util::HexEncode(*raw);
  auto cfg = config::Config();
  // Falls back to cost 10 when no configuration is loaded.
  int cost = cfg ? static_cast<int>(cfg->Password.BcryptCost) : 10;
  auto hash = util::GenerateFromPassword(plain, cost);
  if (!hash) return std::unexpected(hash.error());
  return std::pair{plain, *hash};
}

// Stores the hash for the user and returns the plain text, which cannot be had again afterwards.
// Nothing is returned if storing fails, so a link is not made for a password the store lacks.
Result<std::string> createTempPassword(store::StatementRunner& db, int64_t userId) {
  auto made = makeTempPassword();
  if (!made) return std::unexpected(made.error());
  if (Status s = store::AddTempPassword(db, userId, made->second, kTempPasswordLifetime); !s) {
    return std::unexpected(s.error());
  }
  return made->first;
}

Result<std::string> getServerAddress(const Context& ctx, LinkRecipient to) {
  auto cfg = config::Config();
  if (!cfg) return std::unexpected(errors::New("no configuration"));
  if (cfg->Password.EmailLinkFromHeaders || (to == LinkRecipient::Caller && cfg->Server.Address.empty())) {
    // A context without a request, or a request without a host, is an error here, not a reason to
    // fall back to the configured address.
    auto req = apicontext::RawRequest(ctx);
    if (!req) return std::unexpected(req.error());
    if (req->Host.empty()) return std::unexpected(errors::New("the request names no host"));
    return std::string(req->TLS ? "https://" : "http://") + req->Host;
  }
  return cfg->Server.Address;
}

Result<std::string> makeConfirmURL(const Context& ctx, const std::string& username, const std::string& plain,
                                   LinkRecipient to) {
  return makeLink(ctx, {{"user", {username}}, {"utoken", {plain}}}, to);
}

// Differs from the confirmation link only by passwordreset=1.
Result<std::string> makePasswordSetURL(const Context& ctx, const std::string& username, const std::string& plain,
                                       LinkRecipient to) {
  return makeLink(ctx, {{"passwordreset", {"1"}}, {"user", {username}}, {"utoken", {plain}}}, to);
}

// With generatePassword the link leads to setting a password, otherwise to plain confirmation.
// Both kinds rest on a new temporary password, so each call that gets that far adds a row.
Result<std::string> MakeConfirmationURL(const Context& ctx, store::StatementRunner& db, int64_t userId,
                                        const std::string& username, bool generatePassword, LinkRecipient to) {
  auto plain = createTempPassword(db, userId);
  if (!plain) return std::unexpected(plain.error());
  return generatePassword ? makePasswordSetURL(ctx, username, *plain, to) : makeConfirmURL(ctx, username, *plain, to);
}

// Always the link for setting a password, since whoever asks for a reset is to choose a new one.
Result<std::string> MakeResetURL(const Context& ctx, store::StatementRunner& db, int64_t userId,
                                 const std::string& username, LinkRecipient to) {
  auto plain = createTempPassword(db, userId);
  if (!plain) return std::unexpected(plain.error());
  return makePasswordSetURL(ctx, username, *plain, to);
}

std::shared_ptr<Sender> NewDefaultConfirmationSender(std::shared_ptr<zqlog::Logger> logger,
                                                     std::shared_ptr<const branding::Service> branding,
                                                     std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  return std::make_shared<accountSender>(kConfirmation, std::move(logger), std::move(branding), std::move(msf));
}

std::shared_ptr<Sender> NewEmailAddressChangeSender(std::shared_ptr<zqlog::Logger> logger,
                                                    std::shared_ptr<const branding::Service> branding,
                                                    std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  return std::make_shared<accountSender>(kChange, std::move(logger), std::move(branding), std::move(msf));
}

// The only one of the three returned as an AsyncSender, so that a reset can be answered before its
// mail is sent. The other two offer callers the plain Sender interface.
std::shared_ptr<AsyncSender> NewDefaultResetSender(std::shared_ptr<zqlog::Logger> logger,
                                                   std::shared_ptr<const branding::Service> branding,
                                                   std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  return std::make_shared<accountSender>(kReset, std::move(logger), std::move(branding), std::move(msf));
}

}  // namespace halyard::api::users::v1
