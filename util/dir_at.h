// Walking and changing trees that other accounts can write, through
// descriptors: every directory is opened beneath its parent's descriptor
// without following a link and entries are examined without following
// them, so a directory swapped for a link between a listing and a change
// redirects nothing outside. The Python janitors use it; RemoveAllAt in
// dirtree.h removes beneath such a descriptor.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::util {

// A directory descriptor that is closed with its holder.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens root (reached as the caller names it: it is the caller's own
// configured place) and then each element of rel beneath the one before,
// never following a link. A link or a non-directory on the way fails with
// a PathError "openat" carrying ENOTDIR, a ".." element with EINVAL; an
// empty rel opens root.
[[nodiscard]] Result<DirFd> OpenDirBeneath(std::string_view root, std::string_view rel);

// One directory entry and its own status (a link's, not its target's).
struct EntryAt {
  std::string name;
  struct stat st {};
};

// The entries of the directory open as fd, in name order; entries that
// vanish between the listing and their status are left out. display names
// the directory in errors.
[[nodiscard]] Result<std::vector<EntryAt>> ReadDirAt(int fd, std::string_view display);

// A directory of a walk, open while its visitor runs.
struct DirAt {
  int fd = -1;
  std::string path;  // root joined with the names on the way, for messages
  std::vector<EntryAt> entries;
};

// Whether the walk enters a sub-directory entry of parent.
using EnterAt = std::function<bool(const DirAt& parent, const EntryAt& entry)>;
// Sees each directory once, before any of its sub-directories; it may
// change the directory through its descriptor. An error ends the walk.
using VisitAt = std::function<Status(const DirAt& dir)>;

// Walks the directory rel beneath root (opened as OpenDirBeneath does) and
// the directories beneath it, depth first in name order.
// A sub-directory that vanished or is no longer a directory when it is
// opened is not entered; any other failure to open or list one ends the
// walk with its PathError.
[[nodiscard]] Status WalkDirsAt(std::string_view root, std::string_view rel, const EnterAt& enter,
                                const VisitAt& visit);

}  // namespace halyard::util
