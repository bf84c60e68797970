/*
 * Follows a file by polling: Tail starts at the end, gathers what it reads in a buffer and sends
 * finished lines to a channel. OpenReadSeekFile supplies a reader over a descriptor that Tail can
 * use.
 */
#include "util/tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/file_info.h"
#include "util/internal/retry_eintr.h"

namespace halyard::util {
namespace {

// Owns the descriptor; -1 marks it closed, which Read, Seek and Close check first.
class fileReadSeeker final : public ReadSeekCloser {
 public:
  fileReadSeeker(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fileReadSeeker() override {
    if (fd_ >= 0) ::close(fd_);
  }

  io::IOResult Read(std::span<char> buf) override {
    if (fd_ < 0) return {0, io::ErrClosed};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, NewPathError("read", path_, errno)};
      // A zero count for an empty buffer says nothing about the end of the file, so it is returned
      // as success.
      if (n == 0 && !buf.empty()) return {0, io::ErrEOF};
      return {static_cast<size_t>(n), std::nullopt};
    }
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return Unexpected(io::ErrClosed);
    // A whence other than end or current counts from the start.
    int w = whence == kSeekEnd ? SEEK_END : whence == kSeekCurrent ? SEEK_CUR : SEEK_SET;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (pos < 0) return Unexpected(NewPathError("seek", path_, errno));
    return static_cast<int64_t>(pos);
  }

  Status Close() override {
    if (fd_ < 0) return Unexpected(NewPathError("close", path_, EBADF));
    int fd = fd_;
    // Cleared before the close, so that even after a failure the destructor does not close the
    // number again, which may by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Unexpected(NewPathError("close", path_, errno));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

void Tail(const Context& ctx, std::shared_ptr<ReadSeeker> reader, std::shared_ptr<Channel<std::string>> out) {
  if (!reader->Seek(0, kSeekEnd)) {
    out->Close();
    return;
  }
  std::string pending;
  char buf[4096];
  while (!ctx.Done()) {
    // Buffered lines go out before more is read: "a\nb\nc" sends "a" and "b" in two passes, then
    // keeps "c" until its line feed arrives.
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      io::IOResult r = reader->Read(buf);
      pending.append(buf, r.n);
      // The end of the file is not final here, since the file may grow; other errors stop the
      // loop.
      if (r.err && !errors::Is(*r.err, io::ErrEOF)) break;
      // Nothing new yet: the writer has not caught up.
      if (r.n == 0) ctx.Wait(Duration(std::chrono::seconds(1)));
      continue;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!line.empty() && !out->Send(std::move(line))) break;
  }
  out->Close();
}

Result<std::shared_ptr<ReadSeekCloser>> OpenReadSeekFile(std::string_view path) {
  std::string p(path);
  int fd = internal::RetryEintr([&] { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Unexpected(NewPathError("open", p, errno));
  return std::shared_ptr<ReadSeekCloser>(std::make_shared<fileReadSeeker>(fd, std::move(p)));
}

}  // namespace halyard::util
