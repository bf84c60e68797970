#include "util/osutils/oom_score.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::util::osutils {
namespace {

Status WriteScoreFile(const std::string& path, int score) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(NewPathError("open", path, errno));
  std::string text = std::to_string(score);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(NewPathError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(NewPathError("close", path, errno));
  return Ok();
}

}  // namespace

Status WriteOOMScoreAdj(int score) { return WriteScoreFile(oomScoreAdjPath, score); }

Status WriteProcessOOMScoreAdj(pid_t pid, int score) {
  return WriteScoreFile(Sprintf("%s/%d/oom_score_adj", procBasePath, pid), score);
}

Result<int> ReadOOMScoreAdj() {
  const std::string& path = oomScoreAdjPath;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(NewPathError("open", path, errno));
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(NewPathError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  std::string_view s = text;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Unexpected(Errorf("invalid score %q in %s", s, path));
  }
  return value;
}

}  // namespace halyard::util::osutils
