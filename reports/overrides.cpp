/*
 * Keeps each variant's overrides as files in its own directory and moves them to and from process
 * directories. Set, Copy and Import take a mutex for the variant, then the lock file in its
 * directory, and meet in setLocked, which replaces the content and raises the version last. Get
 * and Export take neither lock and rely on each file being swapped in by a rename. Writes go
 * through stagedFile, whose destructor removes what was not committed, so an early return through
 * HY_TRY needs no cleanup of its own.
 */
#include "reports/overrides.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "config/accessors.h"
#include "config/configuration.h"
#include "util/dir_at.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/random.h"

namespace halyard::reports {

const Error ErrOnlyRDSOverrides = errors::New("only rds overrides exist");
const Error ErrOnlyJSONOverrides = errors::New("only json overrides exist");

namespace {

// Taken by writers of one variant in this process; other processes are kept
// out by the lock file.
class processLocks {
 public:
  // Callers with the same key share one mutex for as long as one of them holds the pointer. The
  // map keeps only weak pointers, and each call first drops the expired ones, so it does not grow
  // with every variant ever written.
  std::shared_ptr<std::mutex> forKey(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& weak = locks_[key];
    auto m = weak.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      weak = m;
    }
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// Allocated once and never destroyed, so it stays usable while other statics are being torn down
// at exit.
processLocks& locks() {
  static auto* l = new processLocks();
  return *l;
}

// Keeps the mutex alive as well as locked: the map holds only a weak pointer, so this shared one
// may be the last.
class heldProcessLock {
 public:
  explicit heldProcessLock(std::shared_ptr<std::mutex> m) : m_(std::move(m)), lock_(*m_) {}

