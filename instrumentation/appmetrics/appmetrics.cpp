/*
 * Appends metric samples as JSON lines to a size-limited file and keeps older content as gzip
 * backups. AppMetricsWriter encodes a sample, takes its mutex, checks that the open file is still
 * the one under its name, and passes the line to RotatingFile, which has no lock of its own. When
 * a line would not fit, the file is closed, renamed, compressed and replaced by a fresh one, and
 * surplus backups are deleted. Once the job directory is open, file operations go through its
 * descriptor, so they stay with that directory even if its path changes.
 */
#include "instrumentation/appmetrics/appmetrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "config/configuration.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::instrumentation::appmetrics {
namespace {

constexpr std::string_view kBackupSuffix = ".jsonl.gz";

std::string stem(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

std::string EncodeSample(const MetricSample& s) {
  // The ordered variant keeps insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["timestamp"] = util::FormatTime(s.Timestamp, util::kRFC3339Nano, false);
  j["cpu_fraction"] = s.CPUFraction;
  j["memory_bytes"] = s.MemoryBytes;
  if (s.Connections) {
    j["connections"] = *s.Connections;
  } else {
    j["connections"] = nullptr;
  }
  j["process_id"] = s.ProcessId;
  return j.dump();
}

// Takes ownership of dirfd, which the destructor closes. The file itself is opened by the first
// Write.
RotatingFile::RotatingFile(int dirfd, std::string name, int64_t maxBytes, int maxBackups)
    : dirfd_(dirfd), name_(std::move(name)), maxBytes_(maxBytes), maxBackups_(maxBackups) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dirfd_ >= 0) ::close(dirfd_);
}

// O_NOFOLLOW on the last component and openat on the directory's descriptor:
// a link planted under the name makes the open fail instead of redirecting it.
Status RotatingFile::openCurrent() {
  int fd = ::openat(dirfd_, name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(util::NewPathError("open", name_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno ? errno : EINVAL;
    ::close(fd);
    return Unexpected(util::NewPathError("open", name_, err));
  }
  fd_ = fd;
  // An existing file is appended to, so its present length counts toward the limit.
  size_ = st.st_size;
  return Ok();
}

bool RotatingFile::CurrentExists() const {
  // With nothing open there is nothing to compare, and Write opens the file itself.
  if (fd_ < 0) return true;
  struct stat named {}, open {};
  if (::fstatat(dirfd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstat(fd_, &open) != 0) return false;
  // Device and inode together identify a file, and the open descriptor keeps the inode number from
  // being reused after a removal.
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

Status RotatingFile::Write(std::string_view data) {
  if (fd_ < 0) HY_TRY(openCurrent());
  // Filling the limit exactly is allowed: with a limit of 1000 and 950 bytes written, 50 more fit
  // and 51 rotate. An empty file takes even an oversized record, since rotating could not make it
  // fit.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > maxBytes_) HY_TRY(Rotate());
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(util::NewPathError("write", name_, errno));
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The descriptor is closed and cleared first, so a failure in a later step leaves fd_ at -1 and
// the next Write tries to open the file anew.
Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st {};
  if (::fstatat(dirfd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    auto now = std::chrono::system_clock::now();
    std::string base = stem(name_) + "-" + util::FormatTime(now, "2006-01-02T15-04-05.000", true);
    std::string moved = base + ".jsonl";
    // Two rotations within one millisecond share a base name, so a taken name is retried with
    // "-1", then "-2".
    for (int i = 1; ::faccessat(dirfd_, (moved + ".gz").c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; i++) {
      moved = base + "-" + std::to_string(i) + ".jsonl";
    }
    if (::renameat(dirfd_, name_.c_str(), dirfd_, moved.c_str()) != 0) {
      return Unexpected(util::NewPathError("rename", name_, errno));
    }
    Status st2 = compress(moved, moved + ".gz");
    ::unlinkat(dirfd_, moved.c_str(), 0);
    HY_TRY(st2);
    pruneBackups();
  }
  return openCurrent();
}

Status RotatingFile::compress(const std::string& from, const std::string& to) {
  int in = ::openat(dirfd_, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Unexpected(util::NewPathError("open", from, errno));
  int out = ::openat(dirfd_, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Unexpected(util::NewPathError("open", to, err));
  }
  // On success gz owns out and gzclose closes it, so out is closed by hand only when this call
  // fails.
  gzFile gz = ::gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    return Unexpected(Errorf("gzip %s: cannot start", to));
  }
  char buf[64 * 1024];
  Status result = Ok();
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Unexpected(util::NewPathError("read", from, errno));
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      result = Unexpected(Errorf("gzip %s: write failed", to));
      break;
    }
  }
  // Closing writes out what zlib still buffers, so its failure counts as a failed backup, but an
  // earlier error is the one kept.
  if (::gzclose(gz) != Z_OK && result) result = Unexpected(Errorf("gzip %s: close failed", to));
  ::close(in);
  return result;
}

void RotatingFile::pruneBackups() {
  // closedir closes the descriptor it was given, so the scan works on a duplicate. The duplicate
  // shares its read position with dirfd_, hence the rewind: a later scan would otherwise start
  // where the last one ended.
  int fd = ::dup(dirfd_);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  ::rewinddir(dir);
  const std::string prefix = stem(name_) + "-";
  std::vector<std::string> backups;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix) && n.ends_with(kBackupSuffix)) backups.emplace_back(n);
  }
  ::closedir(dir);
  // The UTC time in the names sorts oldest first.
  std::sort(backups.begin(), backups.end());
  const size_t keep = static_cast<size_t>(std::max(maxBackups_, 0));
  // Adding keep to i avoids the unsigned wrap of size minus keep. With 3 backups and keep 2 only
  // index 0 is removed; with 1 backup nothing is.
  for (size_t i = 0; i + keep < backups.size(); i++) ::unlinkat(dirfd_, backups[i].c_str(), 0);
}

Status RotatingFile::Close() {
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Unexpected(util::NewPathError("close", name_, errno));
  return Ok();
}

Status AppMetricsWriter::Write(const MetricSample& sample) {
  std::string line = EncodeSample(sample);
  std::lock_guard lock(mu_);
  // If the name is gone, Rotate finds nothing to move and just opens a new file. If another
  // regular file has taken the name, that one is moved aside as a backup.
  if (!logger_->CurrentExists()) HY_TRY(logger_->Rotate());
  line.push_back('\n');
  return logger_->Write(line);
}

Status AppMetricsWriter::Close() {
  std::lock_guard lock(mu_);
  return logger_->Close();
}

Result<std::shared_ptr<AppMetricsWriter>> NewAppMetricsWriter(const std::string& jobDir, int64_t maxSizeMb,
                                                              int maxBackups) {
  int dirfd = ::open(jobDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    if (errno == ENOENT) return Unexpected(Errorf("job directory does not exist: %s", jobDir));
    return Unexpected(util::NewPathError("open", jobDir, errno));
  }
  // The RotatingFile now owns dirfd. A maxSizeMb of 1 gives a limit of 1048576 bytes.
  auto file = std::make_unique<RotatingFile>(dirfd, std::string(MetricsFileName), maxSizeMb * 1024 * 1024, maxBackups);
  return std::make_shared<AppMetricsWriter>(std::move(file));
}

Result<std::shared_ptr<AppMetricsWriter>> NewAppMetricsWriter(const std::string& jobDir,
                                                              const config::OpenTelemetryConfig& cfg) {
  return NewAppMetricsWriter(jobDir, cfg.PersistenceMaxSizeMb, static_cast<int>(cfg.PersistenceNumBackups));
}

}  // namespace halyard::instrumentation::appmetrics
