/*
 * Wraps the POSIX calls for file status, content and directory listings, and turns their failures
 * into errors that carry the errno. Status records pass through FileInfoFromStat, which translates
 * the mode and keeps the raw record beside it. Failures go through NewPathError, from which
 * ErrnoOf and IsNotExist later recover the number. The functions hold no shared state; those that
 * open a descriptor close it on each way out and read errno before that close can change it.
 */
#include "util/file_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/filepath.h"
#include "util/internal/dir_names.h"
#include "util/internal/retry_eintr.h"

namespace halyard::util {

// The nine permission bits have the same values in both forms and are copied; the type and the
// three special bits are translated one by one.
FileMode FileMode::FromStat(mode_t st_mode) {
  uint32_t m = st_mode & 0777;
  switch (st_mode & S_IFMT) {
    case S_IFBLK:
      m |= Device;
      break;
    case S_IFCHR:
      // Character devices carry both bits, so a test for Device alone matches block and character
      // devices.
      m |= Device | CharDevice;
      break;
    case S_IFDIR:
      m |= Dir;
      break;
    case S_IFIFO:
      m |= NamedPipe;
      break;
    case S_IFLNK:
      m |= Symlink;
      break;
    case S_IFSOCK:
      m |= Socket;
      break;
    default:
      break;
  }
  if (st_mode & S_ISGID) m |= Setgid;
  if (st_mode & S_ISUID) m |= Setuid;
  if (st_mode & S_ISVTX) m |= Sticky;
  return FileMode(m);
}

// Undoes FromStat except for the file type, which is dropped: Dir | Setgid | 0750 gives 02750.
mode_t FileMode::SyscallMode() const {
  mode_t m = bits_ & Perm;
  if (bits_ & Setuid) m |= S_ISUID;
  if (bits_ & Setgid) m |= S_ISGID;
  if (bits_ & Sticky) m |= S_ISVTX;
  return m;
}

std::string FileMode::String() const {
  // Letter i stands for bit 31 - i, so the order must follow the constants in FileMode: 'd' is bit
  // 31, 'L' bit 27 and '?' bit 19.
  static constexpr std::string_view kTypes = "dalTLDpSugct?";
  static constexpr std::string_view kRwx = "rwxrwxrwx";
  std::string out;
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (bits_ & (1u << (31 - i))) out.push_back(kTypes[i]);
  }
  if (out.empty()) out.push_back('-');
  for (std::size_t i = 0; i < kRwx.size(); ++i) {
    // Bit 8 is the owner's read bit and bit 0 the others' execute bit, so 0640 gives "rw-r-----".
    out.push_back((bits_ & (1u << (8 - i))) ? kRwx[i] : '-');
  }
  return out;
}

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// The change time matters because a program can set the modification time back after a rewrite,
// which itself updates the change time.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
         sameTime(a.st_ctim, b.st_ctim);
}

bool StatusSettled(const timespec& changed) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A change time of whole seconds is taken for a file system that keeps
  // no finer ones (FAT keeps two).
  const int64_t tick = changed.tv_nsec == 0 ? 2'000'000'000 : 20'000'000;
  // The nanosecond difference may be negative and is made up by the seconds: from 10.990 s to
  // 11.005 s is 1000 ms - 985 ms = 15 ms, still within the 20 ms tick. A change time in the future
  // gives a negative age and so counts as unsettled.
  const int64_t age =
      (static_cast<int64_t>(now.tv_sec) - changed.tv_sec) * 1'000'000'000 + (now.tv_nsec - changed.tv_nsec);
  return age > tick;
}

FileInfo FileInfoFromStat(std::string_view path, const struct stat& st) {
  FileInfo info;
  info.name = BasePath(path);
  info.size = st.st_size;
  info.mode = FileMode::FromStat(st.st_mode);
  info.mod_time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Must be stored as a plain struct stat, the exact type FileInfo::Stat asks the any for.
  info.sys = st;
  return info;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + ErrnoText(errno_); }

