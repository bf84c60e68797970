/*
 * Opens a websocket on a connection that libcurl sets up, then speaks the protocol itself over the
 * raw byte stream. DialWebSocket has Open connect, write the upgrade request and parse the answer;
 * after that ReadMessage and WriteMessage turn frames into messages and back. Received bytes
 * gather in in_, which fill extends and from which each parsed head or frame is cut, so frames
 * arriving right behind the upgrade answer are kept. Blocked reads and writes go through wait,
 * which also watches the context.
 */
#include "httpclient/websocket.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <poll.h>

#include <cstring>

#include "httpclient/internal/curl_options.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/random.h"
#include "util/text_helpers.h"
#include "util/url.h"

namespace halyard::httpclient {

std::string UpgradeRefused::Message() const {
  return Sprintf("websocket: upgrade refused with status %d: %s", status_, body_);
}

namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC11B85";
constexpr int kPollMillis = 50;
// Bounds what a peer can make us hold: a response head and one message.
constexpr size_t kMaxHeadBytes = 64 << 10;
constexpr uint64_t kMaxMessageBytes = 64 << 20;

// Values from 8 up are control frames, which may arrive between the fragments of a message.
enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string acceptKey(std::string_view key) {
  const std::string in = std::string(key) + std::string(kAcceptGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha1(), nullptr);
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

class conn final : public WebSocket {
 public:
  ~conn() override {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }

  // Runs once, before the other methods. curl only connects and does the TLS handshake here; the
  // HTTP exchange after that is written and parsed by hand.
  Status Open(const Request& req, const std::vector<std::string>& subprotocols) {
    ctx_ = req.Ctx;
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return Unexpected(errors::New("cannot set up the HTTP client"));
    HY_TRY_ASSIGN(util::URL u, util::ParseURL(req.URL));
    if (u.Scheme != "http" && u.Scheme != "https") {
      return Unexpected(Errorf("%w: %w", errors::New(Sprintf("websocket %q: unsupported protocol scheme %q", req.URL, u.Scheme)),
                               ErrPermanent));
    }
    if (ctx_.Done()) return Unexpected(*ctx_.Err());
    internal::ApplyConnectionOptions(easy_, req, req.URL);
    // The upgrade is an HTTP/1.1 exchange; ALPN must not pick h2.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Drops the whole-exchange limit that ApplyConnectionOptions may have set, since an open
    // websocket has no fixed duration.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
    // A connection curl may not keep is closed when perform returns.
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 0L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    if (CURLcode c = curl_easy_perform(easy_); c != CURLE_OK) {
      const std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(c);
      return Unexpected(errors::New(Sprintf("websocket %q: %s", req.URL, detail)));
    }
    // Used only to poll; the socket still belongs to curl. The bytes go through curl's own send
    // and receive calls because the connection may be encrypted.
    curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &sock_);

    HY_TRY_ASSIGN(const std::string nonce, util::CryptoRandomBytes(16));
    const std::string key = util::Base64Encode(nonce);
    std::string head = Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\n", req.Method, u.RequestURI(), u.Host);
    head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    head += "Sec-WebSocket-Key: " + key + "\r\n";
    if (!subprotocols.empty()) {
      head += "Sec-WebSocket-Protocol: ";
      for (size_t i = 0; i < subprotocols.size(); i++) head += (i > 0 ? ", " : "") + subprotocols[i];
      head += "\r\n";
    }
    for (const auto& [name, values] : req.Headers) {
      for (const std::string& v : values) head += name + ": " + v + "\r\n";
    }
    head += "\r\n";
    HY_TRY(send(head));

    size_t end = std::string::npos;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      // Tested before each read, so in_ can pass the bound by at most one read of 16384 bytes.
      if (in_.size() > kMaxHeadBytes) return Unexpected(errors::New("websocket: response head too large"));
      HY_TRY(fill());
    }
    const std::string_view headText = std::string_view(in_).substr(0, end);
    int status = 0;
    util::Header headers;
    size_t pos = 0;
    // headText stops before the blank line, so its last line has no line end and runs to the end
    // of the text; pos then lies past the size and ends the loop.
    for (bool first = true; pos <= headText.size(); first = false) {
      size_t eol = headText.find("\r\n", pos);
      if (eol == std::string_view::npos) eol = headText.size();
      std::string_view line = headText.substr(pos, eol - pos);
      pos = eol + 2;
      if (first) {
        const size_t sp = line.find(' ');
        if (!line.starts_with("HTTP/1.") || sp == std::string_view::npos) return Unexpected(errors::New("websocket: bad handshake"));
        // Takes the three characters after the first space. Text that is no number gives 0, which
        // counts as a refusal below.
        status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        headers.Add(util::TrimASCIISpace(line.substr(0, colon)), std::string(util::TrimASCIISpace(line.substr(colon + 1))));
      }
    }
    // What follows the head stays in in_: the first frames after a 101, or the start of the body
    // that refusedBody collects.
    in_.erase(0, end + 4);
    if (status != 101) return Unexpected(errors::Make<UpgradeRefused>(status, refusedBody(headers)));
    if (headers.Get("Sec-WebSocket-Accept") != acceptKey(key) || !util::EqualFoldASCII(headers.Get("Upgrade"), "websocket")) {
      return Unexpected(errors::New("websocket: bad handshake"));
    }
    subprotocol_ = headers.Get("Sec-WebSocket-Protocol");
    // The server may pick no subprotocol, but not one that was not offered.
    if (!subprotocol_.empty() && !util::StringInSlice(subprotocol_, subprotocols)) {
      return Unexpected(errors::New("websocket: bad handshake"));
    }
    return Ok();
  }

