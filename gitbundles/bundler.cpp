/*
 * Keeps a local bare clone of each Git repository URL up to date and cuts app bundles from it. A
 * fetch resolves the branch inside the clone, and the commit it returns becomes the record's
 * LastKnownCommit, which the change test and the archive step then read. So FetchAndUpdate has to
 * succeed, or the caller has to set that commit, before a bundle can be pinned to it. Fetching and
 * archiving take the same per-clone mutex, while each operation builds its own logger, runner and
 * git context through newContext. Failures come back as errors, and FetchAndUpdate also stores
 * them on the record.
 */
#include "gitbundles/bundler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "apps/runas/owners.h"
#include "auditing/audit.h"
#include "bundles/archivist.h"
#include "config/configuration.h"
#include "config/git_settings.h"
#include "git/git.h"
#include "job/jogger/jogger.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/store.h"
#include "util/dirtree.h"
#include "util/fmt.h"
#include "util/random.h"
#include "util/text_helpers.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::gitbundles {
namespace {

const store::AuditActorSystem kChecker{"Git repository checker"};

// One lock per clone: a fetch and an archive of one clone never overlap.
std::shared_ptr<std::mutex> cloneLock(const std::string& dir) {
  // guard protects only the map and is released on return. The caller then locks the mutex it was
  // given, so a long fetch of one clone does not hold up lookups for others.
  static std::mutex guard;
  // Weak pointers let a mutex die with its last user, so callers must keep the returned shared_ptr
  // for as long as they hold the lock. Two overlapping callers with the same directory string get
  // the same mutex; a later one finds the slot expired and makes a new one.
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[dir];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

store::TimePoint now() { return std::chrono::system_clock::now(); }

// Reads a file through the descriptor it was made with.
class fdReader final : public io::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  io::IOResult Read(std::span<char> buf) override {
    // Only an interrupted read is tried again. A read of zero bytes is reported as ErrEOF, which
    // is how the consumer learns that the archive has ended.
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), std::nullopt};
      if (n == 0) return {0, io::ErrEOF};
      if (errno != EINTR) return {0, Errorf("read: %s", std::strerror(errno))};
    }
  }

 private:
  int fd_;
};

// Owns a descriptor and a name, and gives up both on every way out of makeArchive. An empty path
// means there is nothing to unlink, and a name that is already gone is not worth a warning.
struct tempFile {
  std::string path;
  int fd = -1;
  std::shared_ptr<zqlog::Logger> logger;
  ~tempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger->Warnf("Warning: failed to remove temporary file %s: %s", path, std::strerror(errno));
    }
  }
};

struct context {
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<zqlog::DebugLogger> debug;
  std::unique_ptr<git::GitContext> git;
};

// A record without an app (AppId of zero or less) logs without extra fields. With an app, a failed
// lookup is an error, so newContext fails before any git command is run.
Result<zqlog::Fields> logFields(store::Store& db, const store::GitRecord& record) {
  if (record.AppId <= 0) return zqlog::Fields{};
  auto app = store::GetAppRecord(db, record.AppId);
  if (!app) return Unexpected(Errorf("Error reading app from the store: %s", app.error().Message()));
  return zqlog::Fields{{"content_id", Value(app->Id)}, {"content_guid", Value(app->Guid.String())}};
}

// The runner starts without credentials or an address pin, so what one operation sets on it cannot
// carry over into the next.
Result<context> newContext(const GitBundler& b, const store::GitRecord& record, const JobLog& jobLog) {
  HY_TRY_ASSIGN(zqlog::Fields fields, logFields(*b.store, record));
  context c;
  c.logger = b.logger->WithFields(fields);
  c.debug = b.debugLogger->WithFields(fields);
  std::shared_ptr<git::Runner> runner = b.gitprocf->NewGitRunner(c.logger, c.debug, jobLog);
  c.git = git::NewGitContext(b.gitExe, std::move(runner));
  return c;
}

Result<std::string> cloneDir(const store::GitRecord& record) {
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  return cfg->GitRepositoryCacheDir(record.RepositoryURL);
}

// The commit to archive: the one the fetch took from the clone.
std::string treeOf(const store::GitRecord& record) {
  // With no known commit this names the remote-tracking branch: branch "main" gives
  // "remotes/origin/main", the same ref that Fetch resolves.
  return record.LastKnownCommit.empty() ? "remotes/origin/" + record.Branch : record.LastKnownCommit;
}

}  // namespace

