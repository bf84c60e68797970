// The client side of session TLS: a TLS configuration that trusts one root,
// requires TLS 1.3 and pins the server name, and a small blocking transport
// that opens verified connections with it. The future HTTP client takes the
// SSL_CTX from TLSClientConfig::Native().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "util/crypt/certificate.h"
#include "util/errors.h"
#include "util/io.h"

namespace halyard::util::crypt {

// A BIO over the socket fd that sends with MSG_NOSIGNAL, so that a peer that
// resets the connection cannot raise SIGPIPE; the caller keeps the socket.
BIO* NewSocketBIO(int fd);

// An immutable client TLS configuration, shared by every caller.
class TLSClientConfig {
 public:
  TLSClientConfig(SSL_CTX* ctx, std::shared_ptr<const Certificate> root, std::string serverName);
  ~TLSClientConfig();
  TLSClientConfig(const TLSClientConfig&) = delete;
  TLSClientConfig& operator=(const TLSClientConfig&) = delete;

  // Verification (root, name, TLS 1.3 minimum) is set on the context, so a
  // connection made from it checks all of them; callers must not change it.
  // The name is also what a connection should send as its server name.
  SSL_CTX* Native() const { return ctx_; }
  const Certificate& Root() const { return *root_; }
  const std::string& ServerName() const { return serverName_; }

 private:
  SSL_CTX* ctx_;
  std::shared_ptr<const Certificate> root_;
  std::string serverName_;
};

// Builds the configuration: only root is trusted, TLS 1.3 at least, the
// peer's certificate must name serverName (DNS names only, not the common
// name), no client certificate. Fails with "failed to build cert pool" when
// the root is not accepted.
[[nodiscard]] Result<std::shared_ptr<const TLSClientConfig>> NewTLSClientConfig(
    std::shared_ptr<const Certificate> root, std::string serverName);

// One verified TLS connection over TCP. Not for concurrent use.
class TLSConnection : public io::Reader, public io::Writer, public io::Closer {
 public:
  TLSConnection(int fd, SSL* ssl);
  ~TLSConnection() override;
  TLSConnection(const TLSConnection&) = delete;
  TLSConnection& operator=(const TLSConnection&) = delete;

  // io::ErrEOF once the peer has closed the TLS stream properly.
  io::IOResult Read(std::span<char> buf) override;
  io::IOResult Write(std::string_view p) override;
  // Sends the TLS close notice and closes the socket; later calls do nothing.
  Status Close() override;
  // Limits every later blocking read and write (0: wait as long as needed);
  // a read or write that runs out fails as a time-out.
  void SetIOTimeout(std::chrono::milliseconds timeout);

  // The negotiated protocol, "TLSv1.3".
  std::string ProtocolVersion() const;
  // The verified certificate the server presented.
  std::shared_ptr<const Certificate> PeerCertificate() const;

 private:
  int fd_;
  SSL* ssl_;
};

// Time-outs of the transport, as an HTTP client's defaults.
struct TransportSettings {
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
};

// Opens TLS connections with one client configuration. Stateless apart from
// the shared configuration, so it may be used from many threads.
class SessionTransport {
 public:
  SessionTransport(std::shared_ptr<const TLSClientConfig> config, TransportSettings settings = {});

  // Connects to host:port, sends the pinned server name and completes the
  // handshake. Fails when no address answers in time, when the server offers
  // less than TLS 1.3, or when its certificate is not signed by the root for
  // the pinned name.
  [[nodiscard]] Result<std::unique_ptr<TLSConnection>> Connect(std::string_view host,
                                                               std::uint16_t port) const;

  const TLSClientConfig& TLSConfig() const { return *config_; }

 private:
  std::shared_ptr<const TLSClientConfig> config_;
  TransportSettings settings_;
};

}  // namespace halyard::util::crypt
