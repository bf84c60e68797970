// A job directory opened once, without following links, for the readers of
// files that content writes there (metrics samples, traces). The directory
// belongs to the job's account, which can replace any file by a link to
// something only the server may read, or by a FIFO that would hold a read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.h"

namespace halyard::api::jobs::v1 {

extern const Error ErrNotRegularFile;

class JobDirectory {
 public:
  // A missing directory has no files; a link in its place is refused.
  [[nodiscard]] static Result<std::shared_ptr<JobDirectory>> Open(std::string path);
  ~JobDirectory();
  JobDirectory(const JobDirectory&) = delete;
  JobDirectory& operator=(const JobDirectory&) = delete;

  const std::string& Path() const { return path_; }
  // The names in the directory.
  [[nodiscard]] Result<std::vector<std::string>> Names() const;
  // A descriptor (the caller closes it) of name when it is a regular file;
  // -1 when it is absent; ErrNotRegularFile for anything else (a link, a
  // FIFO, a directory).
  [[nodiscard]] Result<int> OpenRegular(const std::string& name) const;
  // The size of name when it is a regular file; none when it is absent or
  // anything else.
  [[nodiscard]] Result<std::optional<int64_t>> RegularSize(const std::string& name) const;

 private:
  JobDirectory(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;  // -1: the directory does not exist
};

}  // namespace halyard::api::jobs::v1
