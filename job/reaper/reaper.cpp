#include "job/reaper/reaper.h"

#include "api/api_error.h"
#include "job/jobutil/jobutil.h"
#include "store/apikeys.h"
#include "store/jobs.h"
#include "store/oauth_server.h"
#include "store/signing_keys.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::job::reaper {

namespace {

// "could not be removed because it does not exist": another server got
// there first.
bool alreadyGone(const Error& err) {
  const api::ApiError* e = api::AsApiError(err);
  return e != nullptr && e->Code == 17;
}

// A key that is not one plain name would put the directory elsewhere: ".."
// names the content item's parent, the whole jobs directory.
bool plainName(std::string_view key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

}  // namespace

Reaper::Reaper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
               std::string jobsDir, int64_t maxJobs, Duration maxAge, std::shared_ptr<store::Store> store)
    : logger_(std::move(logger)),
      dlog_(std::move(debugLogger)),
      jobsDir_(std::move(jobsDir)),
      maxJobs_(maxJobs),
      maxAge_(maxAge),
      store_(std::move(store)) {}

void Reaper::Run(util::Channel<std::chrono::system_clock::time_point>& ticks) {
  do {
    Pass();
  } while (ticks.Receive());
}

void Reaper::Pass() {
  dlog_->Debugf("Reaping jobs older than %s", DurationString(maxAge_));
  if (auto old = store::ListOldJobs(*store_, maxAge_); !old) {
    logger_->Errorf("Error getting list of old jobs: %s", old.error());
  } else {
    dlog_->Debugf("Got list of old jobs: %v", static_cast<int64_t>(old->size()));
    reapList(*old);
  }
  dlog_->Debugf("Reaping jobs in excess of %d", maxJobs_);
  if (auto many = store::ListTooManyJobs(*store_, maxJobs_); !many) {
    logger_->Errorf("Error getting list of too many jobs per app: %s", many.error());
  } else {
    reapList(*many);
  }
}

void Reaper::reapList(const std::vector<store::JobRecord>& jobs) {
  for (const store::JobRecord& job : jobs) {
    if (Status st = ReapJob(job); !st) {
      logger_->Errorf("Unable to delete job (%d-%s): %s", job.AppId, job.Key.String(), st.error());
    }
  }
}

Status Reaper::ReapJob(const store::JobRecord& job) {
  if (!plainName(job.Key.String())) {
    return Unexpected(Errorf("job key %q does not name a job directory", job.Key.String()));
  }
  const std::string dir = jobutil::GetJobDir(jobsDir_, job.AppId, job.Key.String());
  logger_->Infof("Reaping %s", dir);
  if (Result<util::FileInfo> info = util::Lstat(dir); info) {
    HY_TRY(util::RemoveAll(dir));
  } else if (!util::IsNotExist(info.error())) {
    logger_->Errorf("Reap Error: Unable to stat %s: %s", dir, info.error());
  }
  if (job.Id == 0) return Ok();
  if (Status st = store::DeleteJob(*store_, job.Id); !st) {
    if (alreadyGone(st.error())) return Ok();
    return st;
  }
  if (Status st = store::DeleteJobSecret(*store_, job.AppId, job.Key); !st && !alreadyGone(st.error())) return st;
  return Ok();
}

KeyReaper::KeyReaper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store, Duration maxAge)
    : logger_(std::move(logger)), store_(std::move(store)), maxAge_(maxAge) {}

void KeyReaper::Run() {
  if (Status st = store::RemoveOrphanedKeys(*store_, maxAge_); !st) {
    logger_->Errorf("Error removing orphaned ephemeral API keys: %s", st.error());
  }
  // A finalized job whose own key removal failed must not keep a usable
  // key until its row is reaped.
  if (Status st = store::RemoveEndedJobKeys(*store_); !st) {
    logger_->Errorf("Error removing ephemeral API keys of ended jobs: %s", st.error());
  }
}

SigningKeyReaper::SigningKeyReaper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store,
                                   Duration maxAge)
    : logger_(std::move(logger)), store_(std::move(store)), maxAge_(maxAge) {}

void SigningKeyReaper::Run() {
  if (Status st = store::RemoveStaleSigningKeysByAge(*store_, maxAge_); !st) {
    logger_->Errorf("Error removing old signing keys: %s", st.error());
  }
}

OAuthReaper::OAuthReaper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store,
                         Duration clientInactiveAge)
    : logger_(std::move(logger)), store_(std::move(store)), clientInactiveAge_(clientInactiveAge) {}

void OAuthReaper::Run() {
  if (Status st = store::DeleteExpiredOAuthRefreshTokens(*store_); !st) {
    logger_->Errorf("Error removing expired OAuth refresh tokens: %s", st.error());
  }
  if (Status st = store::DeleteExpiredOAuthAuthorizationCodes(*store_); !st) {
    logger_->Errorf("Error removing expired OAuth authorization codes: %s", st.error());
  }
  if (Status st = store::DeleteUnusedOAuthClients(*store_, clientInactiveAge_); !st) {
    logger_->Errorf("Error removing unused OAuth clients: %s", st.error());
  }
}

}  // namespace halyard::job::reaper
