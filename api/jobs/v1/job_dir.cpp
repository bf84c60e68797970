/*
 * Holds a job's directory as one descriptor, so the listing, open and size calls work on the
 * directory found at open time even if its path is later renamed or replaced. A missing directory
 * is kept as descriptor -1, which those calls answer as empty or absent before any system call.
 */
#include "api/jobs/v1/job_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::api::jobs::v1 {

const Error ErrNotRegularFile = errors::New("not a regular file");

Result<std::shared_ptr<JobDirectory>> JobDirectory::Open(std::string path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied first because building the error allocates and may change it.
    const int err = errno;
    if (err != ENOENT) return std::unexpected(util::NewPathError("open", path, err));
  }
  return std::shared_ptr<JobDirectory>(new JobDirectory(std::move(path), fd));
}

JobDirectory::~JobDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::string>> JobDirectory::Names() const {
  std::vector<std::string> names;
  if (fd_ < 0) return names;
  // A fresh open of "." has its own read position, so each call lists from the start; a dup of fd_
  // would share one. closedir then closes this descriptor and leaves fd_ open.
  const int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return std::unexpected(util::NewPathError("open", path_, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return std::unexpected(util::NewPathError("open", path_, err));
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Result<int> JobDirectory::OpenRegular(const std::string& name) const {
  if (fd_ < 0) return -1;
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; the fstat
  // check then rejects it.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return -1;
    if (err == ELOOP) return std::unexpected(Errorf("%s: %w", util::JoinPath(path_, name), ErrNotRegularFile));
    return std::unexpected(util::NewPathError("open", util::JoinPath(path_, name), err));
  }
  struct stat st {};
  // The type is read from the open descriptor, so the file checked is the file returned.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Errorf("%s: %w", util::JoinPath(path_, name), ErrNotRegularFile));
  }
  return fd;
}

Result<std::optional<int64_t>> JobDirectory::RegularSize(const std::string& name) const {
  if (fd_ < 0) return std::optional<int64_t>();
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<int64_t>();
    return std::unexpected(util::NewPathError("stat", util::JoinPath(path_, name), err));
  }
  // A link is examined itself, not its target, so it yields none here where OpenRegular returns an
  // error.
  if (!S_ISREG(st.st_mode)) return std::optional<int64_t>();
  return std::optional<int64_t>(static_cast<int64_t>(st.st_size));
}

}  // namespace halyard::api::jobs::v1
