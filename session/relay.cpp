#include "session/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::session {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
// What one direction holds before it stops reading its source.
constexpr size_t kWindow = 256 * 1024;
// One TLS record's worth.
constexpr size_t kReadChunk = 16 * 1024;
// A buffer that grew past this for one large body gives its memory back once
// it is empty.
constexpr size_t kKeepCapacity = 64 * 1024;
constexpr auto kHandshakeLimit = std::chrono::seconds(120);

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerB[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A header of a head that outlives it.
struct header {
  std::string_view name;  // as sent
  std::string key;        // in lower case
  std::string_view value;
};

struct message {
  std::string_view start;  // the request or status line
  std::vector<header> headers;
  const std::string_view* get(std::string_view key) const {
    for (const auto& h : headers) {
      if (h.key == key) return &h.value;
    }
    return nullptr;
  }
  // Whether a comma-separated header holds token (in lower case).
  bool has(std::string_view key, std::string_view token) const {
    for (const auto& h : headers) {
      if (h.key != key) continue;
      std::string_view rest = h.value;
      for (;;) {
        const size_t comma = rest.find(',');
        if (equalFold(trim(rest.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return false;
  }
};

std::optional<message> parse(std::string_view head) {
  message m;
  size_t pos = head.find("\r\n");
  m.start = head.substr(0, pos);
  if (m.start.empty()) return std::nullopt;
  while (pos != std::string_view::npos && pos < head.size()) {
    pos += 2;
    const size_t e = head.find("\r\n", pos);
    const std::string_view l = head.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    pos = e;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = l.substr(0, colon);
    m.headers.push_back({name, lower(name), trim(l.substr(colon + 1))});
  }
  return m;
}

enum class framing { none, length, chunked, untilClose };

// Where a body ends among bytes passed on as they came (chunks and trailers
// included, so Transfer-Encoding stays as it was).
class bodyCursor {
 public:
  enum class step { more, done, bad };

  // How a message's body is framed; false when its length cannot be read.
  bool frame(const message& m, bool request) {
    at_ = chunkAt::size;
    if (m.has("transfer-encoding", "chunked")) {
      kind_ = framing::chunked;
      return true;
    }
    if (const std::string_view* cl = m.get("content-length")) {
      const std::string text(*cl);
      char* end = nullptr;
      left_ = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0') return false;
      kind_ = left_ > 0 ? framing::length : framing::none;
      return true;
    }
    kind_ = request ? framing::none : framing::untilClose;
    return true;
  }
  void none() { kind_ = framing::none; }
  framing kind() const { return kind_; }

  // Moves what of the body is at the front of in to out: done at its end
  // (an until-close body never is), bad on a chunk size or line that cannot
  // be read.
  template <class Buffer>
  step pass(Buffer& in, Buffer& out) {
    for (;;) {
      switch (kind_) {
        case framing::none:
          return step::done;
        case framing::untilClose:
          out.append(in.view());
          in.clear();
          return step::more;
        case framing::length:
          if (!passData(in, out)) return step::more;
          kind_ = framing::none;
          return step::done;
        case framing::chunked:
          break;
      }
      if (at_ == chunkAt::data) {
        if (!passData(in, out)) return step::more;
        at_ = chunkAt::size;
        continue;
      }
      const std::string_view v = in.view();
      const size_t end = v.find("\r\n");
      if (end == std::string_view::npos) return v.size() > kMaxHead ? step::bad : step::more;
      const std::string line(v.substr(0, end));
      out.append(v.substr(0, end + 2));
      in.consume(end + 2);
      if (at_ == chunkAt::trailer) {
        if (!line.empty()) continue;
        kind_ = framing::none;
        return step::done;
      }
      char* stop = nullptr;
      const unsigned long long n = std::strtoull(line.c_str(), &stop, 16);
      if (stop == line.c_str()) return step::bad;
      if (n == 0) {
        at_ = chunkAt::trailer;
      } else {
        at_ = chunkAt::data;
        left_ = n + 2;  // and its CRLF
      }
    }
  }

 private:
  enum class chunkAt { size, data, trailer };
  // Passes up to left_ bytes; true when all of them have gone.
  template <class Buffer>
  bool passData(Buffer& in, Buffer& out) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
    out.append(in.view().substr(0, take));
    in.consume(take);
    left_ -= take;
    return left_ == 0;
  }

  framing kind_ = framing::none;
  chunkAt at_ = chunkAt::size;
  uint64_t left_ = 0;
};

// Bytes read and not yet passed on; consumed from the front without moving
// the rest each time.
class buffer {
 public:
  std::string_view view() const { return std::string_view(bytes_).substr(head_); }
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return head_ == bytes_.size(); }
  void consume(size_t n) {
    head_ += n;
    if (head_ == bytes_.size()) clear();
  }
  void clear() {
    if (bytes_.capacity() > kKeepCapacity) {
      std::string().swap(bytes_);
    } else {
      bytes_.clear();
    }
    head_ = 0;
  }
  void append(std::string_view s) {
    if (s.empty()) return;
    compact();
    bytes_.append(s);
  }
  // Up to n more bytes at the end from read(char*, size_t), whose result it
  // returns.
  template <class Read>
  ssize_t fill(size_t n, Read read) {
    compact();
    const size_t old = bytes_.size();
    ssize_t got = 0;
    bytes_.resize_and_overwrite(old + n, [&](char* p, size_t) {
      got = read(p + old, n);
      return old + (got > 0 ? static_cast<size_t>(got) : 0);
    });
    return got;
  }

 private:
  void compact() {
    if (head_ > 0 && head_ * 2 >= bytes_.size()) {
      bytes_.erase(0, head_);
      head_ = 0;
    }
  }
  std::string bytes_;
  size_t head_ = 0;
};

// Headers that belong to one hop; the relay frames bodies as they came, so
// Transfer-Encoding stays.
bool hopByHop(std::string_view key) {
  static constexpr std::string_view names[] = {"connection", "keep-alive", "proxy-connection", "proxy-authenticate",
                                               "proxy-authorization", "te", "trailer", "upgrade"};
  return std::find(std::begin(names), std::end(names), key) != std::end(names);
}

std::string hostOf(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  std::string host = colon == std::string::npos ? peer : peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

int statusOf(const message& m) {
  const size_t sp = m.start.find(' ');
  return sp == std::string_view::npos ? 0 : std::atoi(std::string(m.start.substr(sp + 1, 4)).c_str());
}

std::string answerText(int status, const char* text) {
  return Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
                 "Connection: close\r\n\r\n%s",
                 status, text, std::strlen(text), text);
}

int loopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, 4);
}

class conn;
struct endpoint;

// Notes each socket read of a TLS endpoint (its callback argument).
long sawSocketRead(BIO* b, int oper, const char* argp, size_t len, int argi, long argl, int ret, size_t* processed);

// One socket of a connection, non-blocking and watched edge-triggered: the
// flags remember readiness the loop was told of until a call runs out of it.
struct endpoint {
  conn* owner = nullptr;
  int fd = -1;
  SSL* ssl = nullptr;
  bool gone = false;  // closed; events still queued for it are dropped
  bool canRead = false;
  bool canWrite = true;
  bool readWantsWrite = false;  // a TLS read waits for the socket to take bytes
  bool writeWantsRead = false;  // a TLS write waits for bytes to arrive
  bool hangup = false;          // the peer's end or a reset is queued behind any bytes
  bool eof = false;             // nothing more comes: the end, a reset or a failure
  bool broken = false;          // a write failed
  int rawReads = 0;             // socket reads of the current TLS read
  bool rawShort = false;        // the last of them emptied the socket

  ~endpoint() { close(); }
  void close() {
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
    gone = true;
  }
  bool readable() const { return canRead || (readWantsWrite && canWrite); }
  bool writable() const { return canWrite || (writeWantsRead && canRead); }

  // Bytes read, 0 at the end (failures read as the end), -1 when none can
  // come now.
  ssize_t read(char* p, size_t n) {
    if (ssl == nullptr) {
      for (;;) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r > 0) {
          // A short read emptied the socket and new bytes raise a new edge;
          // an end that came with the bytes raises none, so it is read next.
          if (static_cast<size_t>(r) < n && !hangup) canRead = false;
          return r;
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          canRead = false;
          return -1;
        }
        return 0;
      }
    }
    readWantsWrite = false;
    rawReads = 0;
    const int r = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (r > 0) {
      // As a short plain read: the socket was emptied and the session holds
      // nothing of it, so the next bytes raise an edge (saves a read that
      // would only find nothing).
      if (rawReads > 0 && rawShort && !hangup && SSL_has_pending(ssl) == 0) canRead = false;
      return r;
    }
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        canRead = false;
        return -1;
      case SSL_ERROR_WANT_WRITE:
        readWantsWrite = true;
        canWrite = false;
        return -1;
      default:
        ERR_clear_error();
        return 0;
    }
  }

  // Bytes sent (0 when none can go now), -1 on failure.
  ssize_t write(std::string_view s) {
    if (ssl == nullptr) {
      for (;;) {
        const ssize_t r = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (r >= 0) {
          if (static_cast<size_t>(r) < s.size()) canWrite = false;
          return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          canWrite = false;
          return 0;
        }
        return -1;
      }
    }
    writeWantsRead = false;
    const int r = SSL_write(ssl, s.data(), static_cast<int>(std::min<size_t>(s.size(), INT_MAX)));
    if (r > 0) return r;
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_WRITE:
        canWrite = false;
        return 0;
      case SSL_ERROR_WANT_READ:
        writeWantsRead = true;
        return 0;
      default:
        ERR_clear_error();
        return -1;
    }
  }

  // TLS over the socket, the session's socket reads watched.
  bool startTls(SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
      ERR_clear_error();
      return false;
    }
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* rbio = SSL_get_rbio(ssl);
    BIO_set_callback_ex(rbio, sawSocketRead);
    BIO_set_callback_arg(rbio, reinterpret_cast<char*>(this));
    SSL_set_accept_state(ssl);
    return true;
  }

  // Ends the sending side, a TLS close notify first.
  void shutWrite() {
    if (ssl != nullptr) {
      (void)SSL_shutdown(ssl);
      ERR_clear_error();
    }
    ::shutdown(fd, SHUT_WR);
  }
};