  const std::string& Subprotocol() const override { return subprotocol_; }

  Status WriteMessage(std::string_view data, bool binary) override {
    return writeFrame(binary ? kBinary : kText, data);
  }

  // Returns one whole message, joined from its fragments. Pings are answered only in here, so a
  // connection that nobody reads sends no pongs.
  Result<WebSocketMessage> ReadMessage() override {
    WebSocketMessage msg;
    bool started = false;
    for (;;) {
      if (closed_) return Unexpected(io::ErrEOF);
      HY_TRY(need(2));
      const uint8_t b0 = static_cast<uint8_t>(in_[0]);
      const uint8_t b1 = static_cast<uint8_t>(in_[1]);
      const bool fin = (b0 & 0x80) != 0;
      const uint8_t op = b0 & 0x0F;
      const bool masked = (b1 & 0x80) != 0;
      // Up to 125 this is the length itself; 126 announces two more length bytes and 127 eight,
      // high byte first. So 126, 0x01, 0x2C means 300. at moves along to where the payload starts.
      uint64_t len = b1 & 0x7F;
      size_t at = 2;
      if (len == 126) {
        HY_TRY(need(4));
        len = (static_cast<uint64_t>(static_cast<uint8_t>(in_[2])) << 8) | static_cast<uint8_t>(in_[3]);
        at = 4;
      } else if (len == 127) {
        HY_TRY(need(10));
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
        at = 10;
      }
      // A server never masks, and a message past the bound is refused.
      if (masked || len > kMaxMessageBytes || msg.Data.size() + len > kMaxMessageBytes) {
        return Unexpected(errors::New("websocket: bad frame"));
      }
      // len is within the message bound here, so at + len cannot wrap.
      HY_TRY(need(at + len));
      std::string payload = in_.substr(at, len);
      in_.erase(0, at + len);
      switch (op) {
        case kPing:
          HY_TRY(writeFrame(kPong, payload));
          continue;
        case kPong:
          continue;
        case kClose:
          closed_ = true;
          // Answers with the peer's status code alone, the first two payload bytes. A failed send
          // is ignored because the caller is told of the end either way.
          if (!closeSent_) (void)writeFrame(kClose, payload.substr(0, 2));
          return Unexpected(io::ErrEOF);
        case kText:
        case kBinary:
          // A message must be finished before a new one starts; its further fragments come as
          // continuations.
          if (started) return Unexpected(errors::New("websocket: bad frame"));
          started = true;
          msg.Binary = op == kBinary;
          break;
        case kContinuation:
          if (!started) return Unexpected(errors::New("websocket: bad frame"));
          break;
        default:
          return Unexpected(errors::New("websocket: bad frame"));
      }
      msg.Data += payload;
      if (fin) return msg;
    }
  }

  // Sends the close frame but neither waits for the peer's answer nor drops the connection, which
  // the destructor does. It does nothing when a close frame has gone out already, be it from here
  // or as the answer to the peer's.
  Status Close() override {
    if (closeSent_) return Ok();
    const std::string code("\x03\xe8", 2);  // 1000, a normal closure
    return writeFrame(kClose, code);
  }

