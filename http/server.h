// HTTP/1.1 servers on TCP and Unix sockets, plain or TLS: one coroutine per
// connection on a shared I/O context, handlers on a blocking pool (or first
// on the I/O thread, for handlers that never block there), time
// limits on heads, idle connections, body reads and writes, and a graceful
// drain. Callers see only the project's request and response types.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/request.h"
#include "http/response_writer.h"
#include "util/errors.h"

namespace halyard::http {

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// The I/O threads (one per usable CPU by default) and the blocking pool
// (one thread per CPU, growing while all are busy up to maxBlocking; idle
// ones leave after a minute; a bound below the CPUs is the pool's size).
// Handlers reading streamed request bodies hold at most maxBlocking/4 of
// its threads; further ones wait without a thread. Servers share one; it
// stops and joins its threads when the last owner lets go.
class Runtime;
[[nodiscard]] std::shared_ptr<Runtime> NewRuntime(int ioThreads = 0, int maxBlocking = 1024);

struct Limits {
  std::chrono::milliseconds head{60000};      // the whole head, once it has begun
  std::chrono::milliseconds idle{120000};     // keep-alive wait for the next request
  std::chrono::milliseconds progress{120000};  // a body read or a write without progress
  size_t maxHeadBytes = 1 << 20;
  // Body bytes left unread by a handler that are discarded to keep the
  // connection. With more left (or more sent, for a chunked body) the
  // answer goes out with "Connection: close" and the connection ends.
  size_t maxDiscard = 256 << 10;
  // Bodies up to this size (a chunked one that ends within it included)
  // are read whole on the I/O thread before the handler takes a pool
  // thread; larger ones are streamed to the handler as it reads.
  size_t maxBufferedBody = 1 << 20;
  // A body read ahead must arrive whole within this of its head (408 after).
  std::chrono::milliseconds bodyDeadline{60000};
  // Every body, read ahead or streamed, keeps up this rate: a read waits
  // at most the time credit left, which starts at bodyGrace, runs down
  // while the read waits and grows by a second per minBodyRate bytes
  // received, up to bodyGrace again. A trickle falls behind and is cut.
  size_t minBodyRate = 1024;  // bytes per second
  std::chrono::milliseconds bodyGrace{30000};
  // The handler runs first on the connection's I/O thread inside a
  // util::NonBlockingScope (a request with a streamed body excepted). When
  // it requeues there (ResponseWriter::Requeue, woken at once: its hop) or
  // flushes, what it wrote is dropped and it runs again on the blocking
  // pool, once. Only for handlers that check the scope before every step
  // that may block.
  bool startOnIOThread = false;
  // The most connections one client source (an IPv4 address, an IPv6 /56)
  // may hold open on a TCP listener; more are closed as they are accepted,
  // with one warning per run of refusals. A front proxy
  // (util::IsFrontProxy) has no cap. 0: no cap.
  size_t maxConnectionsPerAddress = 0;
  // With the cap above, the connections of all sources at which the
  // listener's reserve begins (0: none): from then on a source holding at
  // least the average share is refused, another is let in and a batch of
  // connections is closed (see headGrace); past a quarter more every new
  // connection is refused unless it is below the share and a batch closes
  // for it. Keeps a new client served, and accept supplied with
  // descriptors, whatever a few sources hold.
  size_t maxConnections = 0;
  // In the reserve, heads unfinished for this long (silent connections
  // since their accept included), and bodies behind minBodyRate with this
  // as their first credit, are closed first, those longest past their time
  // first, and kept connections only when no head is unfinished and no
  // body read waits: a client sends its head and its body at once. Past the
  // reserve's end any unfinished head or waiting body may go. A request or
  // answer under way otherwise is never cut.
  std::chrono::milliseconds headGrace{1000};
};

// TLS of a listener: the certificate chain and key files, read when serving
// starts; the version bounds as the settings write them ("1.0" .. "1.3";
// anything else leaves the library's bound). The server's cipher order wins.
struct TLSFiles {
  std::string certFile;
  std::string keyFile;
  std::string minVersion;
  std::string maxVersion;
};

// A listening socket made by ListenTCP or ListenUnix, not yet served.
class Listener {
 public:
  Listener(int fd, bool unix, std::string address, std::string socketPath)
      : fd_(fd), unix_(unix), address_(std::move(address)), socketPath_(std::move(socketPath)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "127.0.0.1:3939", "[::]:3939" or the socket path.
  const std::string& Address() const { return address_; }
  bool IsUnix() const { return unix_; }
  // Hands the descriptor to a server.
  int Release();
  // The socket file to remove once the server has stopped ("" for TCP).
  const std::string& SocketPath() const { return socketPath_; }

 private:
  int fd_;
  bool unix_;
  std::string address_;
  std::string socketPath_;
};

// Listens on "host:port", ":port" (every interface) or "[v6]:port".
[[nodiscard]] Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);
// The mode of a socket ListenUnix makes: read and write for its owner and
// its group.
inline constexpr unsigned kUnixSocketMode = 0660;
// Listens on a Unix stream socket at path. A socket left there is removed
// first; any other file there is an error ("... is not a socket"), never
// removed. Missing parent directories are made with mode 0700. The socket
// gets its folder's group where the process may give it that group, and
// mode kUnixSocketMode: its owner and that group may connect, as far as
// the folders above let them.
[[nodiscard]] Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);

class Server {
 public:
  virtual ~Server() = default;
  // The address the server listens on.
  virtual const std::string& Address() const = 0;
  // Stops accepting, closes idle connections at once and lets requests under
  // way finish (one whose head has begun included); after deadline the rest
  // are closed and the result is ErrDeadlineExceeded. Returns when every
  // connection has ended.
  [[nodiscard]] virtual Status Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
  // Connections open now.
  virtual int OpenConnections() const = 0;
};

// Serves listener with handler until Shutdown. A TLS certificate or key
// that cannot be loaded fails here. The runtime must outlive the server's
// Shutdown.
[[nodiscard]] Result<std::shared_ptr<Server>> Serve(std::shared_ptr<Runtime> runtime, std::unique_ptr<Listener> listener,
                                                    Handler handler, const TLSFiles* tls = nullptr, Limits limits = {});

}  // namespace halyard::http
