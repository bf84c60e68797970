// The job manager's reading side: a job's details and output files by its
// content id and key, fresh mount lists, and the kill of a local job by its
// identifiers. Launching native jobs is not here yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "job/details.h"
#include "job/mounts/mounts.h"
#include "store/store.h"
#include "store/storetypes/ids.h"
#include "util/errors.h"
#include "util/io_adaptors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::job {

extern const Error ErrInvalidJobIdentifier;  // "Invalid job identifier."

class Terminator {
 public:
  virtual ~Terminator() = default;
  // SIGKILL to pid, while ppid is a process of this server and pid descends
  // from it; the outcome is not reported.
  virtual void Terminate(int64_t ppid, int64_t pid, int64_t appId, store::storetypes::VariantId variantId,
                         store::storetypes::BundleId bundleId) = 0;
};

struct JobFiles {
  std::shared_ptr<util::ReadSeekCloser> Stdout;
  std::shared_ptr<util::ReadSeekCloser> Stderr;
};

class Manager : public Terminator {
 public:
  // The key must be 16 ASCII letters or digits: ErrInvalidJobIdentifier
  // otherwise, before anything is read.
  [[nodiscard]] virtual Result<JobDetails> GetAppJob(int64_t appId, std::string_view key) = 0;
  // "job.stdout" and "job.stderr" opened without following links; a missing
  // file is an empty stream.
  [[nodiscard]] virtual Result<JobFiles> GetAppJobFiles(int64_t appId, std::string_view key) = 0;
  virtual std::unique_ptr<mounts::MountManager> GetMounts() = 0;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<store::Store> store, std::string jobsDir,
                                    std::shared_ptr<zqlog::Logger> logger = nullptr);

// Whether key has the form of a job key.
bool IsJobKey(std::string_view key);

}  // namespace halyard::job
