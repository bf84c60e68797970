/*
 * Walks, copies, creates and removes directory trees. The exported walks examine the root and pass
 * it to a recursive helper, which reports entries and errors through a callback; ErrSkipDir
 * returned from the callback prunes the walk and does not surface as a failure. Copying goes by
 * the type of each entry and mirrors owner and mode along with the contents. Removal works through
 * directory descriptors and does not descend into links. Most system calls that can be interrupted
 * go through RetryEintr.
 */
#include "util/dirtree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "util/filepath.h"
#include "util/fmt.h"
#include "util/internal/dir_names.h"
#include "util/fd_closer.h"
#include "util/internal/retry_eintr.h"
#include "util/ownership.h"

namespace halyard::util {

// A signal, not a failure: callbacks and predicates return it to prune a walk, and the exported
// walks turn it into success if it reaches the root.
const Error ErrSkipDir = errors::New("skip this directory");

namespace {

using internal::RetryEintr;

// The success test comes first because only a failed status holds an error to compare.
bool isSkipDir(const Status& s) { return !s && errors::Is(s.error(), ErrSkipDir); }


Result<int> openFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd = RetryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) {
    return Unexpected(NewPathError("open", path, errno));
  }
  return fd;
}

// The plain stream copy used for file contents.
Result<int64_t> streamCopy(int in, const std::string& in_name, int out, const std::string& out_name) {
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::read(in, buf.data(), buf.size()); });
    if (n < 0) {
      return Unexpected(NewPathError("read", in_name, errno));
    }
    if (n == 0) {
      return total;
    }
    // write may take less than it was given: of 65536 bytes read, a first write of 40000 leaves
    // 25536 for the next round.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = RetryEintr([&] { return ::write(out, buf.data() + off, n - off); });
      if (w < 0) {
        return Unexpected(NewPathError("write", out_name, errno));
      }
      off += w;
      total += w;
    }
  }
}

// The target itself (a link, not what it names) gets the source's owner.
Status mirrorOwner(const std::string& source, const std::string& target, const FileOwnership& owner) {
  if (RetryEintr([&] { return ::lchown(target.c_str(), owner.uid, owner.gid); }) != 0) {
    Error err = NewPathError("lchown", target, errno);
    return Unexpected(Errorf("unable to mirror ownership of %s to %s: %s", source, target, err));
  }
  return Ok();
}

// Recreates one entry by its type, as told by Lstat, so links are copied as links. The first
// failure ends the copy and leaves what was already written in place.
Status copyTree(const std::string& source, const std::string& target, const FileInfo& info) {
  HY_TRY_ASSIGN(auto owner, GetInfoOwnership(info));
  const mode_t mode = info.mode.SyscallMode();

  if (info.IsDir()) {
    // EEXIST is let through so that a tree can be copied into a directory that is already there.
    if (RetryEintr([&] { return ::mkdir(target.c_str(), mode); }) != 0 && errno != EEXIST) {
      return Unexpected(NewPathError("mkdir", target, errno));
    }
    // Ownership goes before the mode because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    HY_TRY(mirrorOwner(source, target, owner));
    // Set before the children exist: a read-only source stays read-only.
    if (::chmod(target.c_str(), mode) != 0) {
      Error err = NewPathError("chmod", target, errno);
      return Unexpected(Errorf("unable to mirror permissions of %s to %s: %s", source, target, err));
    }
    HY_TRY_ASSIGN(auto names, ReadDirNames(source));
    for (const std::string& name : names) {
      const std::string child = JoinPath(source, name);
      HY_TRY_ASSIGN(auto child_info, Lstat(child));
      HY_TRY(copyTree(child, JoinPath(target, name), child_info));
    }
    return Ok();
  }

  if (info.mode.bits() & FileMode::Symlink) {
    std::string text(4096, '\0');
    ssize_t n;
    for (;;) {
      n = ::readlink(source.c_str(), text.data(), text.size());
      if (n < 0) {
        return Unexpected(NewPathError("readlink", source, errno));
      }
      // readlink cuts a long text without an error, so a completely filled buffer may be
      // incomplete: 4096 bytes returned means another try with 8192.
      if (static_cast<std::size_t>(n) < text.size()) break;
      text.resize(text.size() * 2);
    }
    // readlink adds no terminator; the length it returned is the only end of the text.
    text.resize(n);
    // symlink does not replace anything, so a target name already in use fails here with EEXIST.
    if (RetryEintr([&] { return ::symlink(text.c_str(), target.c_str()); }) != 0) {
      Error err = NewLinkError("symlink", text, target, errno);
      return Unexpected(Errorf("unable to link %s to %s: %s", source, target, err));
    }
    HY_TRY(mirrorOwner(source, target, owner));
    return Ok();
  }

  // Devices, sockets and pipes end the whole copy with an error instead of being left out
  // silently.
  if (!info.mode.IsRegular()) {
    return Unexpected(Errorf("cannot copy %s with type %s", source, info.mode.String()));
  }

  HY_TRY_ASSIGN(int in_fd, openFile(source, O_RDONLY));
  FdCloser in(in_fd);
  HY_TRY_ASSIGN(int out_fd, openFile(target, O_WRONLY | O_CREAT | O_TRUNC, mode));
  FdCloser out(out_fd);
  if (RetryEintr([&] { return ::fchown(out.get(), owner.uid, owner.gid); }) != 0) {
    Error err = NewPathError("chown", target, errno);
    return Unexpected(Errorf("unable to mirror ownership of %s to %s: %s", source, target, err));
  }
  // The mode given to open is reduced by the umask and ignored for an existing file, so it is set
  // again here, after fchown for the same reason as with directories.
  if (::fchmod(out.get(), mode) != 0) {
    Error err = NewPathError("chmod", target, errno);
    return Unexpected(Errorf("unable to mirror permissions of %s to %s: %s", source, target, err));
  }
  auto copied = streamCopy(in.get(), source, out.get(), target);
  if (!copied) {
    return Unexpected(Errorf("unable to fully copy %s to %s: %s", source, target, copied.error()));
  }
  // Closed by hand, since some file systems report a failed write only at close and a destructor
  // could not pass that on.
  if (out.Close() != 0) {
    Error err = NewPathError("close", target, errno);
    return Unexpected(Errorf("unable to fully copy %s to %s: destination close error: %s", source, target, err));
  }
  if (*copied != info.size) {
    return Unexpected(Errorf("unable to fully copy %s to %s: %d/%d copied", source, target, *copied, info.size));
  }
  return Ok();
}

