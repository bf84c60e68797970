// A small HTTP/1.1 server for the helper's endpoints (and its TLS
// listener): one thread per connection, keep-alive, and a graceful stop that
// closes idle connections at once and waits a bounded time for open requests.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "util/errors.h"
#include "util/value.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace halyard::session {

struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// One accepted connection (after the TLS handshake, when there is one), as
// the port proxy relays it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read, 0 at the end, below 0 on failure.
  virtual ssize_t Read(char* buf, size_t n) = 0;
  virtual bool Write(std::string_view data) = 0;
  // Ends the sending side (a TLS close notify first).
  virtual void CloseWrite() = 0;
  // The peer's address, "host:port".
  virtual std::string Peer() const = 0;
};

// Owns a connection from accept to close.
using StreamHandler = std::function<void(Stream&)>;

// A server certificate (chain) and key, TLS 1.3 only, no client certificates.
class TlsConfig {
 public:
  ~TlsConfig();
  SSL_CTX* ctx() const { return ctx_; }
  // "TLS certificate and key must be provided" when either is empty;
  // "failed to load TLS certificate and key: %w" when they do not load.
  [[nodiscard]] static Result<std::shared_ptr<TlsConfig>> New(const std::string& tlsKey, const std::string& tlsCert);

 private:
  SSL_CTX* ctx_ = nullptr;
};

class Listener {
 public:
  ~Listener();
  int fd() const { return fd_; }
  const std::shared_ptr<TlsConfig>& tls() const { return tls_; }
  // The bound address, "host:port".
  const std::string& Addr() const { return addr_; }
  // Listens on "host:port" (host an IP literal, "localhost" or empty for
  // every address; names are never looked up), with TLS when tls is set.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> New(std::shared_ptr<TlsConfig> tls, const std::string& address);

 private:
  int fd_ = -1;
  std::shared_ptr<TlsConfig> tls_;
  std::string addr_;
};

// "http: Server closed": what Serve returns after Shutdown.
extern const Error ErrServerClosed;

// Make it with std::make_shared: connection threads keep it alive.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(std::unique_ptr<Listener> listener, Handler handler);
  // Each connection goes to streams whole; such connections count as busy
  // for Shutdown until the handler returns.
  HttpServer(std::unique_ptr<Listener> listener, StreamHandler streams);
  ~HttpServer();
  const Listener& listener() const { return *listener_; }
  // Serves until Shutdown; then ErrServerClosed.
  [[nodiscard]] Status Serve();
  // Stops accepting, closes idle connections and waits up to grace for open
  // requests; "context deadline exceeded" when they outlast it.
  [[nodiscard]] Status Shutdown(Duration grace);

 private:
  struct conn;
  void serveConn(std::shared_ptr<conn> c);

  std::unique_ptr<Listener> listener_;
  Handler handler_;
  StreamHandler streams_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  int wakeFd_ = -1;
  std::set<std::shared_ptr<conn>> conns_;
};

}  // namespace halyard::session