long sawSocketRead(BIO* b, int oper, const char*, size_t len, int, long, int ret, size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
    auto* e = reinterpret_cast<endpoint*>(BIO_get_callback_arg(b));
    ++e->rawReads;
    e->rawShort = ret <= 0 || (processed != nullptr && *processed < len);
  }
  return ret;
}

}  // namespace

class RelayServer::loop {
 public:
  explicit loop(RelayServer& server)
      : server_(server), ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  }
  ~loop() {
    ::close(ep_);
    ::close(wake_);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // A newly accepted connection, for this loop to carry.
  void hand(int fd, std::string peer) {
    {
      std::lock_guard lock(mu_);
      incoming_.emplace_back(fd, std::move(peer));
    }
    wake();
  }
  void wake() {
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }

  bool closing() const { return server_.closing_.load(); }
  const std::shared_ptr<TlsConfig>& tls() const { return server_.listener_->tls(); }
  bool watch(endpoint& e) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &e;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, e.fd, &ev) == 0;
  }
  // An endpoint that is closed but may still have events in this round.
  void bury(std::unique_ptr<endpoint> e) {
    if (!e) return;
    e->close();
    graveEndpoints_.push_back(std::move(e));
  }
  void finished(conn* c);
  int handshaking = 0;

 private:
  void run();
  void takeIncoming();
  void closeIdle();

  RelayServer& server_;
  int ep_;
  int wake_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> incoming_;
  std::unordered_map<conn*, std::unique_ptr<conn>> conns_;
  std::vector<conn*> ready_;
  std::vector<std::unique_ptr<endpoint>> graveEndpoints_;
  std::vector<std::unique_ptr<conn>> graveConns_;
};

