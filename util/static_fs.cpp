/*
 * Opens files below a root directory, with two wrappers that can be laid over any FileSystem.
 * dirFileSystem opens a name beneath its root with openat2 or, where that is unavailable, by
 * comparing resolved paths, and returns a dirFile that owns the descriptor.
 * ModTimestampedFileSystem wraps opened files so that they report a modification time no earlier
 * than minTime_, which Touch sets to the present under a lock. DirectoryListingDisabledFileSystem
 * opens a directory only if its index.html opens too, and can keep that index for a following
 * Open.
 */
#include "util/static_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "util/filepath.h"
#include "util/internal/retry_eintr.h"

namespace halyard::util {
namespace {

using internal::RetryEintr;

// Owns fd_ until closeAll sets it to -1; from then on reading, seeking, listing and Stat answer
// ErrClosed.
class dirFile final : public File {
 public:
  dirFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~dirFile() override { closeAll(); }
  int Fd() const override { return fd_; }

  io::IOResult Read(std::span<char> buf) override {
    if (fd_ < 0) return io::IOResult{0, io::ErrClosed};
    ssize_t n = RetryEintr([&] { return ::read(fd_, buf.data(), buf.size()); });
    if (n < 0) return io::IOResult{0, NewPathError("read", name_, errno)};
    // read also returns 0 for an empty buffer, which must not be taken for the end of the file.
    if (n == 0 && !buf.empty()) return io::IOResult{0, io::ErrEOF};
    return io::IOResult{static_cast<std::size_t>(n), std::nullopt};
  }

  Status Close() override {
    if (fd_ < 0) return Unexpected(io::ErrClosed);
    if (closeAll() != 0) return Unexpected(NewPathError("close", name_, errno));
    return Ok();
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return Unexpected(io::ErrClosed);
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return Unexpected(NewPathError("seek", name_, errno));
    return static_cast<int64_t>(pos);
  }

  Result<std::vector<FileInfo>> Readdir(int count) override {
    if (fd_ < 0) return Unexpected(io::ErrClosed);
    // The stream is opened at the first call and kept, so a later call goes on where the last one
    // stopped.
    if (dir_ == nullptr) {
      // closedir closes the descriptor its stream was made from, so the stream gets a duplicate
      // and fd_ remains usable on its own.
      int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return Unexpected(NewPathError("readdirent", name_, errno));
      dir_ = ::fdopendir(dup);
      if (dir_ == nullptr) {
        int err = errno;
        ::close(dup);
        return Unexpected(NewPathError("readdirent", name_, err));
      }
    }
    std::vector<FileInfo> out;
    while (count <= 0 || static_cast<int>(out.size()) < count) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return Unexpected(NewPathError("readdirent", name_, errno));
        break;
      }
      std::string_view entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return Unexpected(NewPathError("lstat", JoinPath(name_, entry), errno));
      }
      out.push_back(FileInfoFromStat(entry, st));
    }
    // For a caller reading in batches an empty batch is the end. With count <= 0 an empty
    // directory is simply an empty list.
    if (count > 0 && out.empty()) return Unexpected(io::ErrEOF);
    return out;
  }

  // Read once: the file servers ask again for the same answer (the layers
  // that check a directory's index, then the server itself).
  Result<FileInfo> Stat() override {
    if (fd_ < 0) return Unexpected(io::ErrClosed);
    // The first result is kept, so a change to the file after it does not show through this
    // object.
    if (!statted_) {
      if (::fstat(fd_, &st_) != 0) return Unexpected(NewPathError("stat", name_, errno));
      statted_ = true;
    }
    return FileInfoFromStat(name_, st_);
  }

 private:
  int closeAll() {
    if (dir_ != nullptr) {
      ::closedir(dir_);
      dir_ = nullptr;
    }
    // Comes last, so that errno is still this call's when Close reports it. fd_ is dropped even on
    // failure: Linux has released the number by then, and a second close could hit another file.
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

  int fd_;
  std::string name_;
  DIR* dir_ = nullptr;
  struct stat st_ {};
  bool statted_ = false;
};

// With holdRoot the descriptor of the root is kept once opened, so openat2 goes on using that
// directory even if the path later names another. Without it the path is looked up at each Open.
class dirFileSystem final : public FileSystem {
 public:
  dirFileSystem(std::string root, bool holdRoot) : root_(root.empty() ? "." : std::move(root)), holdRoot_(holdRoot) {}
  ~dirFileSystem() override {
    if (heldRoot_ >= 0) ::close(heldRoot_);
  }

  Result<std::unique_ptr<File>> Open(std::string_view name) override {
    const std::string rooted = CleanPath("/" + std::string(name));
    // RESOLVE_BENEATH rejects absolute paths, so "/a/b" is opened as "a/b" and "/" as ".".
    const std::string rel = rooted == "/" ? "." : rooted.substr(1);
    const std::string full = JoinPath(root_, rel);
    HY_TRY_ASSIGN(int fd, openBeneath(rel, full));
    return std::unique_ptr<File>(std::make_unique<dirFile>(fd, full));
  }

