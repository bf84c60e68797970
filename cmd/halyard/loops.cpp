#include "cmd/halyard/loops.h"

#include "auth/cookie_sweeper/cookie_sweeper.h"
#include "config/configuration.h"
#include "store/oauth_sessions.h"
#include "store/temp_passwords.h"
#include "util/jitter_ticker.h"

namespace halyard::cmd {

void occasionallyReapTempPasswords(store::Store& store,
                                   const std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>>& ticks,
                                   zqlog::Logger& logger) {
  while (ticks->Receive()) {
    logger.Infof("Reaping expired temporary passwords...");
    if (Status st = store::DeleteExpiredTempPasswords(store); !st) {
      logger.Errorf("Error deleting expired passwords: %v", st.error());
    }
    logger.Infof("Reaping expired password reset tokens...");
    if (Status st = store::DeleteExpiredResetPasswordTokens(store); !st) {
      logger.Errorf("Error deleting expired password reset tokens: %v", st.error());
    }
    logger.Infof("Reaping expired OAuth login states...");
    if (auto n = store::DeleteExpiredOAuthLoginStates(store); !n) {
      logger.Errorf("Error deleting expired OAuth login states: %v", n.error());
    }
  }
}

void BackgroundLoops::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  if (backups_) backups_->Wait();
}

void BackgroundLoops::StartSQLiteBackups(const Context& root, const config::Configuration& cfg,
                                         const store::StoreOptions& options) {
  store::SQLiteBackupSettings settings;
  settings.Backup = cfg.SQLite.Backup;
  settings.BackupFrequency = cfg.SQLite.BackupFrequency.Get();
  settings.BackupRetentionLimit = static_cast<int>(cfg.SQLite.BackupRetentionLimit);
  backups_ = store::StartSQLiteBackups(root, options, settings);
}

void BackgroundLoops::StartCookieSweeper(const Context& root, const config::Configuration& cfg,
                                         std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger) {
  auto ticks = util::NewJitterTicker(root, cfg.Authentication.CookieSweepDuration.Get(), std::chrono::minutes(5));
  threads_.emplace_back([store = std::move(store), ticks, logger = std::move(logger)] {
    auth::cookie_sweeper::Sweeper(store, logger).Run(*ticks);
  });
}

void BackgroundLoops::StartTempPasswordReaper(const Context& root, std::shared_ptr<store::Store> store,
                                              std::shared_ptr<zqlog::Logger> logger) {
  auto ticks = util::NewJitterTicker(root, std::chrono::hours(6), std::chrono::minutes(10));
  threads_.emplace_back([store = std::move(store), ticks, logger = std::move(logger)] {
    occasionallyReapTempPasswords(*store, ticks, *logger);
  });
}

}  // namespace halyard::cmd