std::string LinkError::Message() const { return op_ + " " + old_ + " " + new_ + ": " + ErrnoText(errno_); }

Error NewPathError(std::string op, std::string path, int err) {
  return errors::Make<PathError>(std::move(op), std::move(path), err);
}

Error NewLinkError(std::string op, std::string oldname, std::string newname, int err) {
  return errors::Make<LinkError>(std::move(op), std::move(oldname), std::move(newname), err);
}

// A PathError anywhere among the causes wins over a LinkError, even one nearer to err.
int ErrnoOf(const Error& err) {
  if (const auto* p = errors::As<PathError>(err)) return p->Errno();
  if (const auto* l = errors::As<LinkError>(err)) return l->Errno();
  return 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

Result<FileInfo> Stat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return Unexpected(NewPathError("stat", p, errno));
  }
  return FileInfoFromStat(p, st);
}

Result<FileInfo> Lstat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return Unexpected(NewPathError("lstat", p, errno));
  }
  return FileInfoFromStat(p, st);
}

namespace internal {

Result<std::vector<std::string>> ReadNames(DIR* dir, std::string_view display) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it is cleared before each call to tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return Unexpected(NewPathError("readdirent", std::string(display), errno));
      return names;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace internal

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(NewPathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = internal::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Unexpected(NewPathError("open", path, errno));
  auto out = ReadAll(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // Non-blocking open: a named pipe without a writer must not hang the caller.
  int fd = internal::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return Unexpected(NewPathError("open", path, errno));
  // The open descriptor is examined, not the path, so the file checked is the very one read below
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Unexpected(NewPathError("read", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Gives a directory the same "is a directory" reason that ReadFile gets from read.
    if (S_ISDIR(st.st_mode)) return Unexpected(NewPathError("read", path, EISDIR));
    return Unexpected(errors::New("read " + path + ": not a regular file"));
  }
  // The limit is inclusive: with a limit of 10, ten bytes are returned and an eleventh makes the
  // call fail. A chunk is counted before it is appended, so out never grows past the limit.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Unexpected(NewPathError("read", path, err));
    }
    if (n == 0) break;
    // The size can change after fstat, so the bound is checked while reading.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Unexpected(errors::New("read " + path + ": file too large (more than " + std::to_string(limit) + " bytes)"));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = internal::RetryEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); });
  if (fd < 0) return Unexpected(NewPathError("open", path, errno));
  size_t done = 0;
  // One write may take only part of the data; done is where the next one resumes. Empty data skips
  // the loop and leaves an empty file.
  while (done < data.size()) {
    ssize_t n = internal::RetryEintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Unexpected(NewPathError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // EINTR from close leaves the descriptor closed on Linux and the data
  // written, so it is not a failure; retrying could close another file.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(NewPathError("close", path, errno));
  return Ok();
}

Result<std::vector<std::string>> ReadDirNames(std::string_view path) {
  std::string p(path);
  // O_DIRECTORY makes a path that is no directory fail here, as an "open" error, instead of later.
  int fd = internal::RetryEintr([&] { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    return Unexpected(NewPathError("open", p, errno));
  }
  // On success dir owns fd and closedir closes both; only the failure branch closes fd itself.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Unexpected(NewPathError("fdopendir", p, err));
  }
  auto names = internal::ReadNames(dir, p);
  ::closedir(dir);
  if (!names) return names;
  std::sort(names->begin(), names->end());
  return names;
}

Result<std::vector<FileInfo>> ReadDir(std::string_view path) {
  HY_TRY_ASSIGN(auto names, ReadDirNames(path));
  std::vector<FileInfo> infos;
  infos.reserve(names.size());
  for (const std::string& name : names) {
    // An entry whose status cannot be read, perhaps because it was removed after the listing,
    // fails the whole call.
    HY_TRY_ASSIGN(auto info, Lstat(JoinPath(path, name)));
    infos.push_back(std::move(info));
  }
  return infos;
}

}  // namespace halyard::util
