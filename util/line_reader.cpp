#include "util/line_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace halyard::util {

namespace {

// The line reading of a buffered reader: a line that does not fit the
// buffer is returned in buffer-sized pieces flagged isPrefix.
class bufReadLineReader final : public ReadLineReader {
 public:
  bufReadLineReader(std::shared_ptr<io::Reader> r, size_t size)
      : rd_(std::move(r)), buf_(std::max<size_t>(size, 16)) {}

  ReadLineResult ReadLine() override {
    bool full = false;
    std::string_view line = readSlice(full);
    if (full) {
      // Keep a "\r" that may start a "\r\n" for the next piece.
      if (!line.empty() && line.back() == '\r') {
        r_--;
        line.remove_suffix(1);
      }
      return ReadLineResult{std::string(line), true, std::nullopt};
    }
    if (line.empty()) {
      ReadLineResult res;
      res.err = takeErr();
      return res;
    }
    if (line.back() == '\n') {
      line.remove_suffix(line.size() > 1 && line[line.size() - 2] == '\r' ? 2 : 1);
    }
    return ReadLineResult{std::string(line), false, std::nullopt};
  }

 private:
  // Up to and including the next line feed, the rest before a pending error
  // (which stays pending), or the whole buffer when it is full (full set).
  std::string_view readSlice(bool& full) {
    size_t scanned = 0;
    for (;;) {
      const char* base = buf_.data() + r_;
      if (const void* nl = std::memchr(base + scanned, '\n', w_ - r_ - scanned)) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
        r_ += n;
        return std::string_view(base, n);
      }
      if (err_) {
        std::string_view rest(base, w_ - r_);
        r_ = w_;
        return rest;
      }
      if (w_ - r_ >= buf_.size()) {
        r_ = w_;
        full = true;
        return std::string_view(buf_.data(), buf_.size());
      }
      scanned = w_ - r_;
      fill();
    }
  }

  void fill() {
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    // A reader that keeps returning nothing must not spin for ever.
    for (int i = 0; i < 100; i++) {
      io::IOResult res = rd_->Read(std::span<char>(buf_.data() + w_, buf_.size() - w_));
      w_ += std::min(res.n, buf_.size() - w_);
      if (res.err) {
        err_ = res.err;
        return;
      }
      if (res.n > 0) return;
    }
    err_ = noProgress();
  }

  Error takeErr() {
    Error e = err_.value_or(io::ErrEOF);
    // The end of input stays; another failure is reported once, as Go's
    // reader does, and the next call reads again.
    if (!errors::Is(e, io::ErrEOF)) err_.reset();
    return e;
  }

  static const Error& noProgress() {
    static const Error e = errors::New("multiple Read calls return no data or error");
    return e;
  }

  std::shared_ptr<io::Reader> rd_;
  std::vector<char> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  std::optional<Error> err_;
};

class filteredReadLineReader final : public ReadLineReader {
 public:
  filteredReadLineReader(std::shared_ptr<ReadLineReader> in,
                         std::function<bool(std::string_view)> f)
      : in_(std::move(in)), filter_(std::move(f)) {}

  ReadLineResult ReadLine() override {
    bool drop = false;
    for (;;) {
      ReadLineResult piece = in_->ReadLine();
      if (piece.err) return piece;
      if (!checked_) {
        drop = filter_(piece.line);
        checked_ = true;
      }
      if (!piece.isPrefix) checked_ = false;
      if (!drop) return piece;
    }
  }

 private:
  std::shared_ptr<ReadLineReader> in_;
  std::function<bool(std::string_view)> filter_;
  bool checked_ = false;  // the current line's fate is decided
};

struct interleavingInput {
  std::shared_ptr<ReadLineReader> in;
  std::string data;
  bool prefix = false;
  bool valid = false;       // a piece waits to be returned
  bool continuing = false;  // the last piece returned was a prefix
  bool done = false;
};

class interleavingReadLineReader final : public ReadLineReader {
 public:
  interleavingReadLineReader(std::shared_ptr<ReadLineReader> a, std::shared_ptr<ReadLineReader> b) {
    a_.in = std::move(a);
    b_.in = std::move(b);
  }

  ReadLineResult ReadLine() override {
    for (interleavingInput* in : {&a_, &b_}) {
      if (in->valid) continue;
      ReadLineResult r = in->in->ReadLine();
      if (r.err && errors::Is(*r.err, io::ErrEOF)) {
        in->done = true;
        in->data.clear();
        in->prefix = false;
      } else if (r.err) {
        return ReadLineResult{std::string(), false, r.err};
      } else {
        in->data = std::move(r.line);
        in->prefix = r.isPrefix;
      }
      in->valid = true;
    }
    if (a_.done && b_.done) return ReadLineResult{std::string(), false, io::ErrEOF};
    interleavingInput* c;
    if (a_.done || b_.continuing) {
      c = &b_;
    } else if (b_.done || a_.continuing || a_.data <= b_.data) {
      c = &a_;
    } else {
      c = &b_;
    }
    c->valid = false;
    c->continuing = c->prefix;
    return ReadLineResult{std::move(c->data), c->prefix, std::nullopt};
  }

 private:
  interleavingInput a_;
  interleavingInput b_;
};

}  // namespace

std::shared_ptr<ReadLineReader> NewBufferedReadLineReader(std::shared_ptr<io::Reader> r,
                                                          std::size_t bufferSize) {
  return std::make_shared<bufReadLineReader>(std::move(r), bufferSize);
}

std::shared_ptr<ReadLineReader> NewFilteredReadLineReader(
    std::shared_ptr<ReadLineReader> in, std::function<bool(std::string_view)> filter) {
  return std::make_shared<filteredReadLineReader>(std::move(in), std::move(filter));
}

std::shared_ptr<ReadLineReader> NewInterleavingReadLineReader(std::shared_ptr<ReadLineReader> a,
                                                              std::shared_ptr<ReadLineReader> b) {
  return std::make_shared<interleavingReadLineReader>(std::move(a), std::move(b));
}

Status CopyReadLineToWriter(ReadLineReader& in, io::Writer& out) {
  for (;;) {
    ReadLineResult piece = in.ReadLine();
    if (piece.err) {
      if (errors::Is(*piece.err, io::ErrEOF)) return Ok();
      return Unexpected(*piece.err);
    }
    if (io::IOResult r = out.Write(piece.line); r.err) return Unexpected(*r.err);
    if (!piece.isPrefix) {
      if (io::IOResult r = out.Write(EOL); r.err) return Unexpected(*r.err);
    }
  }
}

}  // namespace halyard::util
