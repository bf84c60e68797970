/*
 * Fills the store's package records from the lock and freeze files that lie in bundle directories.
 * MigratePackagesToStore works through batches of bundles and hands each one to a migrator, which
 * reads and parses the files first and then writes in a single transaction. Bundles that use the
 * same virtual environment are tied together by its path and build time, so one of them can bring
 * records to the others or take them over. The outcome is kept in PackagesMigrated, and an
 * optional second pass asks the store for bundles to retry.
 */
#include "builders/package_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "config/configuration.h"
#include "store/bundles.h"
#include "store/errors.h"
#include "util/fmt.h"

namespace halyard::builders {

namespace {

constexpr size_t kMaxLine = 65536;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The pieces point into text, which has to outlive them. A final newline adds no empty line:
// "a\n\nb\n" gives a, an empty line and b.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Error sysErr(std::string_view op, const std::string& path, int e) {
  return errors::New(Sprintf("%s %s: %s", op, path, std::strerror(e)));
}

// The files lie where content can write: links are refused, and only
// regular files are read.
struct opened {
  std::string text;
  store::TimePoint modified;
};

// O_NOFOLLOW guards just the last part of a path, so callers open one directory at a time and pass
// each name relative to the one above. path serves the error text alone, and the caller has to
// close the result.
Result<int> openDir(int at, const std::string& name, const std::string& path) {
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(sysErr("open", path, errno));
  return fd;
}

Result<opened> readRegular(int dirfd, const std::string& name, const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then checked
  // on the open descriptor, so the file judged is the file read, even if the name is replaced in
  // between.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Unexpected(sysErr("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Unexpected(errors::New(Sprintf("open %s: not a regular file", path)));
  }
  opened o;
  o.modified = store::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Unexpected(sysErr("read", path, e));
    }
    if (n == 0) break;
    o.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return o;
}

struct fd {
  int v = -1;
  ~fd() {
    if (v >= 0) ::close(v);
  }
};

}  // namespace

// Collects into a map, so a repeated name keeps its last version and the records come out sorted
// by name. "numpy==1.26.4" gives that name and version, a bare "numpy" an empty version, and a
// line with a space but no "==" is skipped.
Result<std::vector<store::PackageRecord>> parsePythonPackages(std::string_view text) {
  std::map<std::string, std::string> byName;
  for (std::string_view raw : splitLines(text)) {
    if (raw.size() > kMaxLine) return Unexpected(errors::New("bufio.Scanner: token too long"));
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with("#")) continue;
    std::string name, version;
    if (size_t at = line.find("=="); at != std::string_view::npos) {
      name = line.substr(0, at);
      version = line.substr(at + 2);
    } else {
      if (line.find(' ') != std::string_view::npos) continue;
      name = line;
    }
    byName[name] = version;
  }
  std::vector<store::PackageRecord> out;
  for (const auto& [name, version] : byName) {
    store::PackageRecord r;
    r.Language = std::string(store::PackageLanguagePython);
    r.Name = name;
    r.Version = version;
    out.push_back(std::move(r));
  }
  return out;
}

