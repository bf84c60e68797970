#include "launcher_manager/config_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::launcher_manager {
namespace {

Result<ConfigFile> openChecked(const std::string& dir, const std::string& name, int flags, bool truncate) {
  const std::string path = util::JoinPath(dir, name);
  // The directory itself may be a link the administrator chose; only the
  // names inside it belong to the launcher's account.
  util::FdCloser dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return Unexpected(util::NewPathError("open", dir, errno));
  int fd;
  do {
    // O_NONBLOCK: a planted FIFO must not hold start-up in open.
    fd = ::openat(dirFd.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(util::NewPathError("open", path, errno));
  ConfigFile file(fd, path);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Unexpected(util::NewPathError("fstat", path, errno));
  // A second hard link could be any file of the system (truncated or given
  // away below), so only a file of one link is ours.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return Unexpected(Errorf("%s is not a regular file of one link", path));
  }
  if (truncate && ::ftruncate(fd, 0) != 0) return Unexpected(util::NewPathError("truncate", path, errno));
  return file;
}

}  // namespace

Result<UserIds> GetUsernameIds(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return Unexpected(Errorf("user: lookup username %s: %s", name, util::ErrnoText(rc)));
  if (found == nullptr) return Unexpected(Errorf("user: unknown user %s", name));
  return UserIds{pw.pw_uid, pw.pw_gid};
}

Status ConfigFile::Write(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Unexpected(util::NewPathError("write", path_, n < 0 ? errno : EIO));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status ConfigFile::Chmod(mode_t mode) const {
  if (::fchmod(fd_, mode) != 0) return Unexpected(util::NewPathError("fchmod", path_, errno));
  return Ok();
}

Status ConfigFile::UpdateFileAccess(const UserIds& ids) const {
  int rc;
  do {
    rc = ::fchown(fd_, ids.uid, ids.gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Unexpected(util::NewPathError("fchown", path_, errno));
  return Chmod(0600);
}

Result<ConfigFile> OpenForWrite(const std::string& dir, const std::string& name) {
  return openChecked(dir, name, O_RDWR | O_CREAT, true);
}

Result<ConfigFile> OpenForRead(const std::string& dir, const std::string& name) {
  return openChecked(dir, name, O_RDONLY, false);
}

}  // namespace halyard::launcher_manager
