// The server's background loops that this build runs: the cookie sweeper,
// the SQLite backups and the reaper of temporary passwords, reset tokens and OAuth login
// states. Each loop ends with the root context and is joined by Join.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "store/backup.h"
#include "store/store.h"
#include "util/channel.h"
#include "util/context.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::cmd {

// One pass per tick until ticks is closed; never at start. Each step runs
// whether or not the one before it failed.
void occasionallyReapTempPasswords(store::Store& store,
                                   const std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>>& ticks,
                                   zqlog::Logger& logger);

class BackgroundLoops {
 public:
  ~BackgroundLoops() { Join(); }
  // Waits for every loop; call after the root context has ended.
  void Join();

  // The SQLite backups (at once, then every SQLite.BackupFrequency; only the
  // first when that is 0 or less); nothing on PostgreSQL or with backups off.
  void StartSQLiteBackups(const Context& root, const config::Configuration& cfg, const store::StoreOptions& options);
  // The cookie sweeper: at once, then every
  // Authentication.CookieSweepDuration plus up to 5m.
  void StartCookieSweeper(const Context& root, const config::Configuration& cfg, std::shared_ptr<store::Store> store,
                          std::shared_ptr<zqlog::Logger> logger);
  // The temporary-password reaper: after the first wait, every 6h plus up
  // to 10m.
  void StartTempPasswordReaper(const Context& root, std::shared_ptr<store::Store> store,
                               std::shared_ptr<zqlog::Logger> logger);

 private:
  std::unique_ptr<store::SQLiteBackupWorkers> backups_;
  std::vector<std::thread> threads_;
};

}  // namespace halyard::cmd