// Calls fn for a directory before its children. ErrSkipDir from a directory passes over its
// contents; from any other entry it passes over the rest of the directory that holds it. If fn
// returns it for b among the files a, b and c of d, c is not visited and the walk goes on after d.
Status walkPreorder(const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (!info.IsDir()) {
    return fn(path, &info, nullptr);
  }
  // Listed before fn runs so that one call can carry both the directory and its listing error;
  // entries fn adds to the directory are not seen.
  auto names = ReadDirNames(path);
  Status self = fn(path, &info, names ? nullptr : &names.error());
  if (!names || !self) {
    return self;
  }
  for (const std::string& name : *names) {
    const std::string child = JoinPath(path, name);
    auto child_info = Lstat(child);
    if (!child_info) {
      // The entry was listed but could not be examined, so fn gets a null info and must look at
      // the error first. ErrSkipDir here drops only this entry.
      Status r = fn(child, nullptr, &child_info.error());
      if (!r && !isSkipDir(r)) return r;
      continue;
    }
    Status r = walkPreorder(child, *child_info, fn);
    if (!r && (!child_info->IsDir() || !isSkipDir(r))) {
      return r;
    }
  }
  return Ok();
}

// Calls fn for a directory after its children, which lets fn remove what it is given. Whether to
// descend has to be settled earlier, hence the separate predicate.
Status visitPostorder(const Context& ctx, const std::string& path, const FileInfo& info,
                      const DescendPredicate& predicate, const WalkFunc& fn) {
  if (!info.IsDir()) {
    return fn(path, &info, nullptr);
  }
  auto names = ReadDirNames(path);
  const Error* list_err = names ? nullptr : &names.error();
  // The predicate is asked even when the listing failed, and receives that error.
  Status descend = predicate(path, info, list_err);
  // Any failed status from the predicate means "do not descend" and is then dropped; the directory
  // itself still reaches fn.
  if (list_err != nullptr || !descend) {
    return fn(path, &info, list_err);
  }
  for (const std::string& name : *names) {
    // Checked before each child, so a cancelled walk stops between entries and fn is not called
    // for the directories still open above.
    if (auto err = ctx.Err()) {
      return Unexpected(*err);
    }
    const std::string child = JoinPath(path, name);
    auto child_info = Lstat(child);
    if (!child_info) {
      Status r = fn(child, nullptr, &child_info.error());
      if (!r && !isSkipDir(r)) return r;
      continue;
    }
    Status r = visitPostorder(ctx, child, *child_info, predicate, fn);
    if (!r) {
      // Only a directory's own ErrSkipDir is absorbed here. From a file it is returned, which
      // skips the remaining siblings and also the call of fn for their directory.
      if (child_info->IsDir() && isSkipDir(r)) continue;
      return r;
    }
  }
  return fn(path, &info, nullptr);
}

