#include "util/tree_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

Status ChmodTree(std::string_view root, const PermissionFunc& fn) {
  return Walk(root, [&fn](const std::string& path, const FileInfo* info, const Error* err) -> Status {
    if (err != nullptr) {
      return Unexpected(*err);
    }
    const FileMode wanted = fn(path, info->mode);
    if (wanted.PermBits() == info->mode.PermBits() || (info->mode.bits() & FileMode::Symlink)) {
      return Ok();
    }
    if (::chmod(path.c_str(), wanted.PermBits()) != 0) {
      return Unexpected(NewPathError("chmod", path, errno));
    }
    return Ok();
  });
}

Status ChownR(std::string_view root, uid_t uid, gid_t gid) {
  return Walk(root, [uid, gid](const std::string& path, const FileInfo*, const Error* err) -> Status {
    if (err != nullptr) {
      return Unexpected(*err);
    }
    if (internal::RetryEintr([&] { return ::lchown(path.c_str(), uid, gid); }) != 0) {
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