namespace {

// One client connection and its connection to the content service: the
// request side reads heads and bodies from the client, the response side
// answers from the service, each through its own bounded buffers.
class conn {
 public:
  enum class reqAt { handshake, head, body, waitContinue, idle, tunnel };
  enum class respAt { none, head, body, tunnel };

  conn(RelayServer::loop& home, int fd, std::string peer, const std::string& content, SessionLogger& debug)
      : home_(home), content_(content), debug_(debug), peer_(std::move(peer)), clientHost_(hostOf(peer_)) {
    client_ = std::make_unique<endpoint>();
    client_->owner = this;
    client_->fd = fd;
    if (home_.tls()) {
      req_ = reqAt::handshake;
      ++home_.handshaking;
      deadline_ = std::chrono::steady_clock::now() + kHandshakeLimit;
    }
  }
  ~conn() {
    if (req_ == reqAt::handshake) --home_.handshaking;
  }
  endpoint& client() { return *client_; }
  bool queued = false;
  bool done() const { return done_; }
  // Between requests: nothing read of the next one, nothing being answered.
  bool idle() const {
    return req_ == reqAt::handshake || (req_ == reqAt::head && resp_ == respAt::none && cin_.empty() && uout_.empty());
  }
  bool expired(std::chrono::steady_clock::time_point now) const {
    return req_ == reqAt::handshake && now >= deadline_;
  }
  void close() {
    if (done_) return;
    done_ = true;
    home_.bury(std::move(client_));
    home_.bury(std::move(up_));
    home_.finished(this);
  }