// Removes name inside the directory dirfd; display names it in errors.
Status removeAt(int dirfd, const std::string& name, const std::string& display) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) {
    return Ok();
  }
  const int unlink_err = errno;
  // Linux answers EISDIR for a directory and POSIX names EPERM, but EPERM can also mean a file
  // that may not be removed; the open below tells them apart.
  if (unlink_err != EISDIR && unlink_err != EPERM) {
    return Unexpected(NewPathError("unlinkat", display, unlink_err));
  }
  // Never follow a link while descending: only what lies below is removed.
  int fd = RetryEintr([&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    // Not a directory after all, so the first unlink's error is the true reason and is the one
    // reported.
    if (errno == ENOTDIR || errno == ELOOP) return Unexpected(NewPathError("unlinkat", display, unlink_err));
    return Unexpected(NewPathError("openat", display, errno));
  }
  // On success the stream owns fd, and closedir closes it; only the failure branch closes it
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Unexpected(NewPathError("fdopendir", display, err));
  }
  auto names = internal::ReadNames(dir, display);
  if (!names) {
    ::closedir(dir);
    return Unexpected(names.error());
  }
  std::optional<Error> first;
  for (const std::string& n : *names) {
    // Children are removed relative to this open directory, so renaming it in the meantime does
    // not change which entries are hit.
    Status s = removeAt(::dirfd(dir), n, display + "/" + n);
    // A failure does not stop the siblings: as much as possible is removed and the first error is
    // kept.
    if (!s && !first) first = s.error();
  }
  ::closedir(dir);
  // With a child left over the directory cannot be empty, so rmdir is not tried and the child's
  // more telling error is returned.
  if (first) {
    return Unexpected(*first);
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Unexpected(NewPathError("unlinkat", display, errno));
  }
  return Ok();
}

}  // namespace

Status Walk(std::string_view root, const WalkFunc& fn) {
  const std::string r(root);
  auto info = Lstat(r);
  // A root that cannot be examined is still reported to fn, with a null info, and fn decides
  // whether that is an error.
  Status s = info ? walkPreorder(r, *info, fn) : fn(r, nullptr, &info.error());
  if (isSkipDir(s)) return Ok();
  return s;
}

Status WalkPostorder(const Context& ctx, std::string_view root, const DescendPredicate& predicate, const WalkFunc& fn) {
  const std::string r(root);
  auto info = Lstat(r);
  Status s = info ? visitPostorder(ctx, r, *info, predicate, fn) : fn(r, nullptr, &info.error());
  if (isSkipDir(s)) return Ok();
  return s;
}

Status WalkDepth(const Context& ctx, std::string_view root, int n, const WalkFunc& fn) {
  // Depth is measured in slashes: for root "/a/b" and n = 1 the limit is 2 + 1 = 3, so "/a/b/c" is
  // visited but not entered. With n = 0 only the root is visited.
  const auto limit = std::count(root.begin(), root.end(), '/') + n;
  auto predicate = [limit](const std::string& path, const FileInfo&, const Error*) -> Status {
    if (std::count(path.begin(), path.end(), '/') == limit) {
      return Unexpected(ErrSkipDir);
    }
    return Ok();
  };
  return WalkPostorder(ctx, root, predicate, fn);
}

Status CopyTree(std::string_view source, std::string_view target) {
  HY_TRY_ASSIGN(auto info, Lstat(source));
  return copyTree(std::string(source), std::string(target), info);
}

Status CopyFile(std::string_view source, std::string_view target) {
  const std::string src(source);
  const std::string dst(target);
  // Uses Stat where CopyTree uses Lstat: a link given as source is copied as the file it names.
  auto info = Stat(src);
  if (!info) {
    return Unexpected(Errorf("unable to copy %s to %s: %w", src, dst, info.error()));
  }
  if (!info->mode.IsRegular()) {
    return Unexpected(Errorf("unable to copy %s to %s: not a regular file", src, dst));
  }
  auto in_fd = openFile(src, O_RDONLY);
  if (!in_fd) {
    return Unexpected(Errorf("unable to copy %s to %s: %w", src, dst, in_fd.error()));
  }
  FdCloser in(*in_fd);
  // The mode only matters when the file is created, and the umask applies to it; unlike CopyTree,
  // owner and mode are not mirrored afterwards.
  auto out_fd = openFile(dst, O_WRONLY | O_CREAT | O_TRUNC, info->mode.SyscallMode());
  if (!out_fd) {
    return Unexpected(Errorf("unable to copy %s to %s: %w", src, dst, out_fd.error()));
  }
  FdCloser out(*out_fd);
  auto copied = streamCopy(in.get(), src, out.get(), dst);
  if (!copied) {
    return Unexpected(Errorf("unable to copy %s to %s: %w", src, dst, copied.error()));
  }
  if (out.Close() != 0) {
    Error err = NewPathError("close", dst, errno);
    return Unexpected(Errorf("unable to copy %s to %s: destination close error: %s", src, dst, err));
  }
  if (*copied != info->size) {
    return Unexpected(Errorf("unable to copy %s to %s: %d/%d copied", src, dst, *copied, info->size));
  }
  return Ok();
}

