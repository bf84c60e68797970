#include "util/tree_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "util/dirtree.h"
#include "util/internal/retry_eintr.h"

namespace halyard::util {
namespace {

timespec toTimespec(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_sec -= 1;
    ts.tv_nsec += 1'000'000'000;
  }
  return ts;
}

Status lchtimes(const std::string& name, std::chrono::system_clock::time_point atime,
                std::chrono::system_clock::time_point mtime) {
  const timespec times[2] = {toTimespec(atime), toTimespec(mtime)};
  if (::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(NewPathError("lchtimes", name, errno));
  }
  return Ok();
}

}  // namespace

PermissionFunc AddPermissionsFunc(uint32_t dirmask, uint32_t filemask) {
  return [dirmask, filemask](const std::string&, FileMode mode) -> FileMode {
    return FileMode(mode.bits() | (mode.IsDir() ? dirmask : filemask));
  };
}

const PermissionFunc GroupReadable = AddPermissionsFunc(0050, 0040);
const PermissionFunc GroupWritable = AddPermissionsFunc(0070, 0060);
const PermissionFunc OpenToOwner = AddPermissionsFunc(0700, 0600);
const PermissionFunc OpenToOwnerAndGroupReadable = AddPermissionsFunc(0750, 0640);

namespace {

// One entry of a descriptor walk: its parent directory (pinned open), its
// name there, its path for messages and its status, links not followed.
using EntryFn = std::function<Status(int parentFd, const char* name, const std::string& path, const struct stat& st)>;

// Walks the tree at (parentFd, name), each directory before its contents,
// names in lexical order. Every entry is examined and changed relative to its
// open parent without following a link, and a directory is entered through
// a descriptor opened without following one: an entry swapped for a link
// while the walk runs is never followed out of the tree.
Status walkAt(int parentFd, const char* name, const std::string& path, const EntryFn& fn) {
  struct stat st {};
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Unexpected(NewPathError("lstat", path, errno));
  HY_TRY(fn(parentFd, name, path, st));
  if (!S_ISDIR(st.st_mode)) return Ok();
  const int fd = internal::RetryEintr(
      [&] { return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return Unexpected(NewPathError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Unexpected(NewPathError("open", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) {
    const int err = errno;
    ::closedir(dir);
    return Unexpected(NewPathError("readdirent", path, err));
  }
  std::sort(names.begin(), names.end());
  Status result = Ok();
  for (const std::string& child : names) {
    result = walkAt(::dirfd(dir), child.c_str(), path + "/" + child, fn);
    if (!result) break;
  }
  ::closedir(dir);
  return result;
}

Status walkTree(std::string_view root, const EntryFn& fn) {
  const std::string path(root);
  return walkAt(AT_FDCWD, path.c_str(), path, fn);
}

}  // namespace

Status ChmodTree(std::string_view root, const PermissionFunc& fn) {
  return walkTree(root, [&fn](int parentFd, const char* name, const std::string& path, const struct stat& st) -> Status {
    const FileMode mode = FileMode::FromStat(st.st_mode);
    if (S_ISLNK(st.st_mode)) return Ok();
    const FileMode wanted = fn(path, mode);
    if (wanted.PermBits() == mode.PermBits()) return Ok();
    // Not following a final link: an entry swapped for one fails here.
    if (internal::RetryEintr([&] { return ::fchmodat(parentFd, name, wanted.PermBits(), AT_SYMLINK_NOFOLLOW); }) != 0) {
      return Unexpected(NewPathError("chmod", path, errno));
    }
    return Ok();
  });
}

Status ChownR(std::string_view root, uid_t uid, gid_t gid) {
  return walkTree(root, [uid, gid](int parentFd, const char* name, const std::string& path, const struct stat&) -> Status {
    if (internal::RetryEintr([&] { return ::fchownat(parentFd, name, uid, gid, AT_SYMLINK_NOFOLLOW); }) != 0) {
      return Unexpected(NewPathError("lchown", path, errno));
    }
    return Ok();
  });
}

Status TouchTree(std::string_view root, std::chrono::system_clock::time_point atime,
                 std::chrono::system_clock::time_point mtime) {
  return Walk(root, [atime, mtime](const std::string& path, const FileInfo*, const Error* err) -> Status {
    if (err != nullptr) {
      return Unexpected(*err);
    }
    return lchtimes(path, atime, mtime);
  });
}

}  // namespace halyard::util
