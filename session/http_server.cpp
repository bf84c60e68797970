/*
 * Accepts connections on one listening socket, plain or TLS, and answers HTTP/1.1 requests through
 * a handler function. The accept loop in Serve gives each connection a detached thread, which
 * parses heads from its own buffer, calls the handler and writes the answer until the connection
 * ends. Shutdown runs on another thread and meets both sides through mu_, which guards closing_,
 * the connection set and each connection's active flag. An eventfd wakes the accept loop, and a
 * condition variable tells Shutdown when a request has been answered or a connection has gone.
 */
#include "session/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::session {

const Error ErrServerClosed = errors::New("http: Server closed");

namespace {

// The port of a handed-down socket: a TCP socket that this process may pass
// on (not close-on-exec), bound, neither listening nor connected; 0 for
// anything else.
int handedDownPort(int fd) {
  // The flag also marks sockets already claimed: Listener::New sets it on the one it takes, so
  // later scans pass over that socket.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return 0;
  int type = 0, listening = 1;
  socklen_t n = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_STREAM) return 0;
  n = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || listening != 0) return 0;
  sockaddr_storage ss{};
  n = sizeof ss;
  // Only ENOTCONN proves that there is no peer; success means a connected socket, and any other
  // error rules the descriptor out as well.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) == 0 || errno != ENOTCONN) return 0;
  n = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return 0;
  // A socket that was never bound reports port 0, which is already the answer for "not handed
  // down".
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// The handed-down sockets by descriptor, with their ports.
std::vector<std::pair<int, int>> handedDown() {
  std::vector<std::pair<int, int>> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // "." and ".." come out of atoi as 0 and drop out together with the standard streams. The
    // directory's own descriptor is in the listing too and is closed below.
    if (fd < 3 || fd == own) continue;
    if (const int port = handedDownPort(fd); port != 0) out.emplace_back(fd, port);
  }
  ::closedir(dir);
  return out;
}

// Takes the oldest error of the calling thread's OpenSSL queue and drops the rest, so that a later
// failure does not report a stale one.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

const char* statusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

const char kPlainHTTPToTLSAnswer[] = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

bool LooksLikeHTTP(std::string_view first) {
  // A TLS handshake record begins with the byte 0x16, which no method name does.
  if (first.empty() || first[0] == 0x16) return false;
  for (char c : first) {
    if (c == ' ') return true;
    if (c < 'A' || c > 'Z') return false;
  }
  // Capitals without a blank still count, since the caller looks at five bytes only: "GET /" meets
  // its blank, while "DELETE /" is seen as "DELET".
  return true;
}

std::string AddressText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return Sprintf("%s:%d", buf, ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return Sprintf("[%s]:%d", buf, ntohs(v6->sin6_port));
}

