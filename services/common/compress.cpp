#include "services/common/compress.h"

#include <zlib.h>

#include <optional>
#include <string>

#include "util/fmt.h"

namespace halyard::services::common {
namespace {

// The encoding of the first "gzip" or "deflate" entry, as one of the two
// names (a view of the header would not outlive its removal); "" for none.
std::string_view chooseEncoding(const util::Header& h) {
  const auto values = h.Values("Accept-Encoding");
  std::string_view accept = values.empty() ? std::string_view() : std::string_view(values.front());
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view entry = accept.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "gzip") return "gzip";
    if (entry == "deflate") return "deflate";
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return {};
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

// Window bits of an encoding: 15 + 16 puts gzip's header and trailer around
// the stream; 15 alone, zlib's.
int windowBits(std::string_view encoding) { return encoding == "gzip" ? 15 + 16 : 15; }

// Deflates in with flush, handing each piece of output to sink; false when
// deflate or the sink fails.
template <class Sink>
bool deflateInto(z_stream& zs, std::string_view in, int flush, Sink&& sink) {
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
    if (n > 0 && !sink(std::string_view(out, n))) return false;
  } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  return true;
}

// The piece of a file the default ResponseWriter::SendFile reads at a time:
// Encode feeds deflate the same pieces, so its output is the same.
constexpr size_t kFilePiece = 64 << 10;

// Encodes the body on its way to the wrapped writer. Whether it encodes is
// decided at the status: answers without a full body pass through as sent.
class compressingWriter final : public http::ResponseWriter {
 public:
  compressingWriter(http::ResponseWriter& inner, std::string_view encoding, bool head, EncodedBody encoded)
      : inner_(inner), encoding_(encoding), head_(head), encoded_(encoded) {}

  util::Header& Header() override { return inner_.Header(); }

  void WriteHeader(int code) override {
    if (state_ != State::kNone) return;
    util::Header& h = inner_.Header();
    if (h.Get("Content-Encoding").empty()) h.Set("Content-Encoding", std::string(encoding_));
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

  // An encoded file is read through Write, or comes from encoded_ when it
  // is sent whole; only an unencoded one is sent from the descriptor.
  void SendFile(std::shared_ptr<void> keep, int fd, std::vector<http::FilePart> parts) override {
    if (!encoding()) return inner_.SendFile(std::move(keep), fd, std::move(parts));
    if (encoded_ && !wrote_ && parts.size() == 1 && parts[0].text.empty() && parts[0].offset == 0) {
      if (auto body = encoded_(encoding_, parts[0].length)) {
        wrote_ = whole_ = true;
        (void)inner_.Write(*body);
        return;
      }
    }
    http::ResponseWriter::SendFile(std::move(keep), fd, std::move(parts));
  }
  void SendReader(std::shared_ptr<io::Reader> reader, int64_t length) override {
    if (encoding()) return http::ResponseWriter::SendReader(std::move(reader), length);
    inner_.SendReader(std::move(reader), length);
  }

  // Ends the stream; a HEAD answer's empty body stays empty.
  void Close() {
    if (state_ == State::kNone) WriteHeader(200);
    if (encoding() && !whole_ && (wrote_ || !head_)) (void)pump({}, Z_FINISH);
  }

 private:
  enum class State { kNone, kPassing, kEncoding };
  bool encoding() const { return state_ == State::kEncoding; }

  bool start() {
    lease_.emplace(windowBits(encoding_));
    return lease_->ok();
  }

  bool pump(std::string_view in, int flush) {
    return deflateInto(lease_->get(), in, flush, [this](std::string_view out) { return !inner_.Write(out).err; });
  }

  http::ResponseWriter& inner_;
  std::string_view encoding_;  // "gzip" or "deflate"
  bool head_;
  EncodedBody encoded_;
  State state_ = State::kNone;
  bool wrote_ = false;
  bool whole_ = false;  // the body came encoded whole
  std::optional<streamLease> lease_;
};

}  // namespace

bool LocalPeer(std::string_view remoteAddr) {
  // "127.D.D.D:D" with runs of ASCII digits, the whole address.
  constexpr std::string_view kLoopback = "127.";
  if (!remoteAddr.starts_with(kLoopback)) return false;
  std::string_view rest = remoteAddr.substr(kLoopback.size());
  for (const char separator : {'.', '.', ':', '\0'}) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    if (separator == '\0') return rest.empty();
    if (rest.empty() || rest.front() != separator) return false;
    rest.remove_prefix(1);
  }
  return false;
}

std::string Encode(std::string_view encoding, std::string_view data) {
  streamLease lease(windowBits(encoding));
  if (!lease.ok()) return "";
  std::string out;
  auto sink = [&out](std::string_view piece) {
    out.append(piece);
    return true;
  };
  for (size_t at = 0; at < data.size(); at += kFilePiece) {
    if (!deflateInto(lease.get(), data.substr(at, kFilePiece), Z_NO_FLUSH, sink)) return "";
  }
  if (!deflateInto(lease.get(), {}, Z_FINISH, sink)) return "";
  return out;
}

void ServeCompressed(http::ResponseWriter& w, http::Request& r, FileHandler inner, EncodedBody encoded) {
  const std::string_view encoding = chooseEncoding(r.Header);
  w.Header().Add("Vary", "Accept-Encoding");
  if (encoding.empty() || r.Header.Has("Upgrade")) return inner(w, r);
  w.Header().Set("Content-Encoding", std::string(encoding));
  r.Header.Del("Accept-Encoding");
  compressingWriter cw(w, encoding, r.Method == "HEAD", encoded);
  inner(cw, r);
  cw.Close();
}

}  // namespace halyard::services::common
