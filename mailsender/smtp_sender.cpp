/*
 * Sends mail over SMTP, opening a new connection for each message. Send and SendAsync both give
 * the shared helper a function that receives the parsed message and calls send. That method copies
 * the settings, adds the decrypted password or a new OAuth token to the copy, and passes it to
 * sendMessage, which runs the session from connecting to QUIT. The two functions at the end build
 * the password variant and the OAuth variant of the same class.
 */
#include "mailsender/smtp_sender.h"

#include "auth/oauth2/oauth_client.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "mailsender/internal/smtp_auth.h"
#include "mailsender/internal/smtp_client.h"
#include "mailsender/internal/text.h"
#include "store/oauth_integrations.h"
#include "store/store.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::mailsender {

// Prints the password and the token as empty fields, whatever they hold, because send writes this
// text to the log.
std::string mailConfig::String() const {
  return Sprintf(
      "{Host:%s Port:%d SSL:%t StartTLS:%s InsecureSkipVerify:%t Username:%s Password: OAuthIntegration:%s "
      "OAuthAccessToken:}",
      Host, Port, SSL, StartTLS, InsecureSkipVerify, Username, OAuthIntegration);
}

mailConfig configToMailConfigWithoutPassword(const config::SMTPConfig& settings) {
  mailConfig c;
  c.Host = settings.Host;
  c.Port = settings.Port.Get();
  c.SSL = settings.SSL;
  // "detect" is stored as an empty string, which sendMessage reads as "upgrade if the server
  // offers it".
  c.StartTLS = settings.StartTLS.String() == "detect" ? "" : settings.StartTLS.String();
  c.Username = settings.User;
  c.OAuthIntegration = settings.OAuthIntegration;
  return c;
}

smtpMailSender::smtpMailSender(std::shared_ptr<store::Store> store,
                               std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator,
                               std::shared_ptr<zqlog::Logger> logger, mailConfig settings,
                               std::optional<config::EncryptedString> password,
                               std::shared_ptr<const mailMessageSendHelper> helper, smtpLimits limits)
    : cstore_(std::move(store)),
      oauth2Creator_(std::move(oauth2Creator)),
      logger_(std::move(logger)),
      mailSettings_(std::move(settings)),
      password_(std::move(password)),
      helper_(std::move(helper)),
      limits_(limits) {}

Status smtpMailSender::Send(const Context& ctx, const Message& message) const {
  // The function captures this without owning it, which relies on the helper calling it before
  // SendWithSender returns.
  return helper_->SendWithSender(ctx, [this](const ParsedMessage& p) { return send(p); }, message);
}

void smtpMailSender::SendAsync(const Context& ctx, std::shared_ptr<const Message> message,
                               std::function<void(const Error&)> callback) const {
  sendInBackground(
      *message,
      [self = shared_from_this(), ctx, message](const Context& stop) {
        return self->helper_->SendWithSender(ctx, [&](const ParsedMessage& p) { return self->send(p, stop); },
                                             *message);
      },
      std::move(callback));
}