  // Everything the sockets allow now, until nothing moves.
  void advance() {
    for (;;) {
      const auto before = signature();
      if (req_ == reqAt::handshake) handshake();
      if (done_) return;
      if (req_ != reqAt::handshake) {
        readClient();
        if (upConnecting_) connected();
        if (done_) return;
        readContent();
        requestSide();
        if (done_) return;
        responseSide();
        if (done_) return;
        flushContent();
        if (done_) return;
        flushClient();
        if (done_) return;
        if (closing_ && uout_.empty()) {
          if (notifyAtEnd_) client_->shutWrite();
          return close();
        }
        if (req_ == reqAt::tunnel && upDirDone_ && downDirDone_) return close();
      }
      if (signature() == before) return;
    }
  }

 private:
  // What changes when anything moves: bytes that came and went (a round
  // can read, pass and send as much as it started with), states, ends.
  std::tuple<uint64_t, reqAt, respAt, bool, bool, bool, bool> signature() const {
    return {moved_, req_, resp_, client_ && client_->eof, up_ && up_->eof, closing_, upConnecting_};
  }

  void handshake() {
    endpoint& c = *client_;
    if (c.ssl == nullptr) {
      if (!c.canRead) return;
      char first[5] = {};
      const ssize_t peeked = ::recv(c.fd, first, sizeof first, MSG_PEEK);
      if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (errno != EINTR) c.canRead = false;
        return;
      }
      if (peeked <= 0) return close();
      // Plain HTTP sent to the TLS port gets a plain answer, as TLS servers
      // commonly give: a client probing for readiness sees the port is up.
      if (LooksLikeHTTP(std::string_view(first, static_cast<size_t>(peeked)))) {
        handshaken();
        uout_.append(kPlainHTTPToTLSAnswer);
        return end(true);
      }
      if (!c.startTls(home_.tls()->ctx())) return close();
    }
    if (!c.canRead && !c.canWrite) return;
    const int r = SSL_do_handshake(c.ssl);
    if (r == 1) return handshaken();
    switch (SSL_get_error(c.ssl, r)) {
      case SSL_ERROR_WANT_READ:
        c.canRead = false;
        return;
      case SSL_ERROR_WANT_WRITE:
        c.canWrite = false;
        return;
      default:
        ERR_clear_error();
        return close();
    }
  }
  void handshaken() {
    --home_.handshaking;
    req_ = reqAt::head;
  }

