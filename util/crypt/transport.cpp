#include "util/crypt/transport.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "util/crypt/internal/openssl.h"
#include "util/dial.h"
#include "util/fmt.h"
#include "util/net_error.h"

namespace halyard::util::crypt {
namespace {

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own socket BIO uses
// write(2), and a peer that resets the connection would raise SIGPIPE and
// end the server.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(fdOf(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(fdOf(b), data, static_cast<std::size_t>(len), 0);
    if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "session socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

std::string errnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

void setTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A failure with the system error kept as a typed cause, so that callers
// can tell refused, reset and timed-out connections apart; the text stays
// the transport's own.
Error sysError(std::string text, std::string op, std::string addr, int err, bool timeout) {
  return errors::Wrap(std::move(text),
                      errors::Make<netOpError>(std::move(op), std::move(addr), "", err, timeout));
}

bool isTimeout(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

// The connection ended without a TLS close notice: OpenSSL 3 reports
// "unexpected eof while reading", older versions a system error with no
// errno.
bool droppedByPeer(SSL* ssl, int rc, int err) {
  int code = SSL_get_error(ssl, rc);
  if (code == SSL_ERROR_SYSCALL && err == 0 && ERR_peek_error() == 0) return true;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (code == SSL_ERROR_SSL) {
    unsigned long e = ERR_peek_error();
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  }
#endif
  return false;
}

}  // namespace

BIO* NewSocketBIO(int fd) {
  BIO* bio = socketMethod() ? BIO_new(socketMethod()) : nullptr;
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

TLSClientConfig::TLSClientConfig(SSL_CTX* ctx, std::shared_ptr<const Certificate> root,
                                 std::string serverName)
    : ctx_(ctx), root_(std::move(root)), serverName_(std::move(serverName)) {}

TLSClientConfig::~TLSClientConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TLSClientConfig>> NewTLSClientConfig(
    std::shared_ptr<const Certificate> root, std::string serverName) {
  std::unique_ptr<SSL_CTX, internal::Free<SSL_CTX_free>> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Unexpected(internal::OpenSSLError("cannot make TLS context"));
  // A fresh store instead of the system's: the session root is the only
  // authority a content session may present.
  X509_STORE* pool = X509_STORE_new();
  if (pool == nullptr || X509_STORE_add_cert(pool, root->Native()) != 1) {
    X509_STORE_free(pool);
    ERR_clear_error();
    return Unexpected(errors::New("failed to build cert pool"));
  }
  SSL_CTX_set_cert_store(ctx.get(), pool);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  // The name is pinned on the context so that any connection made from it,
  // whatever host it dials, verifies the session name.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      X509_VERIFY_PARAM_set1_host(param, serverName.data(), serverName.size()) != 1) {
    return Unexpected(internal::OpenSSLError("cannot configure TLS context"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return std::make_shared<const TLSClientConfig>(ctx.release(), std::move(root),
                                                 std::move(serverName));
}

TLSConnection::TLSConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

TLSConnection::~TLSConnection() { (void)Close(); }

io::IOResult TLSConnection::Read(std::span<char> buf) {
  if (ssl_ == nullptr) return {0, io::ErrClosed};
  if (buf.empty()) return {};
  std::size_t n = 0;
  errno = 0;
  if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return {n, std::nullopt};
  int err = errno;
  int code = SSL_get_error(ssl_, 0);
  if (code == SSL_ERROR_ZERO_RETURN || droppedByPeer(ssl_, 0, err)) {
    ERR_clear_error();
    return {0, io::ErrEOF};
  }
  Error e = internal::OpenSSLError("tls read");
  if (code == SSL_ERROR_SYSCALL && err != 0) e = sysError(e.Message(), "read", "", err, isTimeout(err));
  return {0, e};
}

io::IOResult TLSConnection::Write(std::string_view p) {
  if (ssl_ == nullptr) return {0, io::ErrClosed};
  std::size_t done = 0;
  while (done < p.size()) {
    std::size_t n = 0;
    errno = 0;
    if (SSL_write_ex(ssl_, p.data() + done, p.size() - done, &n) != 1) {
      int err = errno;
      Error e = internal::OpenSSLError("tls write");
      if (SSL_get_error(ssl_, 0) == SSL_ERROR_SYSCALL && err != 0) {
        e = sysError(e.Message(), "write", "", err, isTimeout(err));
      }
      return {done, e};
    }
    done += n;
  }
  return {done, std::nullopt};
}

Status TLSConnection::Close() {
  if (ssl_ == nullptr) return Ok();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  SSL_free(ssl_);
  ssl_ = nullptr;
  if (::close(fd_) != 0) return Unexpected(errors::New(Sprintf("close: %s", errnoText(errno))));
  return Ok();
}

void TLSConnection::SetIOTimeout(std::chrono::milliseconds timeout) {
  if (ssl_ != nullptr) setTimeouts(fd_, timeout);
}

std::string TLSConnection::ProtocolVersion() const {
  return ssl_ == nullptr ? std::string() : SSL_get_version(ssl_);
}

std::shared_ptr<const Certificate> TLSConnection::PeerCertificate() const {
  X509* peer = ssl_ == nullptr ? nullptr : SSL_get1_peer_certificate(ssl_);
  return peer == nullptr ? nullptr : std::make_shared<const Certificate>(peer);
}

SessionTransport::SessionTransport(std::shared_ptr<const TLSClientConfig> config,
                                   TransportSettings settings)
    : config_(std::move(config)), settings_(settings) {}

Result<std::unique_ptr<TLSConnection>> SessionTransport::Connect(std::string_view host,
                                                                 std::uint16_t port) const {
  const std::string hostText(host);
  HY_TRY_ASSIGN(int fd, DialTCP(hostText, std::to_string(port),
                                std::chrono::steady_clock::now() + settings_.dialTimeout));
  // The handshake gets its own time-out on every read and write; afterwards
  // the connection waits as long as its user does.
  setTimeouts(fd, settings_.tlsHandshakeTimeout);

  SSL* ssl = SSL_new(config_->Native());
  BIO* bio = NewSocketBIO(fd);
  if (ssl == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(ssl);
    ::close(fd);
    return Unexpected(internal::OpenSSLError("cannot make TLS connection"));
  }
  SSL_set_bio(ssl, bio, bio);
  auto conn = std::make_unique<TLSConnection>(fd, ssl);
  if (SSL_set_tlsext_host_name(ssl, config_->ServerName().c_str()) != 1) {
    return Unexpected(internal::OpenSSLError("cannot set TLS server name"));
  }
  errno = 0;
  if (int rc = SSL_connect(ssl); rc != 1) {
    int err = errno;
    bool sys = SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL && err != 0;
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Unexpected(Errorf("tls handshake with %s:%d: certificate verify failed: %s", hostText,
                               port, X509_verify_cert_error_string(verify)));
    }
    // A peer that closes before the handshake ends (a helper still
    // starting) reads as the end of input, which callers may retry.
    if (droppedByPeer(ssl, rc, err)) {
      ERR_clear_error();
      return Unexpected(Errorf("tls handshake with %s:%d: %w", hostText, port, io::ErrEOF));
    }
    std::string text =
        Sprintf("tls handshake with %s:%d: %s", hostText, port, internal::OpenSSLReason());
    // A reset or a silent peer during the handshake is an I/O failure, not a
    // TLS one.
    if (sys) return Unexpected(sysError(std::move(text), "read", Sprintf("%s:%d", hostText, port),
                                        err, isTimeout(err)));
    return Unexpected(errors::New(std::move(text)));
  }
  setTimeouts(fd, std::chrono::milliseconds(0));
  return conn;
}

}  // namespace halyard::util::crypt