TlsConfig::~TlsConfig() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// The certificate goes in before the key, because the final check compares the key with the
// certificate already loaded.
Result<std::shared_ptr<TlsConfig>> TlsConfig::New(const std::string& tlsKey, const std::string& tlsCert) {
  if (tlsKey.empty() || tlsCert.empty()) return Unexpected(errors::New("TLS certificate and key must be provided"));
  auto fail = [](const std::string& why) {
    return Unexpected(Errorf("failed to load TLS certificate and key: %w", errors::New(why)));
  };
  // From here cfg owns the context, so every failing return frees it through the destructor.
  auto cfg = std::shared_ptr<TlsConfig>(new TlsConfig());
  cfg->ctx_ = SSL_CTX_new(TLS_server_method());
  if (cfg->ctx_ == nullptr) return fail(sslErrorText());
  SSL_CTX_set_min_proto_version(cfg->ctx_, TLS1_3_VERSION);
  SSL_CTX_set_verify(cfg->ctx_, SSL_VERIFY_NONE, nullptr);
  // A record's header and body in one read, not two.
  SSL_CTX_set_read_ahead(cfg->ctx_, 1);

  BIO* certBio = BIO_new_mem_buf(tlsCert.data(), static_cast<int>(tlsCert.size()));
  X509* leaf = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    BIO_free(certBio);
    ERR_clear_error();
    return fail("tls: failed to find any PEM data in certificate input");
  }
  // The context takes its own reference to the leaf, so ours is released whether or not the call
  // succeeds.
  bool ok = SSL_CTX_use_certificate(cfg->ctx_, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // Unlike the leaf, an extra certificate belongs to the context once added; freeing it here is
    // right only when the call failed.
    if (SSL_CTX_add_extra_chain_cert(cfg->ctx_, extra) != 1) {
      X509_free(extra);
      ok = false;
    }
  }
  BIO_free(certBio);
  ERR_clear_error();  // the end of the chain reads as an error
  if (!ok) return fail(sslErrorText());

  BIO* keyBio = BIO_new_mem_buf(tlsKey.data(), static_cast<int>(tlsKey.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (pkey == nullptr) {
    ERR_clear_error();
    return fail("tls: failed to find any PEM data in key input");
  }
  ok = SSL_CTX_use_PrivateKey(cfg->ctx_, pkey) == 1 && SSL_CTX_check_private_key(cfg->ctx_) == 1;
  EVP_PKEY_free(pkey);
  if (!ok) return fail("tls: private key does not match public key");
  return cfg;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Listener>> Listener::New(std::shared_ptr<TlsConfig> tls, const std::string& address) {
  auto fail = [&](const std::string& why) { return Unexpected(Errorf("listen tcp %s: %s", address, why)); };
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080"; the
  // brackets come off further down.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  // An empty port needs its own test because strtol reads it as 0 with nothing left over. Text
  // such as "80a" leaves *end on the "a", and an overflowing number saturates and fails the range
  // test.
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) return fail("invalid port " + portText);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // The IPv6 wildcard normally takes IPv4 clients too, unless the system makes IPv6 sockets
  // exclusive by default.
  if (host.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
    family = AF_INET6;
  } else if (auto* a = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1) {
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
    family = AF_INET6;
  } else {
    return fail("lookup " + host + ": host names are not resolved here");
  }
  auto l = std::unique_ptr<Listener>(new Listener());
  l->tls_ = std::move(tls);
  for (const auto& [fd, bound] : handedDown()) {
    // Port 0 asks the kernel for a free port, so no handed-down socket can be the one meant.
    if (port == 0 || bound != port) continue;
    // Ours now: the child gets the others.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    l->fd_ = fd;
  }
  // A handed-down socket is already bound and goes straight to listen; only a new one is bound
  // here.
  if (l->fd_ < 0) {
    l->fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l->fd_ < 0) return fail("socket: " + util::ErrnoText(errno));
    // Without this, a restart could fail to bind while old connections on the port are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind: " + util::ErrnoText(errno));
  }
  if (::listen(l->fd_, 128) != 0) return fail("listen: " + util::ErrnoText(errno));
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  // Built from what the kernel reports, not from the argument: after a request for port 0 this
  // holds the port really chosen.
  l->addr_ = AddressText(bound);
  return l;
}

// Call it after Listener::New, which marks its socket close-on-exec and listening; before that,
// the socket would still be in this list.
std::vector<int> HandedDownListeners() {
  std::vector<int> out;
  for (const auto& [fd, port] : handedDown()) out.push_back(fd);
  return out;
}