  // Ends the connection once what the client is owed has gone; notify: a
  // close notify and FIN first.
  void end(bool notify) {
    closing_ = true;
    notifyAtEnd_ = notify;
  }
  void answer(int status, const char* text) {
    uout_.append(answerText(status, text));
    end(false);
  }

  void readClient() {
    if (req_ == reqAt::tunnel && upDirDone_) return;
    while (!closing_ && !client_->eof && cin_.size() + cout_.size() < kWindow && client_->readable()) {
      const ssize_t n = cin_.fill(kReadChunk, [this](char* p, size_t len) { return client_->read(p, len); });
      if (n == 0) client_->eof = true;
      if (n <= 0) return;
      moved_ += static_cast<uint64_t>(n);
    }
  }
  void readContent() {
    if (req_ == reqAt::tunnel && downDirDone_) return;
    while (up_ && !upConnecting_ && !closing_ && !up_->eof && uin_.size() + uout_.size() < kWindow &&
           up_->readable()) {
      const ssize_t n = uin_.fill(kReadChunk, [this](char* p, size_t len) { return up_->read(p, len); });
      if (n == 0) up_->eof = true;
      if (n <= 0) return;
      moved_ += static_cast<uint64_t>(n);
    }
  }
  void flushContent() {
    while (up_ && !upConnecting_ && !up_->broken && !cout_.empty() && up_->writable()) {
      const ssize_t n = up_->write(cout_.view());
      if (n < 0) return contentWriteFailed();
      if (n == 0) return;
      cout_.consume(static_cast<size_t>(n));
      moved_ += static_cast<uint64_t>(n);
      headUnsent_ -= std::min(headUnsent_, static_cast<size_t>(n));
    }
    if (req_ == reqAt::tunnel && !upDirDone_ && client_->eof && cin_.empty() && cout_.empty()) {
      ::shutdown(up_->fd, SHUT_WR);
      upDirDone_ = true;
    }
  }
  void flushClient() {
    while (!client_->broken && !uout_.empty() && client_->writable()) {
      const ssize_t n = client_->write(uout_.view());
      if (n < 0) {
        client_->broken = true;
        break;
      }
      if (n == 0) return;
      uout_.consume(static_cast<size_t>(n));
      moved_ += static_cast<uint64_t>(n);
    }
    if (client_->broken) {
      if (req_ != reqAt::tunnel) return close();
      // The service's side of a tunnel has nowhere to go; the client's
      // side goes on until its end.
      downDirDone_ = true;
      uin_.clear();
      uout_.clear();
      return;
    }
    if (req_ == reqAt::tunnel && !downDirDone_ && up_->eof && uin_.empty() && uout_.empty()) {
      client_->shutWrite();
      downDirDone_ = true;
    }
  }
  void contentWriteFailed() {
    up_->broken = true;
    if (req_ == reqAt::tunnel) {
      upDirDone_ = true;
      cin_.clear();
      cout_.clear();
      return;
    }
    if (headUnsent_ > 0 && resp_ == respAt::head) return answer(502, "Bad Gateway");
    end(false);
  }

