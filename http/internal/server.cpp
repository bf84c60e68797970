/*
 * Turns a listening socket into a running HTTP server and supplies small helpers that the
 * connection code shares. Serve builds the TLS context if one is asked for, takes the descriptor
 * from the listener, wraps it in an acceptor on the runtime's first I/O context and starts the
 * accept loop. For each accepted socket the loop calls a lambda that picks one of four stream
 * types, TCP or Unix and TLS or plain, and passes it to startConnection. Setup failures come back
 * in the Result, while an exception that ends the accept loop goes to logException.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <ctime>

#include <boost/beast/http/error.hpp>

#include "http/internal/server_impl.h"
#include "util/dial.h"
#include "util/fmt.h"

namespace halyard::http {

std::shared_ptr<Runtime> NewRuntime(int ioThreads, int maxBlocking) {
  return std::make_shared<Runtime>(ioThreads, maxBlocking);
}

namespace internal {

namespace {
const Error ErrUnexpectedEOF = errors::New("unexpected EOF");
}  // namespace

// Keeps a clean end of input apart from a message cut off halfway: the first becomes io::ErrEOF,
// the second ErrUnexpectedEOF. Codes without a case here keep only their message text.
Error ioError(const error_code& ec) {
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) return io::ErrEOF;
  if (ec == bhttp::error::partial_message) return ErrUnexpectedEOF;
  if (ec == beast::error::timeout) return errors::New("i/o timeout");
  return errors::New(ec.message());
}

std::string_view httpDate() {
  // Formatted once a second per thread: the C library's time conversion
  // takes a lock that every I/O thread would otherwise share per answer.
  thread_local std::time_t at = -1;
  // The formatted date takes 29 characters in the C locale; strftime returns 0 if the text does
  // not fit, which would make the view empty.
  thread_local char text[64];
  thread_local size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != at) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    at = now;
  }
  return std::string_view(text, size);
}

// A coroutine's completion handler gets a null pointer when it ended normally, so that case logs
// nothing. Rethrowing is how the stored exception's type and text are reached.
void logException(std::exception_ptr e, const std::string& what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    zqlog::Errorf("http: %s ended: %s", what, ex.what());
  } catch (...) {
    zqlog::Errorf("http: %s ended by an unknown exception", what);
  }
}

// False for statuses whose answers never carry a body: 101, 204 and 304 give false, 200 and 404
// true.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace internal

namespace {

using internal::ServerImpl;
using internal::startConnection;

// Other text, empty included, gives 0, which tlsContext takes as no bound.
int tlsVersion(std::string_view text) {
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  return 0;
}

Result<std::shared_ptr<asio::ssl::context>> tlsContext(const TLSFiles& files) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3,
                   ec);
  ctx->use_certificate_chain_file(files.certFile, ec);
  if (ec) return Unexpected(Errorf("open %s: %s", files.certFile, ec.message()));
  // Loaded after the certificate, because OpenSSL then checks the key against it and a mismatched
  // pair fails here.
  ctx->use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
  if (ec) return Unexpected(Errorf("open %s: %s", files.keyFile, ec.message()));
  SSL_CTX* native = ctx->native_handle();
  // Version bounds left at 0 keep the library's own.
  if (int v = tlsVersion(files.minVersion); v != 0) SSL_CTX_set_min_proto_version(native, v);
  if (int v = tlsVersion(files.maxVersion); v != 0) SSL_CTX_set_max_proto_version(native, v);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return ctx;
}

}  // namespace

Result<std::shared_ptr<Server>> Serve(std::shared_ptr<Runtime> runtime, std::unique_ptr<Listener> listener,
                                      Handler handler, const TLSFiles* tls, Limits limits) {
  std::shared_ptr<asio::ssl::context> tlsCtx;
  if (tls != nullptr) {
    HY_TRY_ASSIGN(tlsCtx, tlsContext(*tls));
  }
  auto srv = std::make_shared<ServerImpl>(runtime, std::move(handler), limits, listener->Address(),
                                          listener->SocketPath());
  // Set before StartAccepting, since connections may start on an I/O thread before Serve returns.
  srv->tls_ = tlsCtx;
  const bool unix = listener->IsUnix();
  // From here the descriptor is this function's to close until an acceptor's assign succeeds; a
  // TLS failure above returns with the listener still holding it.
  const int fd = listener->Release();
  error_code ec;
  if (unix) {
    using Proto = asio::local::stream_protocol;
    auto acceptor = std::make_shared<Proto::acceptor>(runtime->ioc().get_executor());
    acceptor->assign(Proto(), fd, ec);
    if (ec) {
      ::close(fd);
      return Unexpected(Errorf("serve %s: %s", srv->Address(), ec.message()));
    }
    srv->StartAccepting(acceptor, Proto(),
                        [tlsCtx](std::shared_ptr<ServerImpl> s, Proto::socket sock, const Proto::endpoint&,
                                 internal::AddressSlot) {
      using internal::UnixStream;
      if (tlsCtx) {
        startConnection(s, internal::TLSUnixStream(UnixStream(std::move(sock)), *tlsCtx), "@", true, {});
      } else {
        startConnection(s, UnixStream(std::move(sock)), "@", false, {});
      }
    });
  } else {
    sockaddr_storage sa{};
    // The family decides the acceptor's protocol; sa starts zeroed, so a failed call leaves it
    // unset and selects v4.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    auto proto = sa.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(runtime->ioc().get_executor());
    acceptor->assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return Unexpected(Errorf("serve %s: %s", srv->Address(), ec.message()));
    }
    // Accepted sockets inherit it: one call here instead of one per
    // connection.
    acceptor->set_option(asio::ip::tcp::no_delay(true), ec);
    srv->StartAccepting(acceptor, proto, [tlsCtx](std::shared_ptr<ServerImpl> s, asio::ip::tcp::socket sock,
                                                  const asio::ip::tcp::endpoint& peer, internal::AddressSlot slot) {
      // The accept loop leaves the endpoint at port 0 when the peer's address did not fit; the
      // remote is then empty.
      std::string remote = peer.size() == 0 || peer.port() == 0
                               ? std::string()
                               : util::JoinHostPort(peer.address().to_string(), std::to_string(peer.port()));
      if (tlsCtx) {
        startConnection(s, internal::TLSTCPStream(internal::TCPStream(std::move(sock)), *tlsCtx), std::move(remote),
                        true, std::move(slot));
      } else {
        startConnection(s, internal::TCPStream(std::move(sock)), std::move(remote), false, std::move(slot));
      }
    });
  }
  // The accept loop holds its own reference, so dropping this pointer does not stop the server;
  // Shutdown does.
  return std::static_pointer_cast<Server>(srv);
}

}  // namespace halyard::http