 private:
  // Opens rel below root_ without leaving it; an escape reads as a missing
  // file so that it cannot be told from one.
  Result<int> openBeneath(const std::string& rel, const std::string& full) {
    int root_fd = heldRoot_;
    // O_PATH needs no read permission on the root, which serves only as the starting point for
    // openat2.
    if (root_fd < 0) root_fd = RetryEintr([&] { return ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (root_fd < 0) return Unexpected(NewPathError("open", full, errno));
    open_how how{};
    // O_NONBLOCK: a named pipe must not stall the request.
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    // The kernel answers EXDEV to a step out of the root. That includes every absolute symlink,
    // even one pointing back inside; relative links that stay below the root work.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = RetryEintr([&] { return ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how); });
    // Saved now, because closing root_fd could overwrite errno.
    const int err = errno;
    if (holdRoot_) {
      heldRoot_ = root_fd;
    } else {
      ::close(root_fd);
    }
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS comes from a kernel without openat2, EPERM from some seccomp filters that block it.
    if (err == ENOSYS || err == EPERM) return openChecked(full);
    return Unexpected(NewPathError("open", full, err == EXDEV ? ENOENT : err));
  }

  // Where openat2 is unavailable: open, then compare resolved paths.
  Result<int> openChecked(const std::string& full) {
    int fd = RetryEintr([&] { return ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return Unexpected(NewPathError("open", full, errno));
    char resolved_root[PATH_MAX];
    char resolved[PATH_MAX];
    if (::realpath(root_.c_str(), resolved_root) == nullptr || ::realpath(full.c_str(), resolved) == nullptr) {
      ::close(fd);
      return Unexpected(NewPathError("open", full, ENOENT));
    }
    const std::string r = resolved_root;
    const std::string p = resolved;
    // The slash test keeps siblings out: with root /srv/www, /srv/www2/a has the prefix but a '2'
    // where '/' must be. A root of "/" already ends in its slash. Since p differs from r and
    // starts with it, p[r.size()] exists.
    if (p != r && !(p.starts_with(r) && (r == "/" || p[r.size()] == '/'))) {
      ::close(fd);
      return Unexpected(NewPathError("open", full, ENOENT));
    }
    return fd;
  }

  std::string root_;
  const bool holdRoot_;
  int heldRoot_ = -1;
};

// A file whose status never reports a modification time before minTime.
class minimumModFile final : public File {
 public:
  minimumModFile(std::unique_ptr<File> file, std::chrono::system_clock::time_point min_time)
      : file_(std::move(file)), minTime_(min_time) {}

  io::IOResult Read(std::span<char> buf) override { return file_->Read(buf); }
  Status Close() override { return file_->Close(); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }
  Result<std::vector<FileInfo>> Readdir(int count) override { return file_->Readdir(count); }
  int Fd() const override { return file_->Fd(); }
  Result<FileInfo> Stat() override {
    HY_TRY_ASSIGN(FileInfo info, file_->Stat());
    // With minTime_ at 12:00 a file from 10:00 reports 12:00, while one from 13:00 keeps its own
    // time.
    info.mod_time = std::max(info.mod_time, minTime_);
    return info;
  }

 private:
  std::unique_ptr<File> file_;
  std::chrono::system_clock::time_point minTime_;
};

}  // namespace

std::shared_ptr<FileSystem> NewDirFileSystem(std::string root) {
  return std::make_shared<dirFileSystem>(std::move(root), false);
}

std::shared_ptr<FileSystem> NewHeldDirFileSystem(std::string root) {
  return std::make_shared<dirFileSystem>(std::move(root), true);
}

std::shared_ptr<ModTimestampedFileSystem> NewModTimestampedFileSystem(std::chrono::system_clock::time_point min_time,
                                                                      std::shared_ptr<FileSystem> fs) {
  return std::make_shared<ModTimestampedFileSystem>(min_time, std::move(fs));
}

Result<std::unique_ptr<File>> ModTimestampedFileSystem::Open(std::string_view name) {
  HY_TRY_ASSIGN(auto file, fs_->Open(name));
  // The minimum is read once per Open, so a file that is already open does not notice a later
  // Touch.
  return std::unique_ptr<File>(std::make_unique<minimumModFile>(std::move(file), MinTime()));
}

std::chrono::system_clock::time_point ModTimestampedFileSystem::MinTime() {
  std::shared_lock lock(mtLock_);
  return minTime_;
}

void ModTimestampedFileSystem::Touch() {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(mtLock_);
  minTime_ = now;
}

Result<std::unique_ptr<File>> DirectoryListingDisabledFileSystem::Open(std::string_view name) {
  std::unique_ptr<File> file;
  // Hands over the index kept by an earlier call: after Open("docs/"), Open("docs/index.html")
  // needs no second open. It is given out once, and only Stat has been called on it, so reading
  // starts at the beginning.
  if (index_ && name == indexName_) {
    file = std::move(index_);
  } else {
    HY_TRY_ASSIGN(file, fs_->Open(name));
  }
  auto info = file->Stat();
  if (!info) {
    (void)file->Close();
    return Unexpected(info.error());
  }
  if (!info->IsDir()) {
    return file;
  }
  std::string index(name);
  // "docs/" and "docs" both give "docs/index.html"; a doubled slash would not match the name asked
  // for next.
  if (!index.empty() && index.back() == '/') index.pop_back();
  index += "/index.html";
  auto index_file = fs_->Open(index);
  // A directory whose index cannot be opened is not handed out; the caller gets the index's error
  // instead.
  if (!index_file) {
    (void)file->Close();
    return Unexpected(index_file.error());
  }
  auto index_info = (*index_file)->Stat();
  if (!index_info) {
    (void)(*index_file)->Close();
    (void)file->Close();
    return Unexpected(index_info.error());
  }
  // The kept index takes the place of one from an earlier directory that nobody asked for.
  if (oneAnswer_) {
    indexName_ = std::move(index);
    index_ = std::move(*index_file);
  } else {
    (void)(*index_file)->Close();
  }
  return file;
}

}  // namespace halyard::util
