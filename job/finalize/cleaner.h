// Puts one ended or abandoned job to rest: its ephemeral keys go, a
// render's abandoned output goes, and its row is marked finalized. The
// finalizer's worker and the kill-order poller share it.
#pragma once

#include <memory>
#include <string>

#include "store/job_record.h"
#include "store/store.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::job::finalize {

// The view of a render job the abandoned-report cleaner gets.
struct UnfinishedJob {
  store::JobRecord record;
  std::string jobDirectory;
};

// Removes what an abandoned render left behind.
class ReportsCleaner {
 public:
  virtual ~ReportsCleaner() = default;
  [[nodiscard]] virtual Status CleanupAbandonedReport(const UnfinishedJob& job) = 0;
};

class JobCleaner {
 public:
  virtual ~JobCleaner() = default;
  // Every step runs whatever the one before did; the row is marked
  // finalized (from status 0 or 1 only) even when the keys or the output
  // could not be removed. Returns the first failure of keys or output,
  // else that of the mark.
  [[nodiscard]] virtual Status CleanupJob(const store::JobRecord& job) = 0;
};

std::shared_ptr<JobCleaner> NewJobCleaner(std::shared_ptr<zqlog::Logger> logger,
                                          std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                          std::shared_ptr<store::Store> store, std::string jobsDirectory,
                                          std::shared_ptr<ReportsCleaner> reportsCleaner);

}  // namespace halyard::job::finalize
