// File systems behind the static file services: a directory on disk and two
// layers over any file system, one that never reports a modification time
// older than a moving minimum (so browsers revalidate after a reload) and one
// that refuses directories without index.html (so nothing is ever listed).
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/file_info.h"
#include "util/io.h"

namespace halyard::util {

// An opened file or directory of a FileSystem.
class File : public io::ReadCloser {
 public:
  // Moves the read position as lseek does (SEEK_SET, SEEK_CUR, SEEK_END);
  // returns the new position.
  [[nodiscard]] virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Up to count entries of a directory (all of them when count <= 0), in the
  // order the system lists them; with count > 0 the end is io::ErrEOF.
  [[nodiscard]] virtual Result<std::vector<FileInfo>> Readdir(int count) = 0;
  [[nodiscard]] virtual Result<FileInfo> Stat() = 0;
  // The descriptor behind the file, so that a listener can send it from the
  // kernel; -1 when there is none. Valid while the file is open.
  virtual int Fd() const { return -1; }
};

// Files by slash-separated name, as the HTTP file server asks for them.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens name; a missing file fails with an error for which IsNotExist holds.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> Open(std::string_view name) = 0;
};

// The files below root. Names are cleaned as rooted paths, and opening never
// resolves to anything outside root, through ".." or through a symbolic link;
// such names fail as missing files.
std::shared_ptr<FileSystem> NewDirFileSystem(std::string root);
// The same for the opens of one answer, which may open several files: the
// root is opened once, at the first open, and held until the file system
// goes. Not safe for concurrent use.
std::shared_ptr<FileSystem> NewHeldDirFileSystem(std::string root);

// Reports every opened file's modification time as no older than the
// minimum in force when it was opened. Safe for concurrent use.
class ModTimestampedFileSystem final : public FileSystem {
 public:
  ModTimestampedFileSystem(std::chrono::system_clock::time_point min_time, std::shared_ptr<FileSystem> fs)
      : minTime_(min_time), fs_(std::move(fs)) {}

  Result<std::unique_ptr<File>> Open(std::string_view name) override;
  // Moves the minimum to now; files opened earlier keep theirs.
  void Touch();
  // The minimum in force now.
  std::chrono::system_clock::time_point MinTime();

 private:
  std::chrono::system_clock::time_point minTime_;
  std::shared_ptr<FileSystem> fs_;
  std::shared_mutex mtLock_;  // guards minTime_
};

std::shared_ptr<ModTimestampedFileSystem> NewModTimestampedFileSystem(std::chrono::system_clock::time_point min_time,
                                                                      std::shared_ptr<FileSystem> fs);

// Opens a directory only when it has an index.html; otherwise fails with
// that file's error (a missing file), so the file server never lists one.
// With oneAnswer, for the opens of one answer only (not safe for concurrent
// use): the index a directory's open found is kept for the open of that
// index which the file server makes next, instead of opened a second time.
class DirectoryListingDisabledFileSystem final : public FileSystem {
 public:
  explicit DirectoryListingDisabledFileSystem(std::shared_ptr<FileSystem> fs, bool oneAnswer = false)
      : fs_(std::move(fs)), oneAnswer_(oneAnswer) {}

  Result<std::unique_ptr<File>> Open(std::string_view name) override;

 private:
  std::shared_ptr<FileSystem> fs_;
  const bool oneAnswer_;
  std::string indexName_;
  std::unique_ptr<File> index_;
};

}  // namespace halyard::util
