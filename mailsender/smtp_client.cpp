/*
 * Speaks the client side of SMTP over a blocking socket, with TLS from the start or after
 * STARTTLS. The connection class owns the socket, the TLS session and the bytes read ahead, and it
 * turns a stop into a socket shutdown; Client builds the commands and checks the replies on top of
 * it. The expected order is Dial, Greet, Hello, optionally StartTLS and Authenticate, then Mail,
 * Rcpt, Data, WriteData, CloseData and Quit. Each command waits for its whole reply before the
 * next is sent. An unexpected reply code becomes a ReplyError, while a stop or a time-out wraps
 * ErrCanceled or ErrTimeout.
 */
#include "mailsender/internal/smtp_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "mailsender/errors.h"
#include "util/crypt/transport.h"
#include "util/dial.h"
#include "util/encoding.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/io.h"

namespace halyard::mailsender::internal {
namespace {

// A server that sends an endless line would otherwise grow the buffer
// without bound.
constexpr size_t kMaxLine = 64 * 1024;

// Takes the oldest entry of the thread's OpenSSL error queue and empties the rest, because
// leftovers would mislead the next SSL_get_error.
std::string sslReason() {
  char reason[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return reason;
}

void setTimeouts(int fd, std::chrono::milliseconds t) {
  // The kernel reads a zero timeval as "no time-out", so a budget that is already used up becomes
  // 1 ms instead.
  if (t.count() <= 0) t = std::chrono::milliseconds(1);
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 microseconds. The limit holds for each single receive or send,
  // not for a whole exchange.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out reports EAGAIN, not ETIMEDOUT.
bool isTimeout(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

// A line break inside an argument would end the command early, and the server would read the rest
// as a further command.
Status validateLine(const std::string& line) {
  if (line.find_first_of("\r\n") != std::string::npos) {
    return Unexpected(errors::New("smtp: A line must not contain CR or LF"));
  }
  return Ok();
}

}  // namespace

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string ReplyError::Message() const { return Sprintf("%03d %s", code_, text_); }

// The connection: a socket, and TLS over it once started.
class conn {
 public:
  conn(int fd, std::string addr, halyard::Context stop)
      : fd_(fd), addr_(std::move(addr)), stop_(std::move(stop)), cut_(std::make_shared<cutter>()) {
    // Set before the callback is registered, so a stop arriving right after finds the descriptor.
    cut_->fd = fd_;
    // Shutting the socket down wakes a read or write blocked on it; the
    // descriptor is closed only under the same lock, so a late stop never
    // reaches a number that was given out again.
    stopId_ = stop_.OnDone([c = cut_] {
      std::lock_guard lock(c->mu);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    });
  }
  ~conn() { Close(); }

  bool tls() const { return ssl_ != nullptr; }

  void setTimeout(std::chrono::milliseconds t) const { setTimeouts(fd_, t); }

  // Runs the TLS handshake on the open socket and checks the certificate against host. On failure
  // the session is freed and ssl_ stays null.
  Status handshake(const std::string& host) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return Unexpected(errors::New("tls: " + sslReason()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // The system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured);
    // the server's certificate is always verified.
    SSL_CTX_set_default_verify_paths(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx.get());
    BIO* bio = ssl != nullptr ? util::crypt::NewSocketBIO(fd_) : nullptr;
    if (bio == nullptr) {
      SSL_free(ssl);
      return Unexpected(errors::New("tls: " + sslReason()));
    }
    // The session now owns the BIO, used for both directions, so SSL_free releases it on the paths
    // below.
    SSL_set_bio(ssl, bio, bio);
    // An address is matched against the certificate's IP entries and is not sent as server name,
    // since that TLS extension carries DNS names. A host name is both sent and set as the name to
    // verify.
    bool named = IsIPLiteral(host)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                     : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named) {
      SSL_free(ssl);
      return Unexpected(errors::New("tls: cannot set the server name: " + sslReason()));
    }
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc != 1) {
      // errno, the verification result and the error code are all taken before SSL_free, which can
      // change or destroy them.
      int err = errno;
      long verify = SSL_get_verify_result(ssl);
      int code = SSL_get_error(ssl, rc);
      SSL_free(ssl);
      // Asked first, because a stop shuts the socket down and would otherwise look like a lost
      // connection.
      if (stop_.Done()) {
        ERR_clear_error();
        return Unexpected(Errorf("tls handshake with %s: %w", addr_, ErrCanceled));
      }
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Unexpected(Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify)));
      }
      if (code == SSL_ERROR_SYSCALL && isTimeout(err)) {
        ERR_clear_error();
        return Unexpected(errors::Wrap(Sprintf("tls handshake with %s: i/o timeout", addr_), ErrTimeout));
      }
      // A system error with an empty queue and errno 0 is a peer that closed in the middle of the
      // handshake, reported as EOF.
      if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Unexpected(Errorf("tls handshake with %s: %s", addr_, err != 0 ? util::ErrnoText(err) : "EOF"));
      }
      return Unexpected(Errorf("tls handshake with %s: %s", addr_, sslReason()));
    }
    // From here on, reads and writes go through TLS and tls() is true.
    ssl_ = ssl;
    return Ok();
  }

  // Returns one line without its ending and keeps what came after it. If "250-a" and "250 b"
  // arrive in one read, the second call is answered from buf_ without touching the socket.
  Result<std::string> readLine() {
    while (true) {
      if (size_t eol = buf_.find('\n'); eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Reached when the buffer holds no complete line, so many short lines read together do not
      // trip the limit.
      if (buf_.size() > kMaxLine) return Unexpected(errors::New("smtp: reply line too long"));
      char chunk[4096];
      HY_TRY_ASSIGN(size_t n, read(chunk, sizeof chunk));
      buf_.append(chunk, n);
    }
  }

  // Loops because send may take just a part of the text. A failure can therefore leave part of a
  // command already sent.
  Status write(std::string_view p) {
    while (!p.empty()) {
      errno = 0;
      size_t n = 0;
      if (ssl_ != nullptr) {
        if (SSL_write_ex(ssl_, p.data(), p.size(), &n) != 1) return Unexpected(ioError("write", errno));
      } else {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the
        // process.
        ssize_t w = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Unexpected(ioError("write", errno));
        n = static_cast<size_t>(w);
      }
      p.remove_prefix(n);
    }
    return Ok();
  }

  // May be called again, as the destructor does: ssl_ and fd_ are reset, so a second call finds
  // nothing to do.
  void Close() {
    if (ssl_ != nullptr) {
      // The close notice is best effort: the peer may be gone or stalled.
      setTimeouts(fd_, std::chrono::milliseconds(1000));
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ERR_clear_error();
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      stop_.RemoveOnDone(stopId_);
      // A stop callback running at this moment either shuts the socket down before the close or
      // finds -1 afterwards.
      std::lock_guard lock(cut_->mu);
      ::close(fd_);
      fd_ = -1;
      cut_->fd = -1;
    }
  }

 private:
  // Shared by the connection and the stop callback, so a callback that comes late still has a
  // valid lock to take.
  struct cutter {
    std::mutex mu;
    int fd = -1;
  };

  // Returns at least one byte, or an error; the server's end of stream is ErrEOF.
  Result<size_t> read(char* p, size_t len) {
    if (fd_ < 0) return Unexpected(io::ErrClosed);
    while (true) {
      errno = 0;
      if (ssl_ != nullptr) {
        size_t n = 0;
        if (SSL_read_ex(ssl_, p, len, &n) == 1) return n;
        int code = SSL_get_error(ssl_, 0);
        // The first case is a proper TLS close, the second a peer that dropped the socket without
        // one; both count as end of stream.
        if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && errno == 0)) {
          if (stop_.Done()) return Unexpected(ioError("read", 0));
          ERR_clear_error();
          return Unexpected(io::ErrEOF);
        }
        return Unexpected(ioError("read", errno));
      }
      ssize_t n = ::recv(fd_, p, len, 0);
      if (n > 0) return static_cast<size_t>(n);
      // The shutdown made by a stop also makes recv return 0, so the stop decides which error this
      // is.
      if (n == 0) return Unexpected(stop_.Done() ? ioError("read", 0) : io::ErrEOF);
      if (errno != EINTR) return Unexpected(ioError("read", errno));
    }
  }

  // Names the cause of a failed read or write: the stop first, then a time-out, then errno, and
  // with err 0 the reason OpenSSL queued. Each way out leaves the error queue empty.
  Error ioError(const char* op, int err) {
    if (stop_.Done()) {
      ERR_clear_error();
      return Errorf("%s tcp %s: %w", op, addr_, ErrCanceled);
    }
    if (isTimeout(err)) {
      ERR_clear_error();
      return errors::Wrap(Sprintf("%s tcp %s: i/o timeout", op, addr_), ErrTimeout);
    }
    if (err != 0) {
      ERR_clear_error();
      return errors::New(Sprintf("%s tcp %s: %s", op, addr_, util::ErrnoText(err)));
    }
    return errors::New(Sprintf("%s tcp %s: %s", op, addr_, sslReason()));
  }

  int fd_;
  std::string addr_;
  halyard::Context stop_;
  std::shared_ptr<cutter> cut_;
  uint64_t stopId_ = 0;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