 private:
  // Must stay declared before lock_. The lock is built from *m_, and destruction in reverse order
  // unlocks the mutex before the pointer can free it.
  std::shared_ptr<std::mutex> m_;
  std::unique_lock<std::mutex> lock_;
};

inline constexpr std::string_view kLockFile = ".lock";

// An exclusive advisory lock on the variant directory's lock file, released
// when the descriptor closes.
class fileLock {
 public:
  fileLock() = default;
  // The source is left at -1, so its destructor does not close the descriptor and drop the lock
  // the new object now owns.
  fileLock(fileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;
  ~fileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  static Result<fileLock> acquire(const std::string& variantDir) {
    const std::string path = util::JoinPath(variantDir, std::string(kLockFile));
    fileLock l;
    // O_CLOEXEC matters for the lock itself: flock belongs to the open file description, so a
    // child that inherited the descriptor would keep the lock after this process closed its own.
    // The file is created on first use and stays in the directory afterwards.
    l.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (l.fd_ < 0) return Unexpected(util::NewPathError("open", path, errno));
    // Blocks until the other holder lets go; a signal only restarts the wait. On another error the
    // local object closes the descriptor as it goes out of scope.
    while (::flock(l.fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Unexpected(util::NewPathError("flock", path, errno));
    }
    return l;
  }

 private:
  int fd_ = -1;
};

class fdHolder {
 public:
  explicit fdHolder(int fd) : fd_(fd) {}
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
  ~fdHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close it a
  // second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops because write may take only part of the data: if 4 of 10 bytes go out, the remaining 6 are
// offered next. Empty data makes no call and succeeds.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(util::NewPathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

struct owner {
  uid_t uid;
  gid_t gid;
};

// A file written beside its final name and renamed into place by commit, so
// the old content stays whole until the new one is, and a link planted
// under the name is replaced rather than followed. The new file is made
// exclusively and its owner set through its descriptor; an uncommitted one
// is removed.
class stagedFile {
 public:
  stagedFile(const stagedFile&) = delete;
  stagedFile& operator=(const stagedFile&) = delete;
  // Taking over dfd_ is what moves the duty to clean up: with -1 the source's destructor returns
  // at once and leaves the temporary file to the new object.
  stagedFile(stagedFile&& o) noexcept
      : dir_(std::move(o.dir_)), name_(std::move(o.name_)), tmp_(std::move(o.tmp_)), dfd_(std::exchange(o.dfd_, -1)) {}
  ~stagedFile() {
    if (dfd_ < 0) return;
    // An empty tmp_ means either that no file was created yet or that commit has renamed it; in
    // both cases there is nothing to remove.
    if (!tmp_.empty()) ::unlinkat(dfd_, tmp_.c_str(), 0);
    ::close(dfd_);
  }

  // Leaves a complete, closed file under a temporary name and touches nothing under the final one.
  // The directory descriptor stays open in the result, so the later rename or removal acts on the
  // same directory even if its path has changed meanwhile.
  static Result<stagedFile> write(const std::string& dir, std::string_view name, std::string_view data, mode_t mode,
                                  std::optional<owner> own) {
    stagedFile f(dir, std::string(name));
    f.dfd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.dfd_ < 0) return Unexpected(util::NewPathError("open", dir, errno));
    // The temporary file lies in the target directory because a rename cannot cross file systems.
    // For ".overrides.rds" the name is ".overrides.rds.tmp-" followed by the random text.
    const std::string tmpName = Sprintf("%s.tmp-%s", name, util::RandomString(10));
    const std::string tmpPath = util::JoinPath(dir, tmpName);
    fdHolder fd(::openat(f.dfd_, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return Unexpected(util::NewPathError("open", tmpPath, errno));
    // Recorded only after the exclusive open succeeded. Set earlier, a name clash would make the
    // destructor delete a file that belongs to someone else.
    f.tmp_ = tmpName;
    HY_TRY(writeAll(fd.get(), data, tmpPath));
    // Done before the rename, so the file never appears under its final name with the wrong owner.
    if (own && ::fchown(fd.get(), own->uid, own->gid) != 0) {
      return Unexpected(util::NewPathError("fchown", tmpPath, errno));
    }
    // Closed by hand because a late write error can surface here, and the holder's destructor
    // would swallow it. The descriptor is released first so that it is not closed twice.
    if (::close(fd.release()) != 0) return Unexpected(util::NewPathError("close", tmpPath, errno));
    return f;
  }

  [[nodiscard]] Status commit() {
    if (::renameat(dfd_, tmp_.c_str(), dfd_, name_.c_str()) != 0) {
      return Unexpected(util::NewLinkError("rename", util::JoinPath(dir_, tmp_), util::JoinPath(dir_, name_), errno));
    }
    // Tells the destructor that the temporary name is gone. When the rename fails the name stays
    // set and the file is removed.
    tmp_.clear();
    return Ok();
  }

 private:
  stagedFile(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  std::string dir_;
  std::string name_;
  std::string tmp_;
  int dfd_ = -1;
};

Status replaceFile(const std::string& dir, std::string_view name, std::string_view data, mode_t mode,
                   std::optional<owner> own) {
  HY_TRY_ASSIGN(auto f, stagedFile::write(dir, name, data, mode, own));
  return f.commit();
}

Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected(util::NewPathError("remove", path, errno));
  return Ok();
}

// The file's content, empty when it does not exist.
Result<std::string> readOptional(const std::string& path) {
  auto data = util::ReadFile(path);
  if (!data && util::IsNotExist(data.error())) return std::string();
  return data;
}

// The same for a file of a process's directory: never through a link and
// only a regular file (a pipe would block the server).
Result<std::string> readOptionalAt(int dfd, const std::string& dir, std::string_view name) {
  const std::string path = util::JoinPath(dir, std::string(name));
  // O_NOFOLLOW turns a link as the last element into an error. O_NONBLOCK lets the open of a pipe
  // without a writer return at once, so that the type check below is reached.
  fdHolder fd(::openat(dfd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::string();
    return Unexpected(util::NewPathError("open", path, errno));
  }
  struct stat st {};
  // Asks the open descriptor and not the name, so the file that was checked is the one that is
  // read.
  if (::fstat(fd.get(), &st) != 0) return Unexpected(util::NewPathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(Errorf("read %s: not a regular file", path));
  return util::ReadAll(fd.get(), path);
}

std::mutex& globalMu() {
  static auto* m = new std::mutex();
  return *m;
}

std::optional<OverridesManager>& globalManager() {
  static auto* m = new std::optional<OverridesManager>();
  return *m;
}

}  // namespace

OverridesManager::OverridesManager(std::string dir, std::shared_ptr<zqlog::Logger> logger)
    : dir_(std::move(dir)), logger_(std::move(logger)) {}

std::string OverridesManager::variantDir(const std::string& id) const { return util::JoinPath(dir_, id); }

// A missing file counts as version 0, but one that is present and unreadable as an integer is an
// error and does not restart the count. For example 3 is accepted, while 3.0, "3" and an empty
// file fail.
Result<int64_t> OverridesManager::readVersion(const std::string& id) const {
  const std::string path = util::JoinPath(variantDir(id), std::string(kOverridesVersionFile));
  auto text = util::ReadFile(path);
  if (!text) {
    if (util::IsNotExist(text.error())) return int64_t{0};
    return Unexpected(text.error());
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // test catches.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_number_integer()) {
    return Unexpected(Errorf("cannot decode the overrides version %s: not a JSON integer", path));
  }
  return j.get<int64_t>();
}

Status OverridesManager::writeVersion(const std::string& id, int64_t version) const {
  return replaceFile(variantDir(id), kOverridesVersionFile, std::to_string(version), 0600, std::nullopt);
}

// mkdir decides between racing creators: exactly one succeeds and the others get EEXIST, which
// getOrCreate looks for. A reader arriving before the version file is written still sees version
// 0, as readVersion gives 0 for a missing file.
Result<Overrides> OverridesManager::Create(const std::string& id) const {
  const std::string dir = variantDir(id);
  if (::mkdir(dir.c_str(), 0700) != 0) return Unexpected(util::NewPathError("mkdir", dir, errno));
  Overrides o;
  o.Id = id;
  HY_TRY(writeVersion(id, 0));
  return o;
}

Result<bool> OverridesManager::Has(const std::string& id) const {
  auto info = util::Stat(variantDir(id));
  if (info) return true;
  if (util::IsNotExist(info.error())) return false;
  return Unexpected(info.error());
}

Result<std::pair<Overrides, bool>> OverridesManager::Get(const std::string& id) const {
  const std::string dir = variantDir(id);
  HY_TRY(util::Stat(dir));
  Overrides o;
  o.Id = id;
  HY_TRY_ASSIGN(o.RDS, readOptional(util::JoinPath(dir, std::string(kOverridesRDSFile))));
  HY_TRY_ASSIGN(o.JSON, readOptional(util::JoinPath(dir, std::string(kOverridesJSONFile))));
  HY_TRY_ASSIGN(o.ParamsJSON, readOptional(util::JoinPath(dir, std::string(kParamsJSONFile))));
  HY_TRY_ASSIGN(o.Version, readVersion(id));
  // Content is tested before the halves, so stored parameter values let the record through even
  // when only one file of the pair is present.
  if (o.HasContent()) return std::pair{std::move(o), true};
  if (!o.RDS.empty()) return Unexpected(ErrOnlyRDSOverrides);
  if (!o.JSON.empty()) return Unexpected(ErrOnlyJSONOverrides);
  // Reached only when all three contents are empty; the version is still passed on, since a
  // cleared pair keeps its count.
  Overrides bare;
  bare.Id = id;
  bare.Version = o.Version;
  return std::pair{std::move(bare), false};
}

// The caller must hold both locks of the variant, because the version is read here and written
// back at the end. The new number comes from the disk and not from the argument: with 4 stored, a
// record that says 1 is saved as 5 and leaves with Version 5.
Status OverridesManager::setLocked(Overrides& overrides) const {
  const std::string dir = variantDir(overrides.Id);
  HY_TRY_ASSIGN(const int64_t n, readVersion(overrides.Id));
  // Parameter values win: a pair given along with them is not written, and the stored pair stays
  // as it is.
  if (!overrides.ParamsJSON.empty()) {
    HY_TRY(replaceFile(dir, kParamsJSONFile, overrides.ParamsJSON, 0600, std::nullopt));
  } else if (!overrides.RDS.empty()) {
    if (overrides.JSON.empty()) return Unexpected(ErrOnlyRDSOverrides);
    // Both halves are written before either replaces the stored one.
    HY_TRY_ASSIGN(auto rds, stagedFile::write(dir, kOverridesRDSFile, overrides.RDS, 0600, std::nullopt));
    // If this write fails, the destructor of rds removes its temporary file and both stored files
    // keep their old content.
    HY_TRY_ASSIGN(auto json, stagedFile::write(dir, kOverridesJSONFile, overrides.JSON, 0600, std::nullopt));
    HY_TRY(rds.commit());
    HY_TRY(json.commit());
  } else {
    if (!overrides.JSON.empty()) return Unexpected(ErrOnlyJSONOverrides);
    HY_TRY(removeIfPresent(util::JoinPath(dir, std::string(kOverridesRDSFile))));
    HY_TRY(removeIfPresent(util::JoinPath(dir, std::string(kOverridesJSONFile))));
  }
  // Comes after the content, so whoever sees the new number finds the new files in place. If a
  // step before it fails, the count and overrides.Version stay unchanged.
  HY_TRY(writeVersion(overrides.Id, n + 1));
  overrides.Version = n + 1;
  return Ok();
}

// The existence check gives a missing variant its status error before the lock file is tried. The
// locks are released in reverse order on return, after the version has been written.
Status OverridesManager::Set(Overrides& overrides) const {
  heldProcessLock held(locks().forKey(variantDir(overrides.Id)));
  HY_TRY(util::Stat(variantDir(overrides.Id)));
  HY_TRY_ASSIGN(auto fl, fileLock::acquire(variantDir(overrides.Id)));
  return setLocked(overrides);
}

// The flag tells whether the record had content, so a freshly created variant returns false just
// like an existing empty one.
Result<std::pair<Overrides, bool>> OverridesManager::getOrCreate(const std::string& id) const {
  HY_TRY_ASSIGN(const bool present, Has(id));
  if (present) return Get(id);
  auto created = Create(id);
  if (created) return std::pair{std::move(*created), false};
  // Another process made it first; its lock now orders the two writers.
  if (util::ErrnoOf(created.error()) == EEXIST) return Get(id);
  return Unexpected(created.error());
}

// Locks the target alone, so two copies running in opposite directions cannot wait for each other.
// The source is read in full before the target is created or changed.
Status OverridesManager::Copy(const std::string& sourceId, const std::string& targetId) const {
  heldProcessLock held(locks().forKey(variantDir(targetId)));
  HY_TRY_ASSIGN(const bool sourcePresent, Has(sourceId));
  if (!sourcePresent) return Clear(targetId);
  HY_TRY_ASSIGN(auto source, Get(sourceId));
  HY_TRY_ASSIGN(auto target, getOrCreate(targetId));
  // The three contents are replaced but Id stays the target's, which is what directs setLocked to
  // the right directory. The target's version is read again there, under the file lock.
  target.first.RDS = std::move(source.first.RDS);
  target.first.JSON = std::move(source.first.JSON);
  target.first.ParamsJSON = std::move(source.first.ParamsJSON);
  HY_TRY_ASSIGN(auto fl, fileLock::acquire(variantDir(targetId)));
  return setLocked(target.first);
}

Status OverridesManager::Clear(const std::string& id) const { return util::RemoveAll(variantDir(id)); }

Status OverridesManager::Export(const std::string& id, const std::string& directory, uid_t uid, gid_t gid) const {
  HY_TRY_ASSIGN(const bool present, Has(id));
  if (!present) return Ok();
  HY_TRY_ASSIGN(auto got, Get(id));
  // A variant without content leaves the directory untouched, including files that already lie
  // there under these names.
  if (!got.second) return Ok();
  const Overrides& o = got.first;
  const owner own{uid, gid};
  // Less the creation mask, which open applies.
  const mode_t mode = 0666;
  if (!o.ParamsJSON.empty()) HY_TRY(replaceFile(directory, kParamsJSONFile, o.ParamsJSON, mode, own));
  HY_TRY(replaceFile(directory, kOverridesRDSFile, o.RDS, mode, own));
  return replaceFile(directory, kOverridesJSONFile, o.JSON, mode, own);
}

Status OverridesManager::Import(const std::string& id, const std::string& directory) const {
  // The marker and the three files are all looked up through this one descriptor, so they come
  // from the same directory even if its path is swapped between the reads.
  fdHolder dfd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Unexpected(util::NewPathError("open", directory, errno));
  struct stat st {};
  // Only the presence of the marker counts: its content is not read and a link is not followed.
  // Without it the import succeeds and changes nothing. The marker is not removed, so a second
  // import stores the files again and raises the version once more.
  if (::fstatat(dfd.get(), std::string(kOverridesSavedFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Unexpected(util::NewPathError("lstat", util::JoinPath(directory, std::string(kOverridesSavedFile)), errno));
  }
  HY_TRY_ASSIGN(std::string rds, readOptionalAt(dfd.get(), directory, kOverridesRDSFile));
  HY_TRY_ASSIGN(std::string json, readOptionalAt(dfd.get(), directory, kOverridesJSONFile));
  HY_TRY_ASSIGN(std::string params, readOptionalAt(dfd.get(), directory, kParamsJSONFile));

  // Taken after the reads, so a failing file returns before the variant is created or changed, and
  // slow reads do not hold up other writers.
  heldProcessLock held(locks().forKey(variantDir(id)));
  HY_TRY_ASSIGN(auto target, getOrCreate(id));
  target.first.RDS = std::move(rds);
  target.first.JSON = std::move(json);
  target.first.ParamsJSON = std::move(params);
  HY_TRY_ASSIGN(auto fl, fileLock::acquire(variantDir(id)));
  return setLocked(target.first);
}

namespace {

// Defers an import until its owner calls Close, whose status is that of the import. It holds the
// manager by value, so it may outlive the one that made it.
class overridesImportCloser final : public io::Closer {
 public:
  overridesImportCloser(std::string id, std::string directory, OverridesManager manager)
      : id_(std::move(id)), directory_(std::move(directory)), manager_(std::move(manager)) {}
  Status Close() override { return manager_.Import(id_, directory_); }

 private:
  std::string id_;
  std::string directory_;
  OverridesManager manager_;
};

}  // namespace

std::shared_ptr<io::Closer> OverridesManager::NewImportCloser(const std::string& id,
                                                             const std::string& directory) const {
  return std::make_shared<overridesImportCloser>(id, directory, *this);
}

// Returns a copy made under the mutex, so a manager set later does not affect callers that already
// have theirs. The fallback is not stored: the configuration is consulted on each call until a
// manager has been set.
OverridesManager VariantOverridesManager() {
  std::lock_guard lock(globalMu());
  if (globalManager()) return *globalManager();
  auto cfg = config::Config();
  return OverridesManager(cfg ? config::VariantOverridesDir(cfg->Applications) : std::string(), nullptr);
}

void SetVariantOverridesManager(OverridesManager manager) {
  std::lock_guard lock(globalMu());
  globalManager() = std::move(manager);
}

}  // namespace halyard::reports
