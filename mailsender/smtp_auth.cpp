/*
 * Holds the authentication mechanisms a client can run during SMTP AUTH. Begin checks the server
 * and gives the mechanism's name with an optional first response; Next then answers each
 * challenge, and is called with more false once the server has accepted. All values here are raw:
 * the client does the Base64 in both directions. The meta mechanism chooses one of the others in
 * Begin and forwards to it, so Begin has to come before Next.
 */
#include "mailsender/internal/smtp_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::mailsender::internal {
namespace {

using Answer = Result<std::optional<std::string>>;

// Compares the configured name as text and resolves nothing: another alias of this host, or
// "LOCALHOST", does not count.
bool isLocalhost(const std::string& name) { return name == "localhost" || name == "127.0.0.1" || name == "::1"; }

// Password mechanisms send the secret as it is: only under TLS, or to this
// very host.
Status checkPasswordChannel(const ServerInfo& server, const std::string& host) {
  if (!server.TLS && !isLocalhost(server.Name)) return Unexpected(errors::New("unencrypted connection"));
  // Ties the credentials to the host they were configured for, so they are not sent to a server
  // reached under another name.
  if (server.Name != host) return Unexpected(errors::New("wrong host name"));
  return Ok();
}

class plainAuth final : public Auth {
 public:
  plainAuth(std::string identity, std::string username, std::string password, std::string host)
      : identity_(std::move(identity)), username_(std::move(username)), password_(std::move(password)),
        host_(std::move(host)) {}
  Result<Start> Begin(const ServerInfo& server) override {
    HY_TRY(checkPasswordChannel(server, host_));
    // The separators are added as characters because a NUL inside a literal would end it. An empty
    // identity with "bob" and "pw" gives 7 bytes: NUL, bob, NUL, pw.
    return Start{"PLAIN", identity_ + '\0' + username_ + '\0' + password_};
  }
  Answer Next(std::string_view, bool more) override {
    // The first response already held everything, so there is nothing left to answer with.
    if (more) return Unexpected(errors::New("unexpected server challenge"));
    return std::optional<std::string>();
  }

 private:
  std::string identity_, username_, password_, host_;
};

class loginAuth final : public Auth {
 public:
  loginAuth(std::string username, std::string password, std::string host)
      : username_(std::move(username)), password_(std::move(password)), host_(std::move(host)) {}
  Result<Start> Begin(const ServerInfo& server) override {
    HY_TRY(checkPasswordChannel(server, host_));
    // With no first response the client sends a bare AUTH LOGIN, and the server prompts for the
    // name and the password in turn.
    return Start{"LOGIN", ""};
  }
  Answer Next(std::string_view challenge, bool more) override {
    if (!more) return std::optional<std::string>();
    std::string text(challenge);
    // Servers spell the prompts differently: "Username:" and "username" both become "username".
    // One trailing colon is dropped; any other text is refused rather than answered with a
    // credential.
    if (!text.empty() && text.back() == ':') text.pop_back();
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char may hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "username") return std::optional<std::string>(username_);
    if (text == "password") return std::optional<std::string>(password_);
    return Unexpected(Errorf("unexpected server challenge: %s", text));
  }

 private:
  std::string username_, password_, host_;
};

class cramMD5Auth final : public Auth {
 public:
  cramMD5Auth(std::string username, std::string secret) : username_(std::move(username)), secret_(std::move(secret)) {}
  // No channel check here, since the secret itself is not sent, just a digest keyed with it.
  Result<Start> Begin(const ServerInfo&) override { return Start{"CRAM-MD5", ""}; }
  Answer Next(std::string_view challenge, bool more) override {
    if (!more) return std::optional<std::string>();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &len);
    // The answer is the user name, a blank and the 16-byte MD5 digest as 32 hex digits.
    return std::optional<std::string>(
        username_ + " " + util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len)));
  }

 private:
  std::string username_, secret_;
};

class xoauth2Auth final : public Auth {
 public:
  xoauth2Auth(std::string username, std::string token) : username_(std::move(username)), token_(std::move(token)) {}
  Result<Start> Begin(const ServerInfo&) override {
    if (token_.empty()) return Unexpected(errors::New("empty OAuth2 access token"));
    // The literals are split on purpose: a hex escape takes every hex digit after it, so
    // "\x01auth" in one piece would swallow the "a".
    return Start{"XOAUTH2", "user=" + username_ + "\x01" + "auth=Bearer " + token_ + "\x01\x01"};
  }
  Answer Next(std::string_view challenge, bool more) override {
    // A challenge at this point means the token was not accepted at once; its text goes into the
    // error, since it may hold the server's reason.
    if (more) return Unexpected(Errorf("unexpected XOAUTH2 challenge: %s", challenge));
    return std::optional<std::string>();
  }

 private:
  std::string username_, token_;
};

// Chooses the mechanism from the credentials and from what the server advertises.
class metaAuth final : public Auth {
 public:
  metaAuth(std::string username, std::string password, std::string accessToken, std::string host)
      : username_(std::move(username)), password_(std::move(password)), accessToken_(std::move(accessToken)),
        host_(std::move(host)) {}
  Result<Start> Begin(const ServerInfo& server) override {
    auto advertised = [&](std::string_view m) {
      return std::find(server.Auth.begin(), server.Auth.end(), m) != server.Auth.end();
    };
    // The order is the preference. A token wins whatever is advertised; then CRAM-MD5, which keeps
    // the password off the wire, before PLAIN and LOGIN. A server offering "LOGIN PLAIN CRAM-MD5"
    // thus gets CRAM-MD5 when there is no token.
    if (!accessToken_.empty()) {
      selected_ = XOAuth2Auth(username_, accessToken_);
    } else if (advertised("CRAM-MD5")) {
      selected_ = CRAMMD5Auth(username_, password_);
    } else if (advertised("PLAIN")) {
      selected_ = PlainAuth("", username_, password_, host_);
    } else if (advertised("LOGIN")) {
      selected_ = LoginAuth(username_, password_, host_);
    } else if (server.TLS) {
      selected_ = PlainAuth("", username_, password_, host_);
    } else {
      return Unexpected(errors::New("SMTP server didn't advertise any AUTH methods"));
    }
    return selected_->Begin(server);
  }
  Answer Next(std::string_view challenge, bool more) override {
    if (!selected_) return Unexpected(errors::New("no SMTP authentication mechanism selected"));
    return selected_->Next(challenge, more);
  }

 private:
  std::string username_, password_, accessToken_, host_;
  // Empty until Begin has chosen; Next refuses to run before that.
  std::unique_ptr<Auth> selected_;
};

}  // namespace

std::unique_ptr<Auth> NewMetaAuth(std::string username, std::string password, std::string accessToken,
                                  std::string host) {
  return std::make_unique<metaAuth>(std::move(username), std::move(password), std::move(accessToken),
                                    std::move(host));
}
std::unique_ptr<Auth> LoginAuth(std::string username, std::string password, std::string host) {
  return std::make_unique<loginAuth>(std::move(username), std::move(password), std::move(host));
}
std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password, std::string host) {
  return std::make_unique<plainAuth>(std::move(identity), std::move(username), std::move(password), std::move(host));
}
std::unique_ptr<Auth> CRAMMD5Auth(std::string username, std::string secret) {
  return std::make_unique<cramMD5Auth>(std::move(username), std::move(secret));
}
std::unique_ptr<Auth> XOAuth2Auth(std::string username, std::string accessToken) {
  return std::make_unique<xoauth2Auth>(std::move(username), std::move(accessToken));
}

}  // namespace halyard::mailsender::internal