Client::Client(std::unique_ptr<conn> c, std::string host, Options options)
    : conn_(std::move(c)), host_(std::move(host)), options_(options) {}

Client::~Client() { Close(); }

// Connects and, when tls is set, completes the handshake; the server's greeting is left for Greet.
// With a dial time of 30 s of which connecting took 12 s, the handshake's socket calls get a limit
// of 18 s.
Result<std::unique_ptr<Client>> Client::Dial(const std::string& host, uint16_t port, bool tls,
                                             const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  HY_TRY_ASSIGN(int fd, util::DialTCP(host, std::to_string(port), start + options.dialTimeout, options.stop));
  // The connection owns fd from here, so a failed handshake closes it on return.
  auto c = std::make_unique<conn>(fd, Sprintf("%s:%d", host, port), options.stop);
  if (tls) {
    // The handshake counts against the dial's time.
    auto left = options.dialTimeout -
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    c->setTimeout(left);
    HY_TRY(c->handshake(host));
  }
  c->setTimeout(options.ioTimeout);
  return std::unique_ptr<Client>(new Client(std::move(c), host, options));
}

bool Client::IsTLS() const { return conn_ != nullptr && conn_->tls(); }

void Client::Close() {
  if (conn_) conn_->Close();
}

// Collects one reply, which may span several lines, and checks its code against expect.
Result<Client::Reply> Client::readReply(int expect) {
  if (!conn_) return Unexpected(io::ErrClosed);
  Reply reply;
  bool more = true;
  bool first = true;
  while (more) {
    HY_TRY_ASSIGN(std::string line, conn_->readLine());
    // A bare "250" is accepted as a last line without text; a longer line needs a blank or a
    // hyphen after the code.
    if (line.size() < 3 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Unexpected(Errorf("short response: %s", line));
    }
    int code = 0;
    for (int i = 0; i < 3; i++) {
      if (line[i] < '0' || line[i] > '9') return Unexpected(Errorf("invalid response code: %s", line));
      code = code * 10 + (line[i] - '0');
    }
    // Each line of a reply has to repeat the first code: "250-a" followed by "251 b" is refused.
    if (code < 100 || (!first && code != reply.code)) return Unexpected(Errorf("invalid response code: %s", line));
    // "250-SIZE" announces another line, "250 SIZE" is the last.
    more = line.size() > 3 && line[3] == '-';
    std::string text = line.size() > 4 ? line.substr(4) : "";
    if (first) {
      reply.code = code;
      reply.text = std::move(text);
    } else {
      reply.text += "\n" + text;
    }
    first = false;
  }
  // expect is matched by its number of digits: 0 takes any code, 2 any from 200 to 299, 25 any
  // from 250 to 259, and 250 just itself.
  bool ok = expect == 0 || (expect < 10 && reply.code / 100 == expect) ||
            (expect >= 10 && expect < 100 && reply.code / 10 == expect) || reply.code == expect;
  if (!ok) return Unexpected(errors::Make<ReplyError>(reply.code, reply.text));
  return reply;
}

