/*
 * Opens the file first, then lets fstat, the caller's check and the read work on that one
 * descriptor. Nothing there gives nullopt; every other failure is an error.
 */
#include "config/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::config {

Result<std::optional<std::string>> ReadPrivateFile(const std::string& path, std::string_view what,
                                                   const std::function<Status(const struct stat&, int fd)>& check) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err != ENOENT) return Unexpected(util::NewPathError("open", path, err));
    // Taken for missing, a dangling link would be written through: the
    // file made would land wherever it points.
    std::string target(4096, '\0');
    // readlink adds no terminator and returns the length, hence the resize. It fails when path
    // itself is no link, which leaves the plain missing file.
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n >= 0) {
      target.resize(static_cast<size_t>(n));
      return Unexpected(Errorf("%s %s is a symbolic link to %s, which does not exist", what, path, target));
    }
    return std::optional<std::string>();
  }
  util::FdCloser close(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected(util::NewPathError("stat", path, errno));
  // Comes before the read, so a check on st_size can refuse a large file unread.
  HY_TRY(check(st, fd));
  HY_TRY_ASSIGN(std::string text, util::ReadAll(fd, path));
  return std::optional<std::string>(std::move(text));
}

}  // namespace halyard::config
