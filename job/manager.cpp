/*
 * Implements the job manager: it checks job keys, turns them into directories under the jobs
 * directory, opens the output files found there, and passes launches on to
 * internal::launchNativeJob. Lookups by key run IsJobKey before a path is built from the key.
 * Output files travel from openOutput to the caller as outputFile objects, which own their
 * descriptors. The store, logger and settings are set once in the constructor and shared by the
 * methods.
 */
#include "job/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "job/internal/native_launch.h"
#include "job/jobutil/jobutil.h"
#include "job/signal.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::job {

const Error ErrInvalidJobIdentifier = errors::New("Invalid job identifier.");

namespace {

// An output file opened by descriptor; no descriptor is an empty stream.
class outputFile final : public util::ReadSeekCloser {
 public:
  // Takes ownership of fd, which the destructor or Close gives back. Pass -1 for a file that does
  // not exist.
  outputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~outputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  io::IOResult Read(std::span<char> buf) override {
    // A read into an empty buffer yields zero bytes and no error, here and below, so it is not
    // taken for the end of the file.
    if (fd_ < 0) return {0, buf.empty() ? std::nullopt : std::optional<Error>(io::ErrEOF)};
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), std::nullopt};
      if (n == 0) return {0, buf.empty() ? std::nullopt : std::optional<Error>(io::ErrEOF)};
      // EINTR means a signal arrived before any byte was read, so the loop tries again; other
      // errors go to the caller with the path.
      if (errno != EINTR) return {0, util::NewPathError("read", path_, errno)};
    }
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    // With no descriptor there is only position 0, whatever the offset and whence.
    if (fd_ < 0) return int64_t{0};
    const off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) return std::unexpected(util::NewPathError("seek", path_, errno));
    return static_cast<int64_t>(at);
  }
  Status Close() override {
    if (fd_ < 0) return Ok();
    const int rc = ::close(fd_);
    // Cleared before the result is looked at, so neither a second Close nor the destructor closes
    // a number the process may have reused by then. From here on the object reads as an empty
    // stream.
    fd_ = -1;
    if (rc != 0) return std::unexpected(util::NewPathError("close", path_, errno));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

// Has three outcomes: an open regular file, an empty stream with missing set to true, or an error.
// missing is left untouched otherwise, so the caller must start it at false.
Result<std::shared_ptr<util::ReadSeekCloser>> openOutput(const std::string& dir, std::string_view name,
                                                         bool& missing) {
  // Without O_NONBLOCK a planted FIFO would hold the request until
  // something writes to it.
  auto fd = jobutil::OpenInJobDir(dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // Only "does not exist" counts as a missing file. Other failures, such as a symbolic link in
    // place of the file, stay errors.
    if (util::IsNotExist(fd.error())) {
      missing = true;
      return std::make_shared<outputFile>(-1, util::JoinPath(dir, name));
    }
    return std::unexpected(fd.error());
  }
  // The descriptor gets its owner before the checks below, so their early returns close it.
  auto file = std::make_shared<outputFile>(*fd, util::JoinPath(dir, name));
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::unexpected(util::NewPathError("stat", util::JoinPath(dir, name), errno));
  // The check uses the open descriptor, not the path, so it judges the very file that will be
  // read. A FIFO opens without waiting and is turned away here.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Errorf("refusing to open %s: not a regular file", util::JoinPath(dir, name)));
  }
  return file;
}

class defaultManager final : public Manager {
 public:
  defaultManager(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca, std::string jobsDir,
                 ManagerSettings settings, std::shared_ptr<zqlog::Logger> logger)
      : logger_(std::move(logger)),
        debugLogger_(std::make_shared<zqlog::DebugLogger>(logger_, kProcRegion)),
        store_(std::move(store)),
        ca_(std::move(ca)),
        jobsDir_(std::move(jobsDir)),
        settings_(std::move(settings)) {}

  Result<std::shared_ptr<Job>> Launch(const std::string& appGUID, int64_t appId,
                                      store::storetypes::VariantId variantId, store::storetypes::BundleId bundleId,
                                      const store::storetypes::JobKey& jobKey,
                                      const store::storetypes::JobSecret& jobSecret, const std::string& jobDir,
                                      const std::string& jobDirMounted, const jobtag::Tag& tag,
                                      const std::optional<nlohmann::json>& attachment, const launcher::Job& theJob,
                                      std::shared_ptr<io::Writer> stdout, std::shared_ptr<io::Writer> stderr,
                                      const std::vector<Option>& options) override {
    // The context and the request carry pointers to settings_, attachment, theJob and options
    // instead of copies. They are valid only as long as those objects live, and the last three
    // belong to the caller.
    internal::LaunchContext lc{logger_, debugLogger_, store_, ca_, &settings_};
    internal::LaunchRequest req{appGUID,   appId, variantId,   bundleId, jobKey,           jobSecret,         jobDir,
                                jobDirMounted, tag, &attachment, &theJob,  std::move(stdout), std::move(stderr), &options};
    return internal::launchNativeJob(lc, req);
  }

