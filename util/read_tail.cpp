#include "util/read_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_info.h"
#include "util/fd_closer.h"
#include "util/internal/retry_eintr.h"

namespace halyard::util {
namespace {

using internal::RetryEintr;

// Reads up to want bytes at offset; a short count means the file ended.
Result<std::string> ReadAt(int fd, const std::string& path, int64_t offset, int64_t want) {
  std::string out(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(NewPathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Result<TailText> ReadTail(std::string_view filename, int64_t size) {
  std::string path(filename);
  HY_TRY_ASSIGN(FileInfo info, Stat(path));
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Unexpected(NewPathError("open", path, errno));
  FdCloser closer(fd);

  if (size < 0) size = 0;
  if (info.size <= size) {
    HY_TRY_ASSIGN(std::string text, ReadAt(fd, path, 0, info.size));
    return TailText{std::move(text), true};
  }
  HY_TRY_ASSIGN(std::string text, ReadAt(fd, path, info.size - size, size));
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.erase(0, nl + 1);
  return TailText{std::move(text), false};
}

}  // namespace halyard::util