Result<std::string> GitBundler::Fetch(const JobLog& bundleLogger, const store::GitRecord& record,
                                      const std::string& defaultRunAs, const std::string& sharedGroup) const {
  HY_TRY_ASSIGN(context c, newContext(*this, record, bundleLogger));
  HY_TRY_ASSIGN(std::string dir, cloneDir(record));
  auto cfg = config::Config();
  auto lock = cloneLock(dir);
  // Held until Fetch returns, so the commit resolved at the end is the one this fetch left in the
  // clone and not that of a concurrent fetch of another record with the same URL.
  std::lock_guard held(*lock);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    c.logger->Infof("Creating directory %s for Git repository %s", dir, record.RepositoryURL);
    HY_TRY(util::MkdirAll(dir, 0750, defaultRunAs, sharedGroup));
  }
  // HEAD is tested apart from the directory, so a directory that was made but never initialised,
  // say because BareInit failed last time, is initialised now.
  if (!std::filesystem::exists(dir + "/HEAD", ec)) HY_TRY(c.git->BareInit(dir));
  HY_TRY_ASSIGN(std::vector<std::string> remotes, c.git->ListRemotes(dir));
  if (remotes.empty()) {
    HY_TRY(c.git->AddRemote(dir, "origin", record.RepositoryURL));
  } else if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end()) {
    // The clone's name says which URL it serves; an origin of another URL
    // would fetch someone else's repository with this URL's credential.
    HY_TRY_ASSIGN(std::string origin, c.git->RemoteURL(dir, "origin"));
    if (origin != record.RepositoryURL) {
      return Unexpected(Errorf("the git clone %s fetches from %s, not %s", dir, origin, record.RepositoryURL));
    }
  }
  bundleLogger->Infof("Fetching git repo at %s", dir);
  c.debug->Debugf("Fetching git repo at %s", dir);
  // Stays empty when no credential is configured for the URL, which the runner takes as no
  // credentials.
  git::GitCredentials creds;
  if (auto [cred, found] = config::GetGitCredential(*cfg, record.RepositoryURL); found) {
    creds = git::NewGitCredentials(*cfg, cred);
  }
  HY_TRY(c.git->Fetch(dir, "origin", record.RepositoryURL, record.Branch, creds));
  // From the clone, not the remote: a push after the fetch must not name a
  // commit the clone does not hold.
  HY_TRY_ASSIGN(std::string commit, c.git->ResolveCommit(dir, "remotes/origin/" + record.Branch));
  // An unchanged commit leaves no audit entry. A first fetch does leave one, since its
  // LastKnownCommit is empty and differs from any commit.
  if (commit != record.LastKnownCommit) {
    auditing::AuditBySystem(*store, kChecker, store::AuditAction::FetchGitRepo, {{"object", &record}}, commit,
                            record.RepositoryURL, record.Branch);
  }
  return commit;
}

Result<std::string> GitBundler::FetchAndUpdate(const JobLog& bundleLogger, store::GitRecord& record,
                                               const std::string& defaultRunAs,
                                               const std::string& sharedGroup) const {
  HY_TRY_ASSIGN(zqlog::Fields fields, logFields(*store, record));
  logger->WithFields(fields)->Infof("Fetching: %s %s", record.RepositoryURL, record.Branch);
  auto kept = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  JobLog copy = bundleLogger->Copy();
  // Only stdout and stderr are captured, so the last kept line comes from the output of git and
  // not from the messages this code writes to the job log.
  copy->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(kept),
                                             {std::string(job::jogger::SourceStdout),
                                              std::string(job::jogger::SourceStderr)}));
  // Set before the fetch, so that a failed first fetch enables the record too. The test is on the
  // commit, not on the number of tries: until one fetch succeeds, each call sets Enabled again.
  if (record.LastKnownCommit.empty()) record.Enabled = true;
  auto commit = Fetch(copy, record, defaultRunAs, sharedGroup);
  // Records the attempt, whether or not it succeeded. On failure LastKnownCommit keeps its old
  // value, so bundles and change tests still refer to the last commit that was fetched.
  record.LastFetchedTime = now();
  if (!commit) {
    auto lines = kept->Messages();
    std::string last = lines.empty() ? "" : util::StripTimestamp(lines.back());
    // If the last line is "fatal: no access" and the error reads "exit status 128", this stores
    // "fatal: no access (exit status 128)". Without any output the error stands alone.
    record.LastError = last.empty() ? commit.error().Message() : Sprintf("%s (%s)", last, commit.error().Message());
  } else {
    record.LastKnownCommit = *commit;
    record.LastError.clear();
  }
  // A failed store write returns its own error in place of the fetch result, although record has
  // been changed in memory by then.
  HY_TRY(store::UpdateGitRecordFetch(*store, record));
  return commit;
}

