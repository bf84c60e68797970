// Small adaptors around the byte-stream interfaces: a writer made from a
// function, a synchronised text buffer, a close whose failure is only
// logged, and a reader that pretends to seek and close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::util {

// Receives one warning line ("Warning: ..."), without a line end.
using WarnFunc = std::function<void(const std::string&)>;

// Installs the process-wide sink of adaptor warnings; util cannot depend on
// the logger, so the logger installs the default logger here. Until then,
// and after SetWarningSink(nullptr), lines go to standard error.
void SetWarningSink(WarnFunc sink);
// Writes line to the process-wide sink.
void Warn(const std::string& line);

// A writer whose Write calls a function.
class WriterFunc final : public io::Writer {
 public:
  using Func = std::function<io::IOResult(std::string_view)>;
  explicit WriterFunc(Func f) : f_(std::move(f)) {}
  io::IOResult Write(std::string_view p) override { return f_(p); }

 private:
  Func f_;
};

inline std::shared_ptr<io::Writer> NewWriterFunc(WriterFunc::Func f) {
  return std::make_shared<WriterFunc>(std::move(f));
}

// A writer whose accumulated text can be read back.
class WriteStringer : public io::Writer {
 public:
  virtual std::string String() const = 0;
};

// A text buffer that one task may write while another reads it.
std::shared_ptr<WriteStringer> NewBufferSync();

// Closes closer; a failure becomes the warning "Warning: Unable to close
// <description>: <error>" through warn, or the process-wide sink.
void LoggedClose(std::string_view description, io::Closer& closer, const WarnFunc& warn = {});

inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the read position (whence: kSeekStart, kSeekCurrent, kSeekEnd) and
  // returns the new offset.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class ReadSeeker : public io::Reader, public Seeker {};
class ReadSeekCloser : public ReadSeeker, public io::Closer {};

// Wraps r for callers that want a read-seek-closer: Seek reports offset 0
// without moving, Close does nothing, reads go to r.
std::shared_ptr<ReadSeekCloser> NopSeekCloser(std::shared_ptr<io::Reader> r);

}  // namespace halyard::util