// Adds the line ending itself, so line must contain none; callers validate text that comes from
// outside.
Result<Client::Reply> Client::cmd(int expect, const std::string& line) {
  if (!conn_) return Unexpected(io::ErrClosed);
  HY_TRY(conn_->write(line + "\r\n"));
  return readReply(expect);
}

Status Client::Greet() {
  // The server speaks first. Left unread, its greeting would be taken for the reply to the first
  // command.
  HY_TRY(readReply(220));
  return Ok();
}

Status Client::ehlo(const std::string& localName) {
  HY_TRY_ASSIGN(Reply reply, cmd(250, "EHLO " + localName));
  // Forgets the earlier announcement, since the one after STARTTLS may differ.
  ext_.clear();
  auth_.clear();
  ehloReply_ = reply.text;
  // The first line greets and names no extension. From "hi", "SIZE 1000" and "AUTH PLAIN LOGIN",
  // ext_ gets SIZE and AUTH with their parameters, and auth_ gets PLAIN and LOGIN.
  size_t pos = reply.text.find('\n');
  while (pos != std::string::npos) {
    size_t next = reply.text.find('\n', pos + 1);
    std::string line = reply.text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string params = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "AUTH") {
      size_t s = 0;
      while (s <= params.size()) {
        // The last word has no blank after it, so npos is cut down to the length; the next test
        // drops the empty words between double blanks.
        size_t e = std::min(params.find(' ', s), params.size());
        if (e > s) auth_.push_back(params.substr(s, e - s));
        s = e + 1;
      }
    }
    ext_[key] = params;
    pos = next;
  }
  return Ok();
}

Status Client::Hello(const std::string& localName) {
  HY_TRY(validateLine(localName));
  // Kept because StartTLS has to introduce itself again.
  localName_ = localName;
  didHello_ = true;
  if (auto st = ehlo(localName); !st) {
    // Servers without extensions refuse EHLO; HELO is the older greeting.
    if (!errors::As<ReplyError>(st.error())) return st;
    // Reached when the server answered EHLO with a refusal; after a network error there is no
    // connection worth retrying on. HELO announces no extensions, so the later checks for them
    // find none.
    HY_TRY(cmd(250, "HELO " + localName));
  }
  return Ok();
}