// Reads paragraphs of "Field: value" lines parted by blank lines. The first colon splits, so later
// ones stay in the value, and an indented line is joined to the field above with one space.
std::vector<store::PackageRecord> parseRLock(std::string_view text) {
  std::vector<std::map<std::string, std::string>> paragraphs;
  std::map<std::string, std::string> current;
  std::string lastField;
  for (std::string_view line : splitLines(text)) {
    if (trim(line).empty()) {
      if (!current.empty()) paragraphs.push_back(std::move(current));
      current.clear();
      continue;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !lastField.empty()) {
      current[lastField] += " " + std::string(trim(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    lastField = std::string(trim(line.substr(0, colon)));
    current[lastField] = std::string(trim(line.substr(colon + 1)));
  }
  if (!current.empty()) paragraphs.push_back(std::move(current));
  std::vector<store::PackageRecord> out;
  // Starts at 1 because the first paragraph is taken as the file's header: three paragraphs give
  // two records.
  for (size_t i = 1; i < paragraphs.size(); i++) {
    store::PackageRecord r;
    r.Language = std::string(store::PackageLanguageR);
    r.Name = paragraphs[i]["Package"];
    r.Version = paragraphs[i].contains("Version") ? paragraphs[i]["Version"] : "";
    if (auto h = paragraphs[i].find("Hash"); h != paragraphs[i].end()) r.Hash = {h->second, true};
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

class defaultPackageMigrator final : public PackageMigrator {
 public:
  defaultPackageMigrator(std::shared_ptr<store::Store> s, std::string dir, std::shared_ptr<zqlog::Logger> l)
      : cstore_(std::move(s)), pyEnvMountDir_(std::move(dir)), lgr_(std::move(l)) {}

  // When migrate fails, the outcome is written here, outside its transaction: true for a unique
  // constraint, where the work counts as done, false for other errors. In the false case the first
  // error is still returned, so the caller can report it. If saving the record fails as well, that
  // error is returned instead.
  Status MigrateBundlePackages(store::BundleRecord bundle) override {
    Status st = migrate(bundle);
    if (st) return st;
    const bool counts = errors::Is(st.error(), store::ErrorUniqueConstraint);
    // Another server migrated the same environment at the same time.
    bundle.PackagesMigrated = {counts, true};
    if (auto w = store::UpdateBundleRecord(*cstore_, bundle); !w) {
      lgr_->Errorf("Error updating bundle record for app %d bundle %d: %s", bundle.AppId, bundle.Id.Int64(),
                   w.error().Message());
      return w;
    }
    if (counts) return {};
    return st;
  }

 private:
  struct pythonPackages {
    std::vector<store::PackageRecord> rows;
    store::TimePoint modified;
    std::string venvPath;
  };

  Result<std::vector<store::PackageRecord>> readR(const std::string& bundleDir) {
    fd b{::open(bundleDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (b.v < 0) return Unexpected(sysErr("open", bundleDir, errno));
    HY_TRY_ASSIGN(int dir, openDir(b.v, "stowaway", bundleDir + "/stowaway"));
    fd d{dir};
    HY_TRY_ASSIGN(auto file, readRegular(d.v, "stowaway.lock", bundleDir + "/stowaway/stowaway.lock"));
    return parseRLock(file.text);
  }

  Result<pythonPackages> readPython(const store::BundleRecord& bundle, const std::string& bundleDir) {
    fd b{::open(bundleDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (b.v < 0) return Unexpected(sysErr("open", bundleDir, errno));
    const std::string pyDir = bundleDir + "/python";
    HY_TRY_ASSIGN(int dir, openDir(b.v, "python", pyDir));
    fd d{dir};
    char target[4096];
    ssize_t n = ::readlinkat(d.v, "env", target, sizeof target - 1);
    if (n < 0) return Unexpected(sysErr("readlink", pyDir + "/env", errno));
    namespace fs = std::filesystem;
    const fs::path link = fs::path(std::string(target, static_cast<size_t>(n))).lexically_normal();
    const fs::path base = fs::path(pyEnvMountDir_).lexically_normal();
    // A comparison of path text, without touching the disk. With a mount directory of /envs,
    // /envs/12/ab gives 12/ab and is accepted, while /envs/../other normalizes to /other, gives
    // ../other and is refused.
    const fs::path rel = link.lexically_relative(base);
    if (!link.is_absolute() || rel.empty() || *rel.begin() == "..") {
      return Unexpected(errors::New(Sprintf("environment link %s/env points outside %s", pyDir, pyEnvMountDir_)));
    }
    pythonPackages out;
    out.venvPath = rel.string();
    // The freeze file comes first; on any failure to read it, not just absence, the lock file is
    // tried. The time kept in modified belongs to whichever file was read.
    auto file = readRegular(d.v, "environment-freeze.txt", pyDir + "/environment-freeze.txt");
    if (!file) {
      const std::string lock = pyDir + "/requirements.txt.lock";
      lgr_->Warnf("package_migration: environment freeze not found, using lockfile %s (bundle %d, app %d)", lock,
                  bundle.Id.Int64(), bundle.AppId);
      file = readRegular(d.v, "requirements.txt.lock", lock);
      if (!file) return Unexpected(file.error());
    }
    out.modified = file->modified;
    HY_TRY_ASSIGN(out.rows, parsePythonPackages(file->text));
    return out;
  }

  // The files are read before the transaction opens, so an unreadable one ends the attempt before
  // any package row is touched, and the transaction does not wait for these reads.
  Status migrate(store::BundleRecord& bundle) {
    const std::string dir = bundle.DirPath();
    std::optional<std::vector<store::PackageRecord>> rRows;
    std::optional<pythonPackages> py;
    if (bundle.RVersion.Valid) {
      HY_TRY_ASSIGN(auto rows, readR(dir));
      rRows = std::move(rows);
    }
    if (bundle.PyVersion.Valid) {
      HY_TRY_ASSIGN(auto p, readPython(bundle, dir));
      py = std::move(p);
    }
    return store::InNewTransaction(*cstore_, [&](store::Store& tx) -> Status {
      HY_TRY_ASSIGN(auto current, store::GetBundle(tx, bundle.Id));
      // Looked up again inside the transaction: the caller's copy may be old, and a bundle
      // finished in the meantime is left as it is.
      if (current.PackagesMigrated.Valid && current.PackagesMigrated.Bool) return {};
      if (rRows) {
        HY_TRY(store::DeletePackageRecordsByBundleIdAndLanguage(tx, bundle.Id, store::PackageLanguageR));
        for (auto& r : *rRows) r.BundleId = bundle.Id;
        HY_TRY(store::CreatePackageRecords(tx, *rRows));
      }
      if (py) HY_TRY(recordPython(tx, current, *py));
      current.PackagesMigrated = {true, true};
      HY_TRY(store::UpdateBundleRecord(tx, current));
      bundle = current;
      return {};
    });
  }

  Status recordPython(store::Store& tx, store::BundleRecord& bundle, pythonPackages& py) {
    // Stored before the lookups below, so the search by path can find this bundle among those
    // sharing the environment.
    bundle.VenvPath = {py.venvPath, true};
    HY_TRY(store::UpdateBundleRecord(tx, bundle));
    HY_TRY_ASSIGN(auto built, store::GetVenvBuildTime(tx, py.venvPath));
    HY_TRY_ASSIGN(auto sharing, store::GetBundlesByVenvPath(tx, py.venvPath));
    // A newer file replaces the records of the bundles sharing this environment: 3 packages and 2
    // bundles give 6 rows. Otherwise, equal times included, the Python records already stored for
    // one of those bundles are copied to this one.
    if (py.modified > built) {
      HY_TRY(store::DeletePackageRecordsByVenvPath(tx, py.venvPath));
      std::vector<store::PackageRecord> rows;
      for (const auto& b : sharing) {
        for (auto r : py.rows) {
          r.BundleId = b.Id;
          rows.push_back(std::move(r));
        }
      }
      HY_TRY(store::CreatePackageRecords(tx, rows));
      // Set on the record in hand too, because migrate writes that record once more at the end and
      // would otherwise put the old time back.
      bundle.VenvBuiltAt = {py.modified, true};
      HY_TRY(store::UpdateVenvBuildTime(tx, py.venvPath, py.modified));
      return {};
    }
    std::vector<store::PackageRecord> kept;
    for (const auto& b : sharing) {
      HY_TRY_ASSIGN(auto rows, store::GetPackageRecordsByBundleId(tx, b.Id));
      if (rows.empty()) continue;
      for (auto& r : rows) {
        if (r.Language == store::PackageLanguagePython) {
          r.Id = 0;
          r.BundleId = bundle.Id;
          kept.push_back(std::move(r));
        }
      }
      break;
    }
    // Has to follow the loop above, since the rows just copied may be this bundle's own.
    HY_TRY(store::DeletePackageRecordsByBundleIdAndLanguage(tx, bundle.Id, store::PackageLanguagePython));
    HY_TRY(store::CreatePackageRecords(tx, kept));
    bundle.VenvBuiltAt = {built, true};
    return store::UpdateBundleRecord(tx, bundle);
  }

  std::shared_ptr<store::Store> cstore_;
  std::string pyEnvMountDir_;
  std::shared_ptr<zqlog::Logger> lgr_;
};

}  // namespace

std::shared_ptr<PackageMigrator> NewPackageMigrator(std::shared_ptr<store::Store> cstore, std::string pyEnvMountDir,
                                                    std::shared_ptr<zqlog::Logger> logger) {
  return std::make_shared<defaultPackageMigrator>(std::move(cstore), std::move(pyEnvMountDir), std::move(logger));
}

// Runs on the calling thread, pauses included. An error while fetching a batch ends that pass but
// not the function, so the retry pass can still run.
void MigratePackagesToStore(std::shared_ptr<store::Store> cstore, const std::string& pyEnvMountDir,
                            const config::ApplicationConfig& settings, std::shared_ptr<zqlog::Logger> logger) {
  auto log = logger->WithField("service", std::string("package-migration"));
  auto migrator = NewPackageMigrator(cstore, pyEnvMountDir, log);
  auto pass = [&](bool retries) {
    log->Infof("Starting migration of package information for active bundles");
    for (;;) {
      auto batch = store::GetBundlesRequiringPackageMigration(*cstore, static_cast<int>(settings.PackageMigrationBatchSize),
                                                              retries);
      if (!batch) {
        log->Errorf("Error getting bundles requiring package migration: %s", batch.error().Message());
        return;
      }
      if (batch->empty()) return;
      log->Infof("Acquired %d bundles for package migration", static_cast<int64_t>(batch->size()));
      int succeeded = 0;
      for (const auto& b : *batch) {
        log->Infof("Migrating package info: app %d bundle %d", b.AppId, b.Id.Int64());
        if (auto st = migrator->MigrateBundlePackages(b); !st) {
          log->Warnf("Couldn't migrate packages for app %d bundle %d: %s", b.AppId, b.Id.Int64(), st.error().Message());
        } else {
          succeeded++;
        }
      }
      // On retry a failed bundle may be handed out again, so a batch without one success stops the
      // pass; otherwise the same bundles could come round forever. One success in a batch of 5 is
      // enough to go on.
      if (retries && succeeded == 0) {
        log->Warnf("Package migration retry failed for all %d bundles; stopping", static_cast<int64_t>(batch->size()));
        return;
      }
      const Duration pause = settings.PackageMigrationBatchInterval.Get();
      log->Infof("Completed package migration for this batch; waiting %s", DurationString(pause));
      std::this_thread::sleep_for(pause.chrono());
    }
  };
  pass(false);
  if (settings.PackageMigrationRetryEnabled) pass(true);
  log->Infof("Done migrating package information for active bundles");
}

}  // namespace halyard::builders
