#include "services/common/compress.h"

#include <zlib.h>

#include <re2/re2.h>

#include <optional>
#include <string>

#include "util/fmt.h"

namespace halyard::services::common {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string chooseEncoding(const util::Header& h) {
  const std::string header = h.Get("Accept-Encoding");
  std::string_view accept = header;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string entry = trim(accept.substr(0, comma));
    if (entry == "gzip" || entry == "deflate") return entry;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return "";
}

// A deflate state kept per thread and encoding: setting one up allocates
// and clears a quarter of a megabyte, more than compressing a small file
// costs, so a finished stream is reset for the next answer instead.
class streamLease {
 public:
  explicit streamLease(int windowBits) {
    thread_local cached slots[2];
    slot_ = &slots[windowBits > 15 ? 1 : 0];
    if (slot_->busy) {
      slot_ = nullptr;  // a nested answer on this thread: a stream of its own
      ok_ = deflateInit2(&own_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      return;
    }
    if (slot_->ready) {
      ok_ = deflateReset(&slot_->zs) == Z_OK;
    } else {
      ok_ = slot_->ready =
          deflateInit2(&slot_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    slot_->busy = ok_;
  }
  ~streamLease() {
    if (slot_ == nullptr) {
      if (ok_) deflateEnd(&own_);
    } else {
      slot_->busy = false;
    }
  }
  streamLease(const streamLease&) = delete;
  streamLease& operator=(const streamLease&) = delete;

  bool ok() const { return ok_; }
  z_stream& get() { return slot_ ? slot_->zs : own_; }

 private:
  struct cached {
    z_stream zs{};
    bool ready = false;
    bool busy = false;
    ~cached() {
      if (ready) deflateEnd(&zs);
    }
  };
  cached* slot_ = nullptr;
  z_stream own_{};
  bool ok_ = false;
};

// Encodes the body on its way to the wrapped writer. Whether it encodes is
// decided at the status: answers without a full body pass through as sent.
class compressingWriter final : public http::ResponseWriter {
 public:
  compressingWriter(http::ResponseWriter& inner, std::string encoding, bool head)
      : inner_(inner), encoding_(std::move(encoding)), head_(head) {}

  util::Header& Header() override { return inner_.Header(); }

  void WriteHeader(int code) override {
    if (state_ != State::kNone) return;
    util::Header& h = inner_.Header();
    if (h.Get("Content-Encoding").empty()) h.Set("Content-Encoding", encoding_);
    const bool fullBody = code >= 200 && code != 204 && code != 206 && code != 304;
    if (fullBody && start()) {
      state_ = State::kEncoding;
      h.Del("Content-Length");
    } else {
      state_ = State::kPassing;
      h.Del("Content-Encoding");
    }
    inner_.WriteHeader(code);
  }

  io::IOResult Write(std::string_view p) override {
    if (state_ == State::kNone) WriteHeader(200);
    if (!encoding()) return inner_.Write(p);
    wrote_ = true;
    if (!pump(p, Z_NO_FLUSH)) return {0, Errorf("compress: deflate failed")};
    return {p.size(), std::nullopt};
  }

  void Flush() override {
    if (encoding()) (void)pump({}, Z_SYNC_FLUSH);
    inner_.Flush();
  }
  void HoldUntil(std::chrono::steady_clock::time_point when) override { inner_.HoldUntil(when); }
  void TakeOver(http::TakeOverHandler handler) override { inner_.TakeOver(std::move(handler)); }
  Wake Requeue() override { return inner_.Requeue(); }

  // An encoded file is read through Write; only an unencoded one is sent
  // from the descriptor.
  void SendFile(std::shared_ptr<void> keep, int fd, std::vector<http::FilePart> parts) override {
    if (encoding()) return http::ResponseWriter::SendFile(std::move(keep), fd, std::move(parts));
    inner_.SendFile(std::move(keep), fd, std::move(parts));
  }
  void SendReader(std::shared_ptr<io::Reader> reader, int64_t length) override {
    if (encoding()) return http::ResponseWriter::SendReader(std::move(reader), length);
    inner_.SendReader(std::move(reader), length);
  }

  // Ends the stream; a HEAD answer's empty body stays empty.
  void Close() {
    if (state_ == State::kNone) WriteHeader(200);
    if (encoding() && (wrote_ || !head_)) (void)pump({}, Z_FINISH);
  }

 private:
  enum class State { kNone, kPassing, kEncoding };
  bool encoding() const { return state_ == State::kEncoding; }

  bool start() {
    // 15 + 16: gzip's header and trailer around the stream; 15 alone: zlib's.
    lease_.emplace(encoding_ == "gzip" ? 15 + 16 : 15);
    return lease_->ok();
  }

  bool pump(std::string_view in, int flush) {
    z_stream& zs = lease_->get();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    char out[16384];
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return false;
      const size_t n = sizeof out - zs.avail_out;
      if (n > 0 && inner_.Write(std::string_view(out, n)).err) return false;
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
  }

  http::ResponseWriter& inner_;
  std::string encoding_;
  bool head_;
  State state_ = State::kNone;
  bool wrote_ = false;
  std::optional<streamLease> lease_;
};

}  // namespace

bool LocalPeer(std::string_view remoteAddr) {
  static const re2::RE2 reLocalhost(R"(^127\.\d+\.\d+\.\d+:\d+$)");
  return re2::RE2::FullMatch(re2::StringPiece(remoteAddr.data(), remoteAddr.size()), reLocalhost);
}

void ServeCompressed(http::ResponseWriter& w, http::Request& r, const FileHandler& inner) {
  std::string encoding = chooseEncoding(r.Header);
  w.Header().Add("Vary", "Accept-Encoding");
  if (encoding.empty() || r.Header.Has("Upgrade")) return inner(w, r);
  w.Header().Set("Content-Encoding", encoding);
  r.Header.Del("Accept-Encoding");
  compressingWriter cw(w, std::move(encoding), r.Method == "HEAD");
  inner(cw, r);
  cw.Close();
}

}  // namespace halyard::services::common
