/*
 * Adapts a raw descriptor to io::ReadCloser and owns it from construction on. A negative fd_ marks
 * the reader as closed: Read and a second Close then return io::ErrClosed, and the destructor does
 * nothing.
 */
#include "util/fd_reader.h"

#include <unistd.h>

#include <cerrno>

#include "util/file_info.h"

namespace halyard::util {

namespace {

class fdReader final : public io::ReadCloser {
 public:
  fdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  io::IOResult Read(std::span<char> buf) override {
    if (fd_ < 0) return {0, io::ErrClosed};
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
      // A zero result means end of input only if there was room to read into; an empty buffer
      // reports no error.
      if (n == 0) return {0, buf.empty() ? std::nullopt : std::optional<Error>(io::ErrEOF)};
      if (errno != EINTR) return {0, NewPathError("read", path_, errno)};
    }
  }
  Status Close() override {
    if (fd_ < 0) return std::unexpected(io::ErrClosed);
    const int rc = ::close(fd_);
    // Cleared even when close failed, so the destructor cannot close a reused number.
    fd_ = -1;
    if (rc != 0) return std::unexpected(NewPathError("close", path_, errno));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::shared_ptr<io::ReadCloser> NewFdReader(int fd, std::string path) {
  return std::make_shared<fdReader>(fd, std::move(path));
}

}  // namespace halyard::util
