// A small HTTP/1.1 server for the helper's endpoints (and the TLS listener
// the port proxy shares): one thread per connection, keep-alive, and a
// graceful stop that closes idle connections at once and waits a bounded
// time for open requests.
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

#include "session/logger.h"
#include "util/errors.h"
#include "util/value.h"

typedef struct ssl_ctx_st SSL_CTX;
struct sockaddr_storage;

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

// "host:port" of a socket address, IPv6 hosts in brackets.
std::string AddressText(const ::sockaddr_storage& address);

// Whether the first bytes of a connection start an HTTP request (a method
// in capitals and a blank) rather than a TLS record: plain HTTP sent to a
// TLS port gets a plain answer.
bool LooksLikeHTTP(std::string_view first);

// That plain answer, with nothing after it but the end of the connection.
extern const char kPlainHTTPToTLSAnswer[];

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
  // A socket handed down already bound to that port (the sandbox helper's,
  // for a job in a network of its own) is taken instead of a new one.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> New(std::shared_ptr<TlsConfig> tls, const std::string& address);

 private:
  int fd_ = -1;
  std::shared_ptr<TlsConfig> tls_;
  std::string addr_;
};

// The sockets handed down to this process bound but not yet listening that
// no Listener took: they are its child's to serve.
std::vector<int> HandedDownListeners();

// The pause of an accept loop whose accept failed for want of descriptors
// or memory: retrying at once would spin at full CPU while the connections
// already open go on. The first failure of a run of them is logged, and the
// first accept after it.
class AcceptPause {
 public:
  // Whether an accept that failed with err may succeed later.
  static bool Transient(int err);
  // Logs when an episode begins, then waits up to 100 ms or until wakeFd
  // is readable (a shutdown).
  void Failed(int err, int wakeFd, SessionLogger* logger);
  // Ends an episode.
  void Accepted(SessionLogger* logger);

 private:
  bool failing_ = false;
};

// "http: Server closed": what Serve returns after Shutdown.
extern const Error ErrServerClosed;

// A server the session's server task runs and stops.
class Serving {
 public:
  virtual ~Serving() = default;
  virtual const Listener& listener() const = 0;
  // Serves until Shutdown; then ErrServerClosed.
  [[nodiscard]] virtual Status Serve() = 0;
  // Stops accepting and waits up to grace for open requests; "context
  // deadline exceeded" when they outlast it.
  [[nodiscard]] virtual Status Shutdown(Duration grace) = 0;
};

// Make it with std::make_shared: connection threads keep it alive.
class HttpServer final : public Serving, public std::enable_shared_from_this<HttpServer> {
 public:
  // logger, when given, hears of accepts that fail for want of descriptors.
  HttpServer(std::unique_ptr<Listener> listener, Handler handler, SessionLogger* logger = nullptr);
  ~HttpServer() override;
  const Listener& listener() const override { return *listener_; }
  // Serves until Shutdown; then ErrServerClosed.
  [[nodiscard]] Status Serve() override;
  // Stops accepting, closes idle connections and waits up to grace for open
  // requests; "context deadline exceeded" when they outlast it.
  [[nodiscard]] Status Shutdown(Duration grace) override;

 private:
  struct conn;
  void serveConn(std::shared_ptr<conn> c);

  std::unique_ptr<Listener> listener_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  int wakeFd_ = -1;
  SessionLogger* logger_;
  AcceptPause pause_;
  std::set<std::shared_ptr<conn>> conns_;
};

}  // namespace halyard::session