bool Client::Extension(const std::string& name, std::string* params) const {
  auto it = ext_.find(name);
  if (it == ext_.end()) return false;
  if (params != nullptr) *params = it->second;
  return true;
}

Status Client::StartTLS() {
  HY_TRY(cmd(220, "STARTTLS"));
  HY_TRY(conn_->handshake(host_));
  // What was announced before TLS no longer holds; servers often offer AUTH just on the encrypted
  // connection.
  return ehlo(localName_);
}

// Runs the exchange between the mechanism and the server. Each failure other than a lost command
// also ends the session with QUIT, so the client is not usable for mail afterwards.
Status Client::Authenticate(Auth& auth) {
  auto start = auth.Begin(ServerInfo{host_, IsTLS(), auth_});
  if (!start) {
    (void)Quit();
    return Unexpected(start.error());
  }
  std::string line = "AUTH " + start->mechanism;
  // Without a first response the bare command is sent, and the server opens with a challenge.
  if (!start->initialResponse.empty()) line += " " + util::Base64Encode(start->initialResponse);
  // Any code is accepted here because the loop itself sorts 334, 235 and refusals.
  auto reply = cmd(0, line);
  while (true) {
    if (!reply) return Unexpected(reply.error());
    std::optional<Error> failure;
    std::optional<std::string> answer;
    std::string challenge;
    if (reply->code == 334) {
      auto decoded = util::Base64Decode(reply->text);
      if (decoded) {
        challenge = *decoded;
      } else {
        failure = Errorf("smtp: malformed AUTH challenge: %s", reply->text);
      }
    } else if (reply->code == 235) {
      challenge = reply->text;
    } else {
      failure = errors::Make<ReplyError>(reply->code, reply->text);
    }
    if (!failure) {
      // Also called after the final 235, with more false, so the mechanism can still object.
      auto next = auth.Next(challenge, reply->code == 334);
      if (next) {
        answer = *next;
      } else {
        failure = next.error();
      }
    }
    if (failure) {
      // Abort the exchange, then leave.
      (void)cmd(501, "*");
      (void)Quit();
      return Unexpected(*failure);
    }
    // The mechanisms give no answer just when more is false, which means the server has already
    // accepted.
    if (!answer) return Ok();
    reply = cmd(0, util::Base64Encode(*answer));
  }
}

Status Client::Mail(const std::string& from) {
  HY_TRY(validateLine(from));
  std::string line = "MAIL FROM:<" + from + ">";
  // Each parameter is sent just when announced, because a server that does not know it may refuse
  // the command.
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  if (Extension("SMTPUTF8")) line += " SMTPUTF8";
  HY_TRY(cmd(250, line));
  return Ok();
}

Status Client::Rcpt(const std::string& to) {
  HY_TRY(validateLine(to));
  // 25 also accepts 251, by which a server says it will forward the mail.
  HY_TRY(cmd(25, "RCPT TO:<" + to + ">"));
  return Ok();
}

Status Client::Data() {
  HY_TRY(cmd(354, "DATA"));
  // The text starts at the beginning of a line, so a dot as its very first character is doubled
  // too.
  dataOpenLineStart_ = true;
  return Ok();
}

// Writes the text with CR LF line ends and doubles a dot that starts a line, as a lone dot would
// end the message. ".a", LF, "b" goes out as "..a", CR LF, "b". The line-start state carries over
// to the next call and to CloseData.
Status Client::WriteData(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 8);
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (dataOpenLineStart_ && c == '.') out += '.';
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF writes CR LF
    if (c == '\n') {
      out += "\r\n";
      dataOpenLineStart_ = true;
      continue;
    }
    out += c;
    dataOpenLineStart_ = false;
  }
  if (!conn_) return Unexpected(io::ErrClosed);
  return conn_->write(out);
}

Status Client::CloseData() {
  if (!conn_) return Unexpected(io::ErrClosed);
  // The final dot needs a line of its own: text that ended with a line break gets just the dot,
  // any other text has its line ended first.
  HY_TRY(conn_->write(dataOpenLineStart_ ? ".\r\n" : "\r\n.\r\n"));
  // This reply is the server's acceptance of the message; a refusal of the content shows up here.
  HY_TRY(readReply(250));
  return Ok();
}

Status Client::Quit() {
  auto reply = cmd(221, "QUIT");
  // Closes whatever the server answered, or when it did not answer.
  Close();
  if (!reply) return Unexpected(reply.error());
  return Ok();
}

}  // namespace halyard::mailsender::internal
