// File status values and the errors of failed file operations, shared by the
// directory-tree helpers, archive extraction and the static file systems.
// Operation failures read "op path: reason" with the system's reason text.
#pragma once

#include <sys/stat.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::util {

// Type and permission bits of a file. The type bits are the high bits, so a
// mode prints as "drwxr-x---" and a named pipe as "prw-r--r--".
class FileMode {
 public:
  static constexpr uint32_t Dir = 1u << 31;
  static constexpr uint32_t Append = 1u << 30;
  static constexpr uint32_t Exclusive = 1u << 29;
  static constexpr uint32_t Temporary = 1u << 28;
  static constexpr uint32_t Symlink = 1u << 27;
  static constexpr uint32_t Device = 1u << 26;
  static constexpr uint32_t NamedPipe = 1u << 25;
  static constexpr uint32_t Socket = 1u << 24;
  static constexpr uint32_t Setuid = 1u << 23;
  static constexpr uint32_t Setgid = 1u << 22;
  static constexpr uint32_t CharDevice = 1u << 21;
  static constexpr uint32_t Sticky = 1u << 20;
  static constexpr uint32_t Irregular = 1u << 19;
  static constexpr uint32_t Type = Dir | Symlink | NamedPipe | Socket | Device | CharDevice | Irregular;
  static constexpr uint32_t Perm = 0777;

  constexpr FileMode() = default;
  constexpr FileMode(uint32_t bits) : bits_(bits) {}  // NOLINT: modes read as numbers

  // The mode of a status record's st_mode.
  static FileMode FromStat(mode_t st_mode);

  constexpr uint32_t bits() const { return bits_; }
  constexpr bool IsDir() const { return (bits_ & Dir) != 0; }
  constexpr bool IsRegular() const { return (bits_ & Type) == 0; }
  constexpr uint32_t PermBits() const { return bits_ & Perm; }
  // Permission bits plus set-user-id, set-group-id and sticky as mode_t.
  mode_t SyscallMode() const;
  // Type letters ('-' when none) followed by rwxrwxrwx.
  std::string String() const;

  friend constexpr bool operator==(FileMode, FileMode) = default;

 private:
  uint32_t bits_ = 0;
};

// What a status call reports about one entry. sys holds the struct stat the
// value was made from; values made elsewhere may hold nothing or another type.
struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  FileMode mode;
  std::chrono::system_clock::time_point mod_time;
  std::any sys;

  bool IsDir() const { return mode.IsDir(); }
  // The status record when sys holds one, else nullptr.
  const struct stat* Stat() const { return std::any_cast<struct stat>(&sys); }
};

// The information of a status record, named by the base name of path.
FileInfo FileInfoFromStat(std::string_view path, const struct stat& st);

// Whether two status records of a path name the very same, unchanged file:
// a file replaced by a rename has another inode, one rewritten in place
// another change time (and mostly size and modification time).
bool SameFile(const struct stat& a, const struct stat& b);

// Whether any write from now on shows in a status whose change time is
// changed: that time lies a timestamp tick or more in the past. A rewrite in
// place within the tick of the change before keeps size, times and inode, so
// content read earlier than that must not be kept for it.
bool StatusSettled(const timespec& changed);

// The failure of a file operation on one path: "op path: reason".
class PathError : public ErrorDetail {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// The failure of an operation on two paths: "op old new: reason".
class LinkError : public ErrorDetail {
 public:
  LinkError(std::string op, std::string oldname, std::string newname, int err)
      : op_(std::move(op)), old_(std::move(oldname)), new_(std::move(newname)), errno_(err) {}
  std::string Message() const override;
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string old_;
  std::string new_;
  int errno_;
};

Error NewPathError(std::string op, std::string path, int err);
Error NewLinkError(std::string op, std::string oldname, std::string newname, int err);

// The system's reason text for an errno value, starting in lower case
// ("no such file or directory").
std::string ErrnoText(int err);

// The errno carried by err or its causes, 0 when there is none.
int ErrnoOf(const Error& err);
// Whether err says that a file does not exist (ENOENT).
bool IsNotExist(const Error& err);

// Status of path, following symbolic links. Fails with a PathError "stat".
[[nodiscard]] Result<FileInfo> Stat(std::string_view path);
// Status of path itself. Fails with a PathError "lstat".
[[nodiscard]] Result<FileInfo> Lstat(std::string_view path);

// The whole content of path. Fails with a PathError "open" or "read".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// The whole content of path when it is a regular file of at most limit
// bytes. Anything else (a device, a pipe, a directory, a larger file) fails
// before more than limit bytes are held, so endless or huge inputs cannot
// exhaust memory: "read <path>: not a regular file", "read <path>: file too
// large (more than <limit> bytes)", or a PathError "open", "read".
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, size_t limit);
// Writes data to path, created with mode (less the umask) when missing and
// truncated otherwise. Fails with a PathError "open", "write" or "close";
// after a failed write the file may hold part of data.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Everything left to read from fd (which stays open); path names it in a
// PathError "read".
[[nodiscard]] Result<std::string> ReadAll(int fd, const std::string& path);

// The names in directory path, sorted by byte order, without "." and "..".
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(std::string_view path);
// The entries of directory path by name, each with its own (lstat) status.
[[nodiscard]] Result<std::vector<FileInfo>> ReadDir(std::string_view path);

}  // namespace halyard::util