  void dial() {
    const int fd = DialTcp(content_, std::chrono::milliseconds(0), true);
    if (fd < 0) return unavailable(errno);
    up_ = std::make_unique<endpoint>();
    up_->owner = this;
    up_->fd = fd;
    up_->canWrite = false;
    upConnecting_ = true;
    if (!home_.watch(*up_)) return unavailable(errno);
  }
  void connected() {
    if (!up_->canWrite) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(up_->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return unavailable(err);
    upConnecting_ = false;
  }
  void unavailable(int err) {
    debug_.Printf("Proxied target %s not available: %s", content_, std::strerror(err));
    home_.bury(std::move(up_));
    upConnecting_ = false;
    answer(502, "Bad Gateway");
  }

  void requestSide() {
    if (closing_) return;
    if (req_ == reqAt::head) requestHead();
    if (req_ == reqAt::body && !closing_) {
      const auto s = reqBody_.pass(cin_, cout_);
      if (s == bodyCursor::step::done) {
        req_ = reqAt::idle;
      } else if (s == bodyCursor::step::bad || client_->eof) {
        return end(false);
      }
    }
    if (req_ == reqAt::tunnel && !upDirDone_) {
      cout_.append(cin_.view());
      cin_.clear();
    }
  }

  void requestHead() {
    const std::string_view v = cin_.view();
    const size_t end = v.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (cin_.size() > kMaxHead || client_->eof) this->end(false);
      return;
    }
    const std::string head(v.substr(0, end));
    cin_.consume(end + 4);
    auto req = parse(head);
    if (!req || !reqBody_.frame(*req, true)) return answer(400, "Bad Request");
    const size_t sp1 = req->start.find(' ');
    const size_t sp2 = req->start.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return answer(400, "Bad Request");
    method_ = req->start.substr(0, sp1);
    const std::string_view proto = req->start.substr(sp2 + 1);
    const std::string_view* hostHeader = req->get("host");
    const std::string_view host = hostHeader != nullptr ? *hostHeader : "";
    if (debug_.Enabled()) {
      debug_.Printf("Received proxy request from %s, to: %s [%s] %s", peer_, host, method_,
                    req->start.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    const std::string_view* upgrade = req->has("connection", "upgrade") ? req->get("upgrade") : nullptr;
    upgrade_ = upgrade != nullptr;
    clientClose_ = req->has("connection", "close") || (proto == "HTTP/1.0" && !req->has("connection", "keep-alive"));

    std::string out;
    out.reserve(head.size() + 128);
    out.append(req->start).append("\r\n");
    std::string forwardedFor;
    // The server names the visitor's own host and scheme for content behind
    // it; only a request without them gets this hop's.
    std::string_view forwardedHost = host, forwardedProto = "http";
    for (const auto& h : req->headers) {
      if (h.key == "x-forwarded-host" || h.key == "x-forwarded-proto") {
        if (!h.value.empty()) (h.key == "x-forwarded-host" ? forwardedHost : forwardedProto) = h.value;
        continue;
      }
      if (hopByHop(h.key)) continue;
      if (h.key == "x-forwarded-for") {
        if (!forwardedFor.empty()) forwardedFor.append(", ");
        forwardedFor.append(h.value);
        continue;
      }
      out.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    if (!clientHost_.empty()) {
      if (!forwardedFor.empty()) forwardedFor.append(", ");
      forwardedFor.append(clientHost_);
    }
    if (!forwardedFor.empty()) out.append("X-Forwarded-For: ").append(forwardedFor).append("\r\n");
    out.append("X-Forwarded-Host: ").append(forwardedHost).append("\r\nX-Forwarded-Proto: ").append(forwardedProto);
    out.append("\r\n");
    if (upgrade_) out.append("Connection: Upgrade\r\nUpgrade: ").append(*upgrade).append("\r\n");
    out.append("\r\n");

    if (!up_) dial();
    if (closing_) return;
    cout_.append(out);
    headUnsent_ = cout_.size();
    resp_ = respAt::head;
    // A client that waits for 100 Continue sends its body only after it.
    req_ = req->has("expect", "100-continue") ? reqAt::waitContinue : reqAt::body;
  }

  void responseSide() {
    if (closing_) return;
    if (resp_ == respAt::none && up_ && up_->eof) {
      // The service closed a kept connection between requests: the next
      // request dials again.
      home_.bury(std::move(up_));
      uin_.clear();
      return;
    }
    while (resp_ == respAt::head && !closing_) {
      if (!responseHead()) break;
    }
    if (resp_ == respAt::body && !closing_) {
      const auto s = respBody_.pass(uin_, uout_);
      if (s == bodyCursor::step::bad) return end(false);
      if (s == bodyCursor::step::more && up_->eof) {
        if (respBody_.kind() != framing::untilClose) return end(false);
        if (uin_.empty()) return responseDone();
      }
      if (s == bodyCursor::step::done) return responseDone();
    }
    if (resp_ == respAt::tunnel && !downDirDone_) {
      uout_.append(uin_.view());
      uin_.clear();
    }
  }

  // One head from the service passed on; false when none is complete yet.
  bool responseHead() {
    const std::string_view v = uin_.view();
    const size_t end = v.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (uin_.size() > kMaxHead || up_->eof || up_->broken) answer(502, "Bad Gateway");
      return false;
    }
    const std::string rhead(v.substr(0, end + 4));
    uin_.consume(end + 4);
    auto resp = parse(std::string_view(rhead).substr(0, end));
    if (!resp) {
      answer(502, "Bad Gateway");
      return false;
    }
    const int status = statusOf(*resp);
    if (status == 101 && upgrade_) {
      uout_.append(rhead);
      req_ = reqAt::tunnel;
      resp_ = respAt::tunnel;
      return false;
    }
    if (status >= 100 && status < 200) {
      uout_.append(rhead);
      if (status == 100 && req_ == reqAt::waitContinue) req_ = reqAt::body;
      return true;
    }
    // A final answer before the whole body it waited for: the body may still
    // come, so the connection ends after this answer.
    if (req_ != reqAt::idle) clientClose_ = true;
    if (!respBody_.frame(*resp, false)) {
      answer(502, "Bad Gateway");
      return false;
    }
    if (method_ == "HEAD" || status == 204 || status == 304) respBody_.none();
    upClose_ = resp->has("connection", "close") || respBody_.kind() == framing::untilClose;
    if (respBody_.kind() == framing::untilClose || home_.closing()) clientClose_ = true;

    // Straight into the client's buffer: the head and what of the body has
    // come go out in one write.
    uout_.append(resp->start);
    uout_.append("\r\n");
    for (const auto& h : resp->headers) {
      if (hopByHop(h.key)) continue;
      uout_.append(h.name);
      uout_.append(": ");
      uout_.append(h.value);
      uout_.append("\r\n");
    }
    if (clientClose_) uout_.append("Connection: close\r\n");
    uout_.append("\r\n");
    resp_ = respAt::body;
    return false;
  }

  void responseDone() {
    resp_ = respAt::none;
    if (upClose_) {
      home_.bury(std::move(up_));
      uin_.clear();
      cout_.clear();
    }
    if (clientClose_) return end(true);
    req_ = reqAt::head;
  }

  RelayServer::loop& home_;
  const std::string& content_;
  SessionLogger& debug_;
  const std::string peer_;
  const std::string clientHost_;
  std::unique_ptr<endpoint> client_;
  std::unique_ptr<endpoint> up_;
  bool upConnecting_ = false;
  buffer cin_, cout_;  // the client's bytes, read and to be sent on
  buffer uin_, uout_;  // the service's bytes
  reqAt req_ = reqAt::head;
  respAt resp_ = respAt::none;
  bodyCursor reqBody_, respBody_;
  std::string method_;
  bool upgrade_ = false;
  bool clientClose_ = false;
  bool upClose_ = false;
  size_t headUnsent_ = 0;
  bool closing_ = false;
  bool notifyAtEnd_ = false;
  bool upDirDone_ = false;    // tunnel: client to service ended
  bool downDirDone_ = false;  // tunnel: service to client ended
  bool done_ = false;
  uint64_t moved_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

void RelayServer::loop::finished(conn* c) {
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  graveConns_.push_back(std::move(it->second));
  conns_.erase(it);
  server_.ended();
}

void RelayServer::loop::takeIncoming() {
  std::vector<std::pair<int, std::string>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(incoming_);
  }
  for (auto& [fd, peer] : taken) {
    auto c = std::make_unique<conn>(*this, fd, std::move(peer), server_.content_, server_.debug_);
    conn* raw = c.get();
    conns_.emplace(raw, std::move(c));
    if (!watch(raw->client())) {
      raw->close();
      continue;
    }
  }
}

void RelayServer::loop::closeIdle() {
  std::vector<conn*> idle;
  for (const auto& [c, owned] : conns_) {
    if (server_.force_.load() || c->idle()) idle.push_back(c);
  }
  for (conn* c : idle) c->close();
}

void RelayServer::loop::run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(ep_, events, 64, handshaking > 0 ? 1000 : -1);
    if (n < 0 && errno != EINTR) break;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        woken = true;
        continue;
      }
      auto* e = static_cast<endpoint*>(events[i].data.ptr);
      if (e->gone) continue;
      const uint32_t ev = events[i].events;
      if ((ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) e->canRead = true;
      if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) e->hangup = true;
      if ((ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) e->canWrite = true;
      if (!e->owner->queued) {
        e->owner->queued = true;
        ready_.push_back(e->owner);
      }
    }
    if (woken) {
      uint64_t count;
      (void)::read(wake_, &count, sizeof count);
      takeIncoming();
    }
    for (conn* c : ready_) {
      c->queued = false;
      if (!c->done()) c->advance();
    }
    ready_.clear();
    if (handshaking > 0) {
      const auto now = std::chrono::steady_clock::now();
      std::vector<conn*> expired;
      for (const auto& [c, owned] : conns_) {
        if (c->expired(now)) expired.push_back(c);
      }
      for (conn* c : expired) c->close();
    }
    if (server_.closing_.load()) closeIdle();
    graveEndpoints_.clear();
    graveConns_.clear();
    if (server_.closing_.load() && conns_.empty()) {
      std::lock_guard lock(mu_);
      if (incoming_.empty()) break;
    }
  }
  // Connections handed over after the end.
  std::lock_guard lock(mu_);
  for (auto& [fd, peer] : incoming_) {
    ::close(fd);
    server_.ended();
  }
  incoming_.clear();
}