 private:
  // The refusal's body, as far as its length says and the bound allows.
  std::string refusedBody(const util::Header& headers) {
    const size_t want = std::min<size_t>(std::strtoull(headers.Get("Content-Length").c_str(), nullptr, 10), kMaxHeadBytes);
    // A failing read just ends the loop, so a body cut short still reaches the error text.
    while (in_.size() < want && fill()) {
    }
    return in_.substr(0, want);
  }

  // Sends payload as one final, masked frame, as the protocol demands of a client. The mask bit
  // shares a byte with the length: 5 bytes give 0x85, and 300 give 0xFE, 0x01, 0x2C.
  Status writeFrame(uint8_t op, std::string_view payload) {
    if (closeSent_) return Unexpected(io::ErrClosed);
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | op));
    const uint64_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; i--) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    HY_TRY_ASSIGN(const std::string mask, util::CryptoRandomBytes(4));
    frame += mask;
    const size_t at = frame.size();
    frame += payload;
    for (size_t i = 0; i < n; i++) frame[at + i] = static_cast<char>(frame[at + i] ^ mask[i % 4]);
    // Set before the send, so no frame can follow a close frame even when sending it failed.
    if (op == kClose) closeSent_ = true;
    return send(frame);
  }

  // Polls in short slices so that an ended context is noticed. A hangup or socket error also makes
  // poll return above 0, and the send or receive that follows reports it.
  Status wait(short events) {
    for (;;) {
      if (ctx_.Done()) return Unexpected(*ctx_.Err());
      pollfd p{static_cast<int>(sock_), events, 0};
      const int r = ::poll(&p, 1, kPollMillis);
      if (r > 0) return Ok();
      if (r < 0 && errno != EINTR) return Unexpected(errors::New(Sprintf("websocket: poll: %s", std::strerror(errno))));
    }
  }

  Status send(std::string_view data) {
    while (!data.empty()) {
      if (ctx_.Done()) return Unexpected(*ctx_.Err());
      size_t n = 0;
      const CURLcode c = curl_easy_send(easy_, data.data(), data.size(), &n);
      if (c == CURLE_AGAIN) {
        HY_TRY(wait(POLLOUT));
        continue;
      }
      if (c != CURLE_OK) return Unexpected(errors::New(Sprintf("websocket: write: %s", curl_easy_strerror(c))));
      // curl may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(n);
    }
    return Ok();
  }

  // Appends what the connection has; io::ErrEOF when it has ended.
  Status fill() {
    char buf[16384];
    for (;;) {
      if (ctx_.Done()) return Unexpected(*ctx_.Err());
      size_t n = 0;
      // Tried before waiting, because decrypted bytes may already sit inside the TLS layer, where
      // poll would not see them.
      const CURLcode c = curl_easy_recv(easy_, buf, sizeof buf, &n);
      if (c == CURLE_AGAIN) {
        HY_TRY(wait(POLLIN));
        continue;
      }
      if (c != CURLE_OK) return Unexpected(errors::New(Sprintf("websocket: read: %s", curl_easy_strerror(c))));
      if (n == 0) return Unexpected(io::ErrEOF);
      in_.append(buf, n);
      return Ok();
    }
  }

  // Makes in_ hold at least n bytes without consuming them, so ReadMessage can ask again with a
  // larger n as it learns the frame's size. An end with in_ empty falls between frames and is
  // plain EOF; leftover bytes mean that a frame was cut.
  Status need(size_t n) {
    while (in_.size() < n) {
      if (auto s = fill(); !s) {
        if (errors::Is(s.error(), io::ErrEOF)) {
          closed_ = true;
          return Unexpected(in_.empty() ? io::ErrEOF : errors::New("websocket: unexpected EOF"));
        }
        return s;
      }
    }
    return Ok();
  }

  CURL* easy_ = nullptr;
  curl_socket_t sock_ = CURL_SOCKET_BAD;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Context ctx_;
  std::string in_;
  std::string subprotocol_;
  // Ends reading, while closeSent_ ends writing. They are separate because each side sends its own
  // close frame.
  bool closed_ = false;
  bool closeSent_ = false;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> DialWebSocket(Request req, const std::vector<std::string>& subprotocols) {
  auto c = std::make_unique<conn>();
  // On failure c is destroyed here, which also closes the connection.
  HY_TRY(c->Open(req, subprotocols));
  return std::unique_ptr<WebSocket>(std::move(c));
}

}  // namespace halyard::httpclient
