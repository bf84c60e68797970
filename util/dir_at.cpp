/*
 * Opens, lists and walks directories relative to open descriptors, so that a path is not resolved
 * again from the top at each step. WalkDirsAt gets its starting descriptor from OpenDirBeneath,
 * and walkAt then lists a directory, calls the visitor and recurses through openat. DirFd owns the
 * descriptors, while DirAt only borrows one, so the holder must outlive the visit. Joined paths
 * are used for messages and for the visitor, not for opening.
 */
#include "util/dir_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/file_info.h"
#include "util/internal/dir_names.h"
#include "util/internal/retry_eintr.h"

namespace halyard::util {

using internal::RetryEintr;

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Leaves the source empty so that its destructor does not close the same number again.
    o.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joinDisplay(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Status walkAt(DirAt& dir, const EnterAt& enter, const VisitAt& visit) {
  // The listing is taken before the visitor runs, so entries the visitor removes are still in it
  // and are sorted out at openat.
  HY_TRY_ASSIGN(dir.entries, ReadDirAt(dir.fd, dir.path));
  HY_TRY(visit(dir));
  for (const EntryAt& e : dir.entries) {
    if (!S_ISDIR(e.st.st_mode) || !enter(dir, e)) continue;
    const std::string path = joinDisplay(dir.path, e.name);
    int fd = RetryEintr([&] { return ::openat(dir.fd, e.name.c_str(), kDirFlags); });
    if (fd < 0) {
      // Gone, or swapped for a link or a file since the listing.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return Unexpected(NewPathError("openat", path, errno));
    }
    DirAt child{fd, path, {}};
    // Owns the child's descriptor during the recursion; a walk therefore holds one open descriptor
    // for each level of depth.
    DirFd closer(fd);
    HY_TRY(walkAt(child, enter, visit));
  }
  return Ok();
}

}  // namespace

Result<DirFd> OpenDirBeneath(std::string_view root, std::string_view rel) {
  const std::string r(root);
  // No O_NOFOLLOW here, unlike kDirFlags: root itself may be a link.
  int fd = RetryEintr([&] { return ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Unexpected(NewPathError("open", r, errno));
  DirFd cur(fd);
  std::string shown = r;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string elem(rel.substr(i, j - i));
    i = j + 1;
    // Empty elements come from doubled or trailing slashes: "a//b/" opens a, then b.
    if (elem.empty() || elem == ".") continue;
    shown = joinDisplay(shown, elem);
    // ".." would climb out beneath the root the caller meant.
    if (elem == "..") return Unexpected(NewPathError("openat", shown, EINVAL));
    int next = RetryEintr([&] { return ::openat(cur.get(), elem.c_str(), kDirFlags); });
    if (next < 0) return Unexpected(NewPathError("openat", shown, errno));
    // The assignment closes the parent, which is no longer needed once the child is open.
    cur = DirFd(next);
  }
  return cur;
}

Result<std::vector<EntryAt>> ReadDirAt(int fd, std::string_view display) {
  // fdopendir takes the descriptor over, so it reads a duplicate.
  int dup = RetryEintr([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  if (dup < 0) return Unexpected(NewPathError("open", std::string(display), errno));
  // A duplicate shares its read position with fd, so the stream is rewound before reading;
  // otherwise a second listing of the same descriptor could start at the end.
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(dup);
    return Unexpected(NewPathError("fdopendir", std::string(display), err));
  }
  ::rewinddir(d);
  auto names = internal::ReadNames(d, display);
  ::closedir(d);
  if (!names) return Unexpected(names.error());
  std::sort(names->begin(), names->end());
  std::vector<EntryAt> out;
  out.reserve(names->size());
  for (std::string& n : *names) {
    EntryAt e{std::move(n), {}};
    if (::fstatat(fd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Unexpected(NewPathError("fstatat", joinDisplay(display, e.name), errno));
    }
    out.push_back(std::move(e));
  }
  return out;
}

Status WalkDirsAt(std::string_view root, std::string_view rel, const EnterAt& enter, const VisitAt& visit) {
  HY_TRY_ASSIGN(DirFd fd, OpenDirBeneath(root, rel));
  // Borrows the number from fd, which stays in scope until the walk returns.
  DirAt dir{fd.get(), rel.empty() ? std::string(root) : joinDisplay(root, rel), {}};
  return walkAt(dir, enter, visit);
}

}  // namespace halyard::util
