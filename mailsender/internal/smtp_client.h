// A small blocking SMTP client (RFC 5321) over a socket and OpenSSL: the
// sender needs command-level control (the mechanism choice from the EHLO
// list, a log line per command, the exact refusals). Every read and write
// has a time limit, so a stalled server cannot hold the sending thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "util/context.h"
#include "util/errors.h"

namespace halyard::mailsender::internal {

// What an authentication mechanism learns of the server.
struct ServerInfo {
  std::string Name;               // the host the client was started with
  bool TLS = false;               // the connection is under TLS
  std::vector<std::string> Auth;  // mechanisms of the EHLO reply
};

// One SMTP authentication mechanism (RFC 4954).
class Auth {
 public:
  virtual ~Auth() = default;
  struct Start {
    std::string mechanism;
    std::string initialResponse;  // empty: none
  };
  // The mechanism's name and initial response, or why it refuses.
  [[nodiscard]] virtual Result<Start> Begin(const ServerInfo& server) = 0;
  // The answer to a decoded 334 challenge (more set) or to the final reply;
  // nullopt sends nothing more.
  [[nodiscard]] virtual Result<std::optional<std::string>> Next(std::string_view challenge, bool more) = 0;
};

// A reply that was not the one expected: "%03d %s" (lines joined by "\n").
class ReplyError final : public ErrorDetail {
 public:
  ReplyError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Message() const override;
  int Code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

class conn;

// One session on one connection; not for concurrent use. Closing happens on
// destruction at the latest.
class Client {
 public:
  struct Options {
    std::chrono::milliseconds dialTimeout{60000};
    std::chrono::milliseconds ioTimeout{60000};
    // Ends the session early: the dial and every read and write then fail
    // at once with an error wrapping ErrCanceled.
    halyard::Context stop;
  };

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to host:port, with implicit TLS when tls is set (the handshake
  // within the dial's time). The certificate is verified against the system
  // trust store with host as the expected name.
  [[nodiscard]] static Result<std::unique_ptr<Client>> Dial(const std::string& host, uint16_t port, bool tls,
                                                            const Options& options);
  // Reads the server's greeting (220).
  [[nodiscard]] Status Greet();
  // EHLO, or HELO when EHLO is refused; records the extensions.
  [[nodiscard]] Status Hello(const std::string& localName);
  // Whether the last EHLO reply listed the extension (exact name), and its
  // parameters.
  bool Extension(const std::string& name, std::string* params = nullptr) const;
  // STARTTLS, the verified handshake, then EHLO again with the same name.
  [[nodiscard]] Status StartTLS();
  // The AUTH exchange; a failing mechanism or refusal aborts it and quits.
  [[nodiscard]] Status Authenticate(Auth& auth);
  [[nodiscard]] Status Mail(const std::string& from);
  [[nodiscard]] Status Rcpt(const std::string& to);
  // DATA (354); then WriteData with the text and CloseData for the reply.
  [[nodiscard]] Status Data();
  // Sends the text with CR LF line ends and leading dots doubled.
  [[nodiscard]] Status WriteData(std::string_view text);
  // Ends the data with the lone dot and reads the reply (250).
  [[nodiscard]] Status CloseData();
  [[nodiscard]] Status Quit();
  void Close();

  bool IsTLS() const;
  const std::string& LastEHLOReply() const { return ehloReply_; }

 private:
  Client(std::unique_ptr<conn> c, std::string host, Options options);
  struct Reply {
    int code = 0;
    std::string text;
  };
  [[nodiscard]] Result<Reply> readReply(int expect);
  [[nodiscard]] Result<Reply> cmd(int expect, const std::string& line);
  [[nodiscard]] Status ehlo(const std::string& localName);

  std::unique_ptr<conn> conn_;
  std::string host_;
  Options options_;
  std::string localName_;
  bool didHello_ = false;
  std::map<std::string, std::string> ext_;
  std::vector<std::string> auth_;
  std::string ehloReply_;
  bool dataOpenLineStart_ = true;
};

// Whether host is an IP address literal rather than a name.
bool IsIPLiteral(const std::string& host);

}  // namespace halyard::mailsender::internal