int DialTcp(const std::string& address, std::chrono::milliseconds limit, bool nonBlocking) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string host = address.substr(0, colon);
  const int port = std::atoi(address.c_str() + colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (limit.count() > 0) {
    struct timeval tv {static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && !(nonBlocking && errno == EINPROGRESS)) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

RelayServer::RelayServer(std::unique_ptr<Listener> listener, std::string content, SessionLogger& debug, int loops,
                         SessionLogger* logger)
    : listener_(std::move(listener)),
      content_(std::move(content)),
      debug_(debug),
      logger_(logger),
      wakeFd_(::eventfd(0, EFD_CLOEXEC)) {
  if (loops <= 0) loops = loopCount();
  for (int i = 0; i < loops; ++i) loops_.push_back(std::make_unique<loop>(*this));
}

RelayServer::~RelayServer() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void RelayServer::ended() {
  live_.fetch_sub(1);
  if (closing_.load()) {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

Status RelayServer::Serve() {
  for (auto& l : loops_) l->start();
  auto stop = [&](Status st) {
    // Only Shutdown closes the server; after a failure nothing waits.
    if (!closing_.exchange(true)) force_.store(true);
    for (auto& l : loops_) l->wake();
    for (auto& l : loops_) l->join();
    return st;
  };
  size_t next = 0;
  for (;;) {
    struct pollfd fds[2] = {{listener_->fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (closing_.load()) return stop(Unexpected(ErrServerClosed));
    if (rc < 0) return stop(Unexpected(Errorf("poll: %s", util::ErrnoText(errno))));
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const int fd =
        ::accept4(listener_->fd(), reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (AcceptPause::Transient(errno)) {
        pause_.Failed(errno, wakeFd_, logger_);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return stop(Unexpected(Errorf("accept: %s", util::ErrnoText(errno))));
    }
    pause_.Accepted(logger_);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    live_.fetch_add(1);
    loops_[next++ % loops_.size()]->hand(fd, AddressText(from));
  }
}

Status RelayServer::Shutdown(Duration grace) {
  {
    std::lock_guard lock(mu_);
    closing_.store(true);
  }
  const uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  for (auto& l : loops_) l->wake();
  std::unique_lock lock(mu_);
  const bool drained = cv_.wait_for(lock, std::chrono::nanoseconds(grace.ns), [&] { return live_.load() == 0; });
  force_.store(true);
  for (auto& l : loops_) l->wake();
  if (!drained) return Unexpected(errors::New("context deadline exceeded"));
  return Ok();
}

}  // namespace halyard::session