// One connection, owned jointly by its thread and conns_. A null ssl means plain TCP. The
// descriptor is closed only with the last reference, so while a connection is in conns_ Shutdown
// cannot hit a reused descriptor number. The active flag is read and written under the server's
// mu_.
struct HttpServer::conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool active = false;  // a request is being read past its first byte or answered
  std::string peer;
  ~conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  ssize_t read(char* buf, size_t n) {
    if (ssl == nullptr) {
      ssize_t r;
      while ((r = ::recv(fd, buf, n, 0)) < 0 && errno == EINTR) {
      }
      return r;
    }
    int r = SSL_read(ssl, buf, static_cast<int>(n));
    // Follows recv: 0 when the peer closed the TLS session in order, -1 for every other failure, a
    // timeout included.
    return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl == nullptr) {
        // MSG_NOSIGNAL turns a send to a vanished peer into an error; the SIGPIPE it would
        // otherwise raise ends a process by default.
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      } else {
        n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

bool AcceptPause::Transient(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void AcceptPause::Failed(int err, int wakeFd, SessionLogger* logger) {
  if (!failing_) {
    failing_ = true;
    if (logger) logger->Printf("accept: %s; retrying every 100ms", util::ErrnoText(err));
  }
  // Polls the wake descriptor alone: the connection still waiting keeps the listener readable, so
  // including it would end the pause at once.
  struct pollfd wake = {wakeFd, POLLIN, 0};
  (void)::poll(&wake, 1, 100);
}

void AcceptPause::Accepted(SessionLogger* logger) {
  if (!failing_) return;
  failing_ = false;
  if (logger) logger->Printf("accept: accepting connections again");
}

HttpServer::HttpServer(std::unique_ptr<Listener> listener, Handler handler, SessionLogger* logger)
    : listener_(std::move(listener)), handler_(std::move(handler)), wakeFd_(::eventfd(0, EFD_CLOEXEC)),
      logger_(logger) {}

// Each connection thread holds a shared_ptr to the server, so this runs only after the last of
// them has let go.
HttpServer::~HttpServer() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Waits on the listener and the wake descriptor together. Nothing reads the eventfd, so once
// Shutdown has written to it every later poll returns at once and finds closing_ set.
Status HttpServer::Serve() {
  for (;;) {
    struct pollfd fds[2] = {{listener_->fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    {
      std::lock_guard lock(mu_);
      if (closing_) return Unexpected(ErrServerClosed);
    }
    if (rc < 0) return Unexpected(Errorf("poll: %s", util::ErrnoText(errno)));
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    int fd = ::accept4(listener_->fd(), reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (AcceptPause::Transient(errno)) {
        pause_.Failed(errno, wakeFd_, logger_);
        continue;
      }
      // ECONNABORTED means that the client gave up before it was accepted, which says nothing
      // about the listener.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return Unexpected(Errorf("accept: %s", util::ErrnoText(errno)));
    }
    pause_.Accepted(logger_);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<conn>();
    c->fd = fd;
    c->peer = AddressText(from);
    {
      std::lock_guard lock(mu_);
      // Shutdown may have begun since the check after poll. Inserting now would add a connection
      // it has not seen; returning instead drops c, which closes the socket.
      if (closing_) return Unexpected(ErrServerClosed);
      conns_.insert(c);
    }
    // Nobody joins this thread; Shutdown follows its progress through conns_ and cv_.
    std::thread([self = shared_from_this(), c] { self->serveConn(c); }).detach();
  }
}

void HttpServer::serveConn(std::shared_ptr<conn> c) {
  // Every return below goes through finish, since an entry left in conns_ would keep the socket
  // open and, if active, hold Shutdown for its whole grace.
  auto finish = [&] {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    cv_.notify_all();
  };
  struct timeval tv {120, 0};  // an idle keep-alive connection does not stay forever
  ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (const auto& tls = listener_->tls()) {
    // Plain HTTP sent to the TLS port gets a plain answer, as TLS servers
    // commonly give: a client probing for readiness sees the port is up.
    char first[5] = {};
    ssize_t peeked;
    // MSG_PEEK leaves the bytes in the socket, where SSL_accept must still find the start of the
    // handshake.
    while ((peeked = ::recv(c->fd, first, sizeof first, MSG_PEEK)) < 0 && errno == EINTR) {
    }
    if (peeked > 0 && LooksLikeHTTP(std::string_view(first, static_cast<size_t>(peeked)))) {
      (void)c->write(kPlainHTTPToTLSAnswer);
      ::shutdown(c->fd, SHUT_WR);
      return finish();
    }
    c->ssl = SSL_new(tls->ctx());
    SSL_set_fd(c->ssl, c->fd);
    // The handshake runs on the connection's own thread, so a slow client does not hold up
    // accepting. The connection still counts as idle here, and a Shutdown cuts it at once.
    if (SSL_accept(c->ssl) != 1) {
      ERR_clear_error();
      return finish();
    }
  }
  // Bytes received but not yet consumed. It outlives each round, because one read may bring the
  // start of the next request.
  std::string buf;
  for (;;) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      // Bounds the memory a head without an end can take; tested before each read, so the buffer
      // may pass the limit by one chunk.
      if (buf.size() > 64 * 1024) return finish();
      char chunk[4096];
      ssize_t n = c->read(chunk, sizeof chunk);
      if (n <= 0) return finish();
      std::lock_guard lock(mu_);
      c->active = true;
      buf.append(chunk, static_cast<size_t>(n));
    }
    Request req;
    std::string head = buf.substr(0, headEnd);
    buf.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    // "GET /a?b=1 HTTP/1.1" has blanks at 3 and 10, giving the target "/a?b=1" and the path "/a".
    // With one blank both searches meet at the same place, and with none the first fails; either
    // is a bad request.
    bool bad = sp1 == std::string::npos || sp2 == sp1;
    std::string proto = bad ? "" : requestLine.substr(sp2 + 1);
    if (!bad) {
      req.method = requestLine.substr(0, sp1);
      req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      req.path = req.target.substr(0, req.target.find('?'));
    }
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        size_t first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? "" : value.substr(first);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        // A repeated header keeps its last value only.
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    // HTTP/1.1 stays open unless told to close; other versions close unless they ask for
    // keep-alive.
    bool keepAlive = proto == "HTTP/1.1";
    if (auto it = req.headers.find("connection"); it != req.headers.end()) {
      std::string v = lower(it->second);
      if (v == "close") keepAlive = false;
      if (v == "keep-alive") keepAlive = true;
    }
    if (req.headers.contains("transfer-encoding")) bad = true;  // request bodies are not expected here
    // The body is read and thrown away, so the handler sees only the head and buf starts exactly
    // at the next request.
    if (auto it = req.headers.find("content-length"); it != req.headers.end() && !bad) {
      size_t want = std::strtoul(it->second.c_str(), nullptr, 10);
      while (buf.size() < want) {
        char chunk[4096];
        ssize_t n = c->read(chunk, sizeof chunk);
        if (n <= 0) return finish();
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, want);
    }
    // The handler runs without mu_, so several connections can be inside it at the same time.
    Response resp = bad ? Response{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request"} : handler_(req);
    {
      std::lock_guard lock(mu_);
      // A stop that began while the handler ran still lets this answer out, marked as the
      // connection's last.
      if (closing_) keepAlive = false;
    }
    std::string out = Sprintf("HTTP/1.1 %d %s\r\n", resp.status, statusText(resp.status));
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += Sprintf("Content-Length: %d\r\n", resp.body.size());
    if (!keepAlive || bad) out += "Connection: close\r\n";
    out += "\r\n";
    out += resp.body;
    bool wrote = c->write(out);
    {
      std::lock_guard lock(mu_);
      // Leftover bytes belong to a following request, so the connection stays active and Shutdown
      // lets that one be answered too.
      c->active = !buf.empty();
      cv_.notify_all();
    }
    if (!wrote || !keepAlive || bad) {
      if (c->ssl != nullptr) SSL_shutdown(c->ssl);
      ::shutdown(c->fd, SHUT_WR);
      return finish();
    }
  }
}

// Sets closing_ before the wake-up, so that the accept loop finds it when poll returns.
Status HttpServer::Shutdown(Duration grace) {
  std::unique_lock lock(mu_);
  closing_ = true;
  uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  auto closeIdle = [&] {
    for (const auto& c : conns_) {
      // Shuts the socket down without closing it: the thread blocked in a read wakes, fails and
      // cleans up itself.
      if (!c->active) ::shutdown(c->fd, SHUT_RDWR);
    }
  };
  closeIdle();
  // Waits for no active connection, not for an empty set; threads may still be winding up after
  // this returns. The wait releases mu_, which they need to report progress.
  bool drained = cv_.wait_for(lock, std::chrono::nanoseconds(grace.ns), [&] {
    closeIdle();  // a request that has just been answered leaves its connection idle
    for (const auto& c : conns_) {
      if (c->active) return false;
    }
    return true;
  });
  // Requests that outlasted the grace are cut off here.
  for (const auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  if (!drained) return Unexpected(errors::New("context deadline exceeded"));
  return Ok();
}

}  // namespace halyard::session