Result<std::string> smtpMailSender::getOAuthAccessToken() const {
  // The password variant is built without a store and a creator, so settings that name an OAuth
  // integration there end in this error.
  if (!cstore_) return Unexpected(errors::New("Store is required for OAuth integration but was not provided"));
  if (!oauth2Creator_) {
    return Unexpected(errors::New("OAuth2 creator is required for OAuth integration but was not provided"));
  }
  const std::string& wanted = mailSettings_.OAuthIntegration;
  logger_->Infof("Retrieving OAuth integration: %s", wanted);
  auto all = store::ListAllOAuthIntegrations(*cstore_);
  if (!all) return Unexpected(Errorf("Cannot list OAuth integrations: %w", all.error()));
  // Listed by id: the oldest of two that match wins.
  const store::OAuthIntegrationRecord* found = nullptr;
  for (const store::OAuthIntegrationRecord& r : *all) {
    // The configured value may be the integration's name or its GUID; a record without a name can
    // still match by GUID.
    if ((r.Name.Valid && r.Name.String == wanted) || r.Guid.String() == wanted) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return Unexpected(Errorf("Unknown OAuth integration: %s", wanted));

  logger_->Infof("Creating OAuth2 client for integration: %s", wanted);
  auto client = oauth2Creator_->CreateClientCredentials(found->Guid);
  if (!client) return Unexpected(Errorf("Cannot create OAuth2 client: %w", client.error()));
  logger_->Infof("Refreshing OAuth2 access token for integration: %s", wanted);
  // The token request has its own limit of 30 seconds, apart from the dial and I/O limits of the
  // mail connection.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto token = (*client)->Token(ctx);
  cancel();
  if (!token) return Unexpected(Errorf("Cannot refresh OAuth2 access token: %w", token.error()));
  logger_->Infof("Successfully obtained OAuth2 access token for integration: %s", wanted);
  return token->AccessToken;
}

Status smtpMailSender::send(const ParsedMessage& parsed, const Context& stop) const {
  logger_->Infof("Sending mail with configuration (wiped password): %+v", mailSettings_);
  // The secrets go into this copy, so mailSettings_ does not gain them and each send works with
  // its own.
  mailConfig cfg = mailSettings_;
  auto current = config::Config();
  if (password_ && password_->IsSet()) {
    const keysmith::crypt::Decrypter* decrypter = current ? current->Crypter().get() : nullptr;
    cfg.Password = password_->TryDecrypt(*logger_, decrypter);
  }
  // Fetched for each mail and before connecting, so a failure here does not open a connection to
  // the mail server.
  if (!cfg.OAuthIntegration.empty()) {
    HY_TRY_ASSIGN(cfg.OAuthAccessToken, getOAuthAccessToken());
  }
  return sendMessage(cfg, parsed, stop);
}

namespace {

// Finds the one address for the envelope. Sender is tried before From, so a mail with two From
// addresses passes if Sender names one; without Sender it fails with "got: 2", and with neither
// header with "got: 0".
Result<std::string> getSenderAddress(const ParsedMessage& parsed) {
  std::vector<std::string> list;
  for (const char* name : {"Sender", "From"}) {
    auto it = parsed.header.find(name);
    if (it == parsed.header.end() || it->second.empty()) continue;
    HY_TRY_ASSIGN(list, internal::ParseAddressList(it->second.front()));
    // The first header that has a value decides, even if its list then turns out to have the wrong
    // length.
    break;
  }
  if (list.size() != 1) return Unexpected(Errorf("Expected a single From address, got: %d", list.size()));
  return list.front();
}

}  // namespace

// The messages wrap their causes with %w: the text is the same as with %s,
// and callers can still find the time-out (ErrTimeout) in the chain.
Status smtpMailSender::sendMessage(const mailConfig& cfg, const ParsedMessage& parsed, const Context& stop) const {
  const std::string addr = Sprintf("%s:%d", cfg.Host, cfg.Port);
  logger_->Infof("Connecting to %s", addr);
  internal::Client::Options options{limits_.dial, limits_.io, stop};
  // With SSL set, TLS starts before the greeting, and STARTTLS is not used later.
  auto dialed = internal::Client::Dial(cfg.Host, static_cast<uint16_t>(cfg.Port), cfg.SSL, options);
  if (!dialed) return Unexpected(Errorf("Cannot connect to SMTP host: %s: %w", addr, dialed.error()));
  std::unique_ptr<internal::Client> client = std::move(*dialed);
  // Every way out from here closes the connection and says so.
  struct disconnect {
    const smtpMailSender* self;
    internal::Client* client;
    const std::string& addr;
    // guard is declared after client and so is destroyed before it, while the pointer still holds.
    // After a successful Quit the second Close does nothing.
    ~disconnect() {
      client->Close();
      self->logger_->Infof("Disconnected from %s", addr);
    }
  } guard{this, client.get(), addr};

  logger_->Infof("Establishing client against %s", addr);
  if (auto st = client->Greet(); !st) {
    return Unexpected(Errorf("Cannot establish an SMTP connection: %w", st.error()));
  }
  auto current = config::Config();
  const std::string clientAddress = current ? current->SMTP.ClientAddress : "";
  // The introduction needs some name, so "localhost" stands in when no client address is
  // configured.
  if (auto st = client->Hello(clientAddress.empty() ? "localhost" : clientAddress); !st) {
    return Unexpected(Errorf("SMTP introduction failed: %w", st.error()));
  }
  if (!cfg.SSL) {
    bool upgrade = false;
    if (cfg.StartTLS.empty()) {
      upgrade = client->Extension("STARTTLS");
    } else if (cfg.StartTLS == "always") {
      // The command is sent even if the server did not announce it: a server without STARTTLS then
      // fails the mail instead of getting it unencrypted.
      upgrade = true;
    } else if (cfg.StartTLS != "never") {
      return Unexpected(Errorf("Unknown StartTLS configuration: %s", cfg.StartTLS));
    }
    if (upgrade) {
      if (auto st = client->StartTLS(); !st) {
        return Unexpected(Errorf("Cannot establish a TLS SMTP connection: %w", st.error()));
      }
    }
  }

  // An empty user name skips authentication, even when a token was fetched. The step comes after
  // STARTTLS because the choice of mechanism depends on TLS and on the methods announced last.
  if (!cfg.Username.empty()) {
    logger_->Infof("Authenticating with %s", cfg.Username);
    auto auth = internal::NewMetaAuth(cfg.Username, cfg.Password, cfg.OAuthAccessToken, cfg.Host);
    if (auto st = client->Authenticate(*auth); !st) {
      return Unexpected(Errorf("Cannot authenticate: %w", st.error()));
    }
  }

  // From here an early return closes the connection without QUIT, through the guard above.
  HY_TRY_ASSIGN(std::string from, getSenderAddress(parsed));
  logger_->Infof("Issuing command MAIL %s", from);
  HY_TRY(client->Mail(from));
  HY_TRY_ASSIGN(auto recipients, extractAddresses(parsed));
  // One refused recipient ends the whole send: DATA has not been issued yet, so the other
  // recipients get nothing either.
  for (const auto& to : recipients) {
    logger_->Infof("Issuing command RCPT %s", to);
    HY_TRY(client->Rcpt(to));
  }
  logger_->Infof("Sending data ...");
  HY_TRY(client->Data());
  HY_TRY(client->WriteData(messageToReader(parsed, true)));
  // The server accepts or refuses the content at this step, so success before it does not mean the
  // mail was taken.
  if (auto st = client->CloseData(); !st) return Unexpected(Errorf("smtp client data close: %w", st.error()));

  logger_->Infof("Issuing command QUIT");
  return client->Quit();
}

std::shared_ptr<smtpMailSender> newLoginAuthSMTPMailSender(std::shared_ptr<zqlog::Logger> logger,
                                                           std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                           const config::SMTPConfig& settings, smtpLimits limits) {
  // logger is copied rather than moved, because WithField still needs it below.
  auto helper = NewDefaultMailMessageSendHelper(logger, std::move(debugLogger));
  // The two null pointers are the store and the OAuth creator, which a password login does not
  // use.
  return std::make_shared<smtpMailSender>(nullptr, nullptr, logger->WithField("action", "SMTP"),
                                          configToMailConfigWithoutPassword(settings), settings.Password,
                                          std::move(helper), limits);
}

std::shared_ptr<smtpMailSender> newXOAuthSMTPMailSender(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLogger,
    std::shared_ptr<store::Store> store, std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator,
    const config::SMTPConfig& settings, smtpLimits limits) {
  auto helper = NewDefaultMailMessageSendHelper(logger, std::move(debugLogger));
  // No password is given, so send leaves it empty and the token it fetches is what authenticates.
  return std::make_shared<smtpMailSender>(std::move(store), std::move(oauth2Creator),
                                          logger->WithField("action", "SMTP"),
                                          configToMailConfigWithoutPassword(settings), std::nullopt,
                                          std::move(helper), limits);
}

}  // namespace halyard::mailsender
