// The background cleaners of ended work: old and surplus jobs with their
// directories and secrets, ephemeral keys nobody can use any more, stale
// request-signing keys and expired OAuth rows. Each logs its failures and
// tries again at its next pass; several servers may run them at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "store/job_record.h"
#include "store/store.h"
#include "util/channel.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::job::reaper {

// Deletes finalized and skipped jobs older than maxAge, and those beyond
// the newest maxJobs of each content item.
class Reaper {
 public:
  Reaper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger, std::string jobsDir,
         int64_t maxJobs, Duration maxAge, std::shared_ptr<store::Store> store);
  // One pass at once, then one per tick until ticks is closed.
  void Run(util::Channel<std::chrono::system_clock::time_point>& ticks);
  void Pass();
  // A job's directory, then its row, then its secret. A directory that
  // cannot be removed keeps the row; rows or secrets already gone (another
  // server reaped them) are no failure. A key that is not a plain file
  // name is refused and the row kept.
  [[nodiscard]] Status ReapJob(const store::JobRecord& job);

 private:
  void reapList(const std::vector<store::JobRecord>& jobs);

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::string jobsDir_;
  int64_t maxJobs_;
  Duration maxAge_;
  std::shared_ptr<store::Store> store_;
};

// Ephemeral keys whose job row is gone and that are older than maxAge, and
// keys of finalized or skipped jobs whatever their age.
class KeyReaper {
 public:
  KeyReaper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store, Duration maxAge);
  void Run();

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<store::Store> store_;
  Duration maxAge_;
};

// Signing keys of gone hosts, and every key older than maxAge but a live
// host's newest.
class SigningKeyReaper {
 public:
  SigningKeyReaper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store, Duration maxAge);
  void Run();

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<store::Store> store_;
  Duration maxAge_;
};

// Expired refresh tokens and authorization codes, and clients unused for
// clientInactiveAge; each step runs whatever the one before did.
class OAuthReaper {
 public:
  OAuthReaper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store, Duration clientInactiveAge);
  void Run();

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<store::Store> store_;
  Duration clientInactiveAge_;
};

}  // namespace halyard::job::reaper
