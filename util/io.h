// Byte-stream interfaces shared by the logger, the line writers, archives and
// file serving (Go's io.Writer, io.Reader, io.Closer and their sentinels).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::io {

// The end of input; returned by Read and ReadLine when nothing is left.
extern const Error ErrEOF;
// A write that accepted fewer bytes than it was given.
extern const Error ErrShortWrite;
// An operation on a closed stream.
extern const Error ErrClosed;
// Input the peer framed wrongly, cut short or sent too slowly (a request
// body with bad chunked encoding, say): the sender's fault, not the
// reader's.
extern const Error ErrBadInput;

// The outcome of one read or write: the bytes moved and, when it failed, why
// (a read may return bytes together with ErrEOF, as Go's readers do).
struct IOResult {
  std::size_t n = 0;
  std::optional<Error> err;
  explicit operator bool() const { return !err.has_value(); }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes p; a short write without an error is reported as ErrShortWrite.
  virtual IOResult Write(std::string_view p) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; returns 0 bytes and ErrEOF at the end.
  virtual IOResult Read(std::span<char> buf) = 0;
};

class ReadCloser : public Reader, public Closer {};

// A writer that appends everything to a string it holds; never fails.
class StringWriter final : public Writer {
 public:
  IOResult Write(std::string_view p) override {
    out.append(p);
    return {p.size(), std::nullopt};
  }
  std::string out;
};

// A reader over a text it holds: its bytes, then ErrEOF.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  IOResult Read(std::span<char> buf) override {
    if (off_ >= s_.size()) return {0, ErrEOF};
    const size_t n = std::min(buf.size(), s_.size() - off_);
    s_.copy(buf.data(), n, off_);
    off_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// A writer that accepts and drops everything.
std::shared_ptr<Writer> Discard();

}  // namespace halyard::io