Status Mkdir(std::string_view dirpath, FileMode perm, std::string_view owner, std::string_view group) {
  const std::string p(dirpath);
  if (RetryEintr([&] { return ::mkdir(p.c_str(), perm.SyscallMode()); }) != 0) {
    return Unexpected(NewPathError("mkdir", p, errno));
  }
  // The directory exists before its owner is set, so a failure here leaves it behind with the
  // creator's ownership.
  return Lchown(p, owner, group);
}

Status MkdirAll(std::string_view dirpath, FileMode perm, std::string_view owner, std::string_view group) {
  auto info = Stat(dirpath);
  if (info) {
    // An existing directory is accepted as it is; its mode and owner are not changed.
    if (info->IsDir()) return Ok();
    return Unexpected(NewPathError("mkdir", std::string(dirpath), ENOTDIR));
  }
  if (!IsNotExist(info.error())) {
    return Unexpected(info.error());
  }
  // The lexical parent; repeated or trailing slashes do not make a level.
  std::string_view trimmed = dirpath;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view parent = ".";
  // "/a/b//" is trimmed to "/a/b" and gives "/a", "/a" gives "/", and a bare "a" keeps ".", so the
  // recursion ends at a directory that exists.
  if (auto i = trimmed.rfind('/'); i != std::string_view::npos) {
    parent = trimmed.substr(0, i);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) parent = "/";
  }
  HY_TRY(MkdirAll(parent, perm, owner, group));
  // Parents were made with the same mode and owner. If another process creates this level first,
  // mkdir fails with EEXIST and that error is returned.
  return Mkdir(dirpath, perm, owner, group);
}

Status RemoveAll(std::string_view path) {
  if (path.empty()) {
    return Unexpected(errors::New("refusing to unlink empty path"));
  }
  // Compared after cleaning so that spellings such as "//" or "/a/.." are caught as well.
  if (CleanPath(path) == "/") {
    return Unexpected(errors::New("refusing to unlink path '/'"));
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view base = trimmed;
  std::string parent = ".";
  if (auto i = trimmed.rfind('/'); i != std::string_view::npos) {
    base = trimmed.substr(i + 1);
    // "/x" has its only slash at index 0, where the substring would be empty, so the root is named
    // outright.
    parent = i == 0 ? "/" : std::string(trimmed.substr(0, i));
  }
  // "x/." and "x/.." name a directory above what they seem to.
  if (base == "." || base == "..") {
    return Unexpected(NewPathError("RemoveAll", std::string(path), EINVAL));
  }
  int dirfd = RetryEintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dirfd < 0) {
    // Without the parent there is nothing to remove, which counts as success.
    if (errno == ENOENT) return Ok();
    return Unexpected(NewPathError("open", parent, errno));
  }
  FdCloser closer(dirfd);
  return removeAt(dirfd, std::string(base), std::string(path));
}

Status RemoveAllAt(int dirfd, std::string_view name, std::string_view display) {
  // The name must be a single element: a slash would let the lookup pass through other
  // directories, possibly by way of links.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Unexpected(NewPathError("RemoveAll", std::string(display), EINVAL));
  }
  return removeAt(dirfd, std::string(name), std::string(display));
}

Status CreateEmptyFile(std::string_view name) {
  // O_TRUNC empties a file that already exists, and 0666 is reduced by the umask for a new one.
  HY_TRY_ASSIGN(int fd, openFile(std::string(name), O_RDWR | O_CREAT | O_TRUNC, 0666));
  if (::close(fd) != 0) {
    return Unexpected(NewPathError("close", std::string(name), errno));
  }
  return Ok();
}

Result<bool> FileExists(std::string_view path) {
  auto info = Stat(path);
  if (info) return true;
  // Only "does not exist" answers false; other failures, such as a denied lookup, leave the
  // question open and are returned as errors.
  if (IsNotExist(info.error())) return false;
  return Unexpected(info.error());
}

}  // namespace halyard::util