Status GitBundler::RecordFetchError(const store::GitRecord& record, const std::string& fetchErr) const {
  HY_TRY(store::UpdateGitRecordsFetchError(*store, record.RepositoryURL, record.Branch, fetchErr));
  // The update by URL and branch covers enabled records only, so a disabled one is written
  // separately. That is done on a copy, and the caller's record stays as it was.
  if (!record.Enabled) {
    store::GitRecord r = record;
    r.LastFetchedTime = now();
    r.LastError = fetchErr;
    HY_TRY(store::UpdateGitRecordFetch(*store, r));
  }
  return Ok();
}

Result<bool> GitBundler::ContentChanged(const JobLog& bundleLogger, const store::GitRecord& record,
                                        const std::string& newCommit) const {
  auto say = [&](const std::string& text) {
    bundleLogger->Infof("%s", text);
    debugLogger->Debugf("%s", text);
  };
  // Equality is tested before emptiness, so two empty commits count as unchanged and not as a
  // first observation.
  if (newCommit == record.LastKnownCommit) {
    say(Sprintf("Repository %s, branch %s, directory %s is unchanged; commit %s", record.RepositoryURL, record.Branch,
                record.ContentPath, newCommit));
    return false;
  }
  if (record.LastKnownCommit.empty()) {
    say(Sprintf("Repository %s, branch %s, directory %s is changed; first observed commit %s", record.RepositoryURL,
                record.Branch, record.ContentPath, newCommit));
    return true;
  }
  say(Sprintf("Repository %s, branch %s, directory %s: checking for changes between commits %s (old) and %s (new)",
              record.RepositoryURL, record.Branch, record.ContentPath, record.LastKnownCommit, newCommit));
  HY_TRY_ASSIGN(std::string dir, cloneDir(record));
  HY_TRY_ASSIGN(context c, newContext(*this, record, bundleLogger));
  // Nothing is fetched here: both commits must already be in the clone, so newCommit should come
  // from an earlier Fetch of this URL.
  return c.git->ContentChanged(dir, newCommit, record.ContentPath, record.LastKnownCommit);
}

Status GitBundler::CreateBundle(const JobLog& bundleLogger, const store::GitRecord& record,
                                store::BundleRecord& bundle) const {
  HY_TRY_ASSIGN(store::AppRecord app, store::GetAppRecord(*store, record.AppId));
  bundle = store::BundleRecord{};
  bundle.AppId = app.Id;
  bundle.CreatedTime = now();
  // The record is stored before it is filled because FillBundle needs bundle.Id for the archivist
  // and the metadata rows.
  HY_TRY(store::CreateBundleRecord(*store, bundle));
  return FillBundle(bundleLogger, app, bundle, record);
}

