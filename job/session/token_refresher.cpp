/*
 * Mints signed content session tokens and keeps the newest one on disk for a running job. A
 * factory builds the refresher only when the configuration asks for one; Run then writes the first
 * token on the caller's thread and starts a background loop that repeats the same step on a fixed
 * schedule. After that start only the loop refreshes, reading members that no longer change, so no
 * lock is used. Run is meant for one call per object, and its context must end before destruction
 * can finish.
 */
#include "job/session/token_refresher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "auth/jwt/tokens.h"
#include "config/configuration.h"
#include "store/signing_keys.h"
#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::job::session {

namespace {

// A signal can interrupt the call before it has any effect, so EINTR means try again. Any other
// failure returns with errno intact for the caller's message.
int fchownRetrying(int fd, uid_t uid, gid_t gid) {
  int rc;
  while ((rc = ::fchown(fd, uid, gid)) != 0 && errno == EINTR) {
  }
  return rc;
}

}  // namespace

// The job directory belongs to the job's account, which could plant links
// in it: everything below is opened relative to descriptors, never
// following one.
Status WriteTokenFile(const std::string& jobDir, const std::string& token) {
  int dirFd = ::open(jobDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    return Unexpected(Errorf("failed to stat job directory: %w", util::NewPathError("stat", jobDir, errno)));
  }
  util::FdCloser dir(dirFd);
  struct stat st {};
  // The owner comes from the open descriptor, not from a second path lookup, so it belongs to the
  // very directory used below even if the path is swapped meanwhile.
  if (::fstat(dir.get(), &st) != 0) {
    return Unexpected(Errorf("failed to stat job directory: %w", util::NewPathError("stat", jobDir, errno)));
  }
  const uid_t uid = st.st_uid;
  const gid_t gid = st.st_gid;

  const std::string tokenDir = util::JoinPath(jobDir, kTokenDirName);
  // EEXIST is the usual outcome from the second refresh on. It does not say what kind of entry
  // exists; the O_DIRECTORY and O_NOFOLLOW open below turns down a plain file or a link.
  if (::mkdirat(dir.get(), std::string(kTokenDirName).c_str(), 0700) != 0 && errno != EEXIST) {
    return Unexpected(Errorf("failed to create token directory: %w", util::NewPathError("mkdir", tokenDir, errno)));
  }
  int tdFd = ::openat(dir.get(), std::string(kTokenDirName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (tdFd < 0) {
    return Unexpected(Errorf("failed to create token directory: %w", util::NewPathError("open", tokenDir, errno)));
  }
  util::FdCloser td(tdFd);
  // A directory made here belongs to this process's user, and with mode 0700 the job's account
  // could not enter it until ownership is handed over.
  if (fchownRetrying(td.get(), uid, gid) != 0) {
    return Unexpected(
        Errorf("failed to set token directory ownership: %w", util::NewPathError("chown", tokenDir, errno)));
  }

  const std::string tmpName = std::string(kTokenFileName) + ".tmp";
  const std::string tmpPath = util::JoinPath(tokenDir, tmpName);
  // A leftover (or planted) temporary name is replaced, never written through.
  (void)::unlinkat(td.get(), tmpName.c_str(), 0);
  // O_EXCL makes the open fail if the name reappears after the unlink, so the token goes only into
  // a file created by this call.
  int fd = ::openat(td.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("failed to write temp file: %w", util::NewPathError("open", tmpPath, errno)));
  util::FdCloser file(fd);
  auto removeTmp = [&] { (void)::unlinkat(td.get(), tmpName.c_str(), 0); };
  size_t done = 0;
  // write may accept fewer bytes than asked. With 900 bytes and a first result of 600, the next
  // pass sends the remaining 300 from offset 600. An empty token skips the loop and leaves an
  // empty file.
  while (done < token.size()) {
    ssize_t n = ::write(file.get(), token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because the unlink in removeTmp may overwrite errno before the message is
      // built.
      int err = errno;
      removeTmp();
      return Unexpected(Errorf("failed to write temp file: %w", util::NewPathError("write", tmpPath, err)));
    }
    done += static_cast<size_t>(n);
  }
  // Ownership changes before the rename, so the final name never shows a 0600 file that the job's
  // account cannot read.
  if (fchownRetrying(file.get(), uid, gid) != 0) {
    int err = errno;
    removeTmp();
    return Unexpected(Errorf("failed to set token file ownership: %w", util::NewPathError("chown", tmpPath, err)));
  }
  if (::renameat(td.get(), tmpName.c_str(), td.get(), std::string(kTokenFileName).c_str()) != 0) {
    int err = errno;
    removeTmp();
    return Unexpected(Errorf("failed to rename temp file: %w", util::NewPathError("rename", tmpPath, err)));
  }
  return Ok();
}

// Defined here so the header needs no thread include. The destructor must also stay in this file,
// as unique_ptr needs the complete type to delete it.
struct TokenRefresher::task {
  std::thread thread;
};

TokenRefresher::TokenRefresher(std::shared_ptr<jogger::SimpleLogger> logger,
                               std::shared_ptr<auth::jwt::ContentSessionTokenCreator> tokenCreator,
                               std::string jobDir, int64_t appId, std::string appGUID, std::string jobKey,
                               Duration refreshInterval)
    : logger_(std::move(logger)),
      tokenCreator_(std::move(tokenCreator)),
      jobDir_(std::move(jobDir)),
      appId_(appId),
      appGUID_(std::move(appGUID)),
      jobKey_(std::move(jobKey)),
      refreshInterval_(refreshInterval) {}

// Joining is required because the loop uses this object's members. It does not cancel anything: if
// ctx is still live, destruction blocks until it ends. When Run never got as far as the thread,
// task_ is null and nothing is waited for.
TokenRefresher::~TokenRefresher() {
  if (task_ && task_->thread.joinable()) task_->thread.join();
}

// A failure to create the token returns before the file is touched, so the previous token stays in
// place. The refresh interval is also what is passed as the token's lifetime.
Status TokenRefresher::refresh() {
  auto lifetime = std::chrono::duration_cast<auth::jwt::Lifetime>(refreshInterval_.chrono());
  auto token = tokenCreator_->CreateWithExpiry(appGUID_, appId_, jobKey_, lifetime);
  if (!token) return Unexpected(Errorf("failed to create token: %w", token.error()));
  if (auto st = WriteTokenFile(jobDir_, token->String()); !st) {
    return Unexpected(Errorf("failed to write token file: %w", st.error()));
  }
  return Ok();
}

Status TokenRefresher::Run(const Context& ctx) {
  // Besides being meaningless, a zero interval would keep the catch-up loop below from ever moving
  // past the current time.
  if (refreshInterval_.ns <= 0) {
    return Unexpected(Errorf("token refresh interval must be positive, not %v", refreshInterval_));
  }
  if (auto st = refresh(); !st) return Unexpected(Errorf("failed to write initial token: %w", st.error()));
  logger_->Infof("Starting content session token refresher (interval: %s)", DurationString(refreshInterval_));
  task_ = std::make_unique<task>();
  // ctx is copied into the lambda, so the caller's reference need not outlive Run; this is
  // captured as a bare pointer and relies on the destructor's join.
  task_->thread = std::thread([this, ctx] {
    auto next = std::chrono::steady_clock::now() + refreshInterval_.chrono();
    for (;;) {
      // Deadlines are fixed points on the steady clock, so refresh time does not add drift. With a
      // 10 s interval, if the refresh due at 10 s ends at 35 s, the wait for 20 s is clamped to
      // zero, one refresh runs at once, and next skips 30 to land on 40.
      auto wait = next - std::chrono::steady_clock::now();
      if (ctx.Wait(Duration(std::max(wait, std::chrono::steady_clock::duration::zero())))) break;
      while (next <= std::chrono::steady_clock::now()) next += refreshInterval_.chrono();
      // A failure is logged and the loop goes on; the next attempt comes at the next scheduled
      // time, with no quicker retry.
      if (auto st = refresh(); !st) {
        logger_->Warnf("Failed to refresh content session token for job %s (app %d): %s", jobKey_, appId_,
                       st.error());
      } else {
        logger_->Debugf("Content session token refreshed successfully");
      }
    }
    logger_->Infof("Stopping content session token refresher");
  });
  return Ok();
}

namespace {

// Holds no key of its own and forwards both calls to the store, so one instance can serve a
// creator for its whole life.
class hostSigningKey final : public auth::jwt::SigningKey {
 public:
  std::string GuidString() const override { return store::GetHostSigningKey()->GuidString(); }
  EVP_PKEY* PrivateKey() const override { return store::GetHostSigningKey()->PrivateKey(); }
};

}  // namespace

std::shared_ptr<auth::jwt::ContentSessionTokenCreator> NewHostTokenCreator(std::string_view serverAddress) {
  return auth::jwt::NewContentSessionTokenCreator(serverAddress, std::make_shared<hostSigningKey>());
}

std::unique_ptr<TokenRefresher> NewContentTokenRefresher(std::shared_ptr<jogger::SimpleLogger> logger,
                                                         std::string jobDir, int64_t appId, std::string appGUID,
                                                         std::string jobKey) {
  // Null means the feature is off, not that something failed, so callers must test for it. A
  // returned refresher is idle until Run, and keeps the interval read here even if the settings
  // change later.
  auto cfg = config::Config();
  if (!cfg || !cfg->Applications.OAuthIntegrationsEnabled ||
      cfg->Applications.ContentSessionTokenRefreshInterval.Get().ns <= 0) {
    return nullptr;
  }
  return std::make_unique<TokenRefresher>(std::move(logger), NewHostTokenCreator(cfg->Server.Address),
                                          std::move(jobDir), appId, std::move(appGUID), std::move(jobKey),
                                          cfg->Applications.ContentSessionTokenRefreshInterval.Get());
}

}  // namespace halyard::job::session