  Result<JobDetails> GetAppJob(int64_t appId, std::string_view key) override {
    // Checked before the store is touched, so a malformed key gives the same error with or without
    // a database.
    if (!IsJobKey(key)) return std::unexpected(ErrInvalidJobIdentifier);
    return NewJobDetails(*logger_, *store_, appId, store::storetypes::JobKey(std::string(key)),
                         jobutil::GetJobDir(jobsDir_, appId, key));
  }

  Result<JobFiles> GetAppJobFiles(int64_t appId, std::string_view key) override {
    // Callers pass keys of rows they read, but the key still names a path.
    if (!IsJobKey(key)) return std::unexpected(ErrInvalidJobIdentifier);
    const std::string dir = jobutil::GetJobDir(jobsDir_, appId, key);
    bool outMissing = false;
    bool errMissing = false;
    auto out = openOutput(dir, "job.stdout", outMissing);
    if (!out) return std::unexpected(out.error());
    auto err = openOutput(dir, "job.stderr", errMissing);
    // Both files must open or the call fails. A missing file is not a failure: it comes back as an
    // empty stream with its flag set.
    if (!err) {
      (void)(*out)->Close();
      return std::unexpected(err.error());
    }
    return JobFiles{*out, *err, outMissing, errMissing};
  }

  Result<std::string> GetAppJobDir(int64_t appId, std::string_view key) override {
    if (!IsJobKey(key)) return std::unexpected(ErrInvalidJobIdentifier);
    return jobutil::GetJobDir(jobsDir_, appId, key);
  }

  std::unique_ptr<mounts::MountManager> GetMounts() override { return mounts::NewDefaultMounts(); }

  void Terminate(int64_t ppid, int64_t pid, int64_t appId, store::storetypes::VariantId variantId,
                 store::storetypes::BundleId bundleId) override {
    auto l = logger_->WithFields({{"ppid", Value(ppid)},
                                  {"pid", Value(pid)},
                                  {"app_id", Value(appId)},
                                  {"variant_id", Value(variantId.Int64())},
                                  {"bundle_id", Value(bundleId.Int64())}});
    // The system reuses process ids, so a recorded number may now belong to an unrelated process.
    // Both links are therefore checked: ppid must descend from this process and pid from ppid. If
    // either fails, nothing is signalled.
    if (!descendsFrom(ppid, ::getpid()) || !descendsFrom(pid, ppid)) {
      l->Debugf("Job is not a process of this server; it is considered stopped");
      return;
    }
    l->Infof("Killing job");
    (void)SignalPid(pid, SIGKILL);
  }

 private:
  static constexpr zqlog::ProductRegion kProcRegion = 39;

  // Must stay declared before debugLogger_, whose initializer reads it. Members are initialized in
  // declaration order, and the constructor's own argument has already been moved from by then.
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const util::crypt::CA> ca_;
  std::string jobsDir_;
  ManagerSettings settings_;
};

}  // namespace

// PidWait and InstallRoot are not set here and keep their defaults, 60 seconds and empty.
ManagerSettings NewManagerSettings(const config::ServerConfig& server, const config::ApplicationConfig& applications,
                                   std::string sessionPayloadKey) {
  ManagerSettings s;
  s.NodeName = server.NodeName;
  s.Applications = applications;
  s.OOMScoreAdj = applications.OOMScoreAdj.Get();
  s.PingFrequency = applications.RuntimeSessionPingFrequency.Get();
  s.IdleTimeout = applications.ContentSessionUnavailableTimeout.Get();
  s.InitTimeout = applications.RuntimeSessionInitTimeout.Get();
  s.SessionTLS = applications.ContentSessionTLS;
  s.SessionPayloadKey = std::move(sessionPayloadKey);
  return s;
}

// The explicit ranges admit ASCII only, whatever the locale. Since '/' and '.' cannot pass, a
// valid key is a single path component. Length alone would not do: "../../etc/passwd" also has 16
// characters and fails on its first one.
bool IsJobKey(std::string_view key) {
  if (key.size() != 16) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
                                    std::string jobsDir, ManagerSettings settings,
                                    std::shared_ptr<zqlog::Logger> logger) {
  // Replaced before construction because the methods dereference logger_ without a null check. The
  // store gets no such default.
  if (!logger) logger = zqlog::DefaultLogger();
  return std::make_shared<defaultManager>(std::move(store), std::move(ca), std::move(jobsDir), std::move(settings),
                                          std::move(logger));
}

}  // namespace halyard::job