namespace {

// Git writes the archive as the process account into a file made here; it
// is read back through the descriptor it was made with, and only while its
// name still names that file, so a link swapped in cannot make the server
// copy a file of its own into the bundle.
Result<bundles::BundleDigests> makeArchive(const GitBundler& b, const JobLog& jobLog, const store::GitRecord& record,
                                           const apps::runas::Owners& owners, bundles::Archivist& archivist) {
  HY_TRY_ASSIGN(std::string dir, cloneDir(record));
  auto cfg = config::Config();
  tempFile tmp;
  tmp.logger = b.logger;
  const std::string path =
      Sprintf("%s/git-bundle.%d.tar.gz", cfg->Server.TempDir, util::RandInt(0, std::numeric_limits<int64_t>::max()));
  // O_EXCL makes the open fail if the name already exists, so the descriptor refers to a new file
  // that this call created.
  tmp.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (tmp.fd < 0) return Unexpected(util::NewPathError("open", path, errno));
  // Set only after the open succeeded; otherwise the destructor would unlink a file that this call
  // did not make.
  tmp.path = path;
  // With mode 0600 only the owner can open the file by name, so git's account must own it. The
  // server goes on using the descriptor it already has.
  if (::fchown(tmp.fd, static_cast<uid_t>(owners.ProcessUser.Id), static_cast<gid_t>(owners.ProcessGroup.Gid)) != 0) {
    return Unexpected(util::NewPathError("chown", path, errno));
  }
  {
    HY_TRY_ASSIGN(context c, newContext(b, record, jobLog));
    auto lock = cloneLock(dir);
    // The lock ends with this block, so a fetch of the same clone need not wait while the archive
    // is read back and stored.
    std::lock_guard held(*lock);
    HY_TRY(c.git->Archive(dir, treeOf(record), record.ContentPath, path));
  }
  struct stat made {}, named {};
  if (::fstat(tmp.fd, &made) != 0) return Unexpected(util::NewPathError("fstat", path, errno));
  // lstat reports a symlink as itself, so a link fails the regular-file test; device and inode
  // then catch another regular file under the same name. The open descriptor keeps the original
  // inode from being reused, so equal numbers do mean the same file.
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != made.st_dev ||
      named.st_ino != made.st_ino) {
    return Unexpected(Errorf("temporary file %s no longer names the archive file made for git", path));
  }
  if (::lseek(tmp.fd, 0, SEEK_SET) != 0) return Unexpected(util::NewPathError("seek", path, errno));
  fdReader reader(tmp.fd);
  auto digests = archivist.WriteBundle(reader, "");
  if (!digests) return Unexpected(Errorf("failed to read bundle archive: %w", digests.error()));
  return digests;
}

}  // namespace

Status GitBundler::FillBundle(const JobLog& bundleLogger, const store::AppRecord& app, store::BundleRecord& bundle,
                              const store::GitRecord& record) const {
  auto archivist = bundles::NewArchivistWithLogger(logger, app, bundle.Id);
  // Two sets of owners are in play: the runtime ones own the temporary archive that git writes,
  // the setup ones are applied to the unpacked files.
  HY_TRY_ASSIGN(apps::runas::Owners runtime, ownersService->NewOwnersForRuntime(0, "", ""));
  HY_TRY_ASSIGN(apps::runas::Owners setup,
                ownersService->NewOwnersForSetup(app.Id, app.RunAs.Valid ? app.RunAs.String : "", app.AppMode));
  const std::pair<const char*, std::string> source[] = {{"BundleSource", "git"},
                                                        {"BundleSourceRepo", record.RepositoryURL},
                                                        {"BundleSourceBranch", record.Branch},
                                                        {"BundleSourceCommit", record.LastKnownCommit}};
  // Written before the archive is made, so a bundle whose filling fails later still says which
  // repository, branch and commit it was meant to hold.
  for (const auto& [name, value] : source) HY_TRY(store::SetBundleMetadata(*store, bundle.Id, name, value));
  HY_TRY_ASSIGN(bundles::BundleDigests digests, makeArchive(*this, bundleLogger, record, runtime, *archivist));
  HY_TRY(archivist->ExtractBundle());
  HY_TRY(archivist->FixupPermissions(setup));
  struct stat st {};
  if (::stat(archivist->TargetDir().c_str(), &st) != 0) {
    return Unexpected(util::NewPathError("stat", archivist->TargetDir(), errno));
  }
  // Takes the directory's modification time after unpacking. Seconds and nanoseconds are converted
  // apart and added: 10 s and 500000000 ns give 10.5 s after the epoch, and anything finer than
  // the clock's own unit is cut off.
  bundle.UpdatedTime = store::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
                       std::chrono::duration_cast<store::TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  HY_TRY(store::UpdateBundleRecord(*store, bundle));
  if (Status s = store::SetBundleMetadata(*store, bundle.Id, "BundleArchiveMD5", digests.MD5); !s) {
    return Unexpected(Errorf("failed to set bundle archive md5: %w", s.error()));
  }
  if (Status s = store::SetBundleMetadata(*store, bundle.Id, "BundleArchiveSHA1", digests.SHA1); !s) {
    return Unexpected(Errorf("failed to set bundle archive sha1: %w", s.error()));
  }
  bundleLogger->Infof("Finished creating bundle %d for app %d", bundle.Id.Int64(), app.Id);
  debugLogger->Debugf("Finished creating bundle %d for app %d", bundle.Id.Int64(), app.Id);
  return Ok();
}

}  // namespace halyard::gitbundles
