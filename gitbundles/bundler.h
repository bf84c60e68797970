// The git side of git-backed content: one bare clone per repository URL in
// the server's git cache, fetching a branch and taking its commit from the
// clone, recording fetch outcomes on the git records, the change test
// between two commits, and bundles cut from a fetched commit that end as
// stored, unpacked bundles like uploads. Read-only and passed by value; every
// operation makes its own git runner. Operations on one clone are serialised.
#pragma once

#include <memory>
#include <string>

#include "git/runner.h"
#include "store/app_record.h"
#include "store/bundle_record.h"
#include "store/git_records.h"
#include "util/errors.h"

namespace halyard::apps::runas {
class OwnersService;
}
namespace halyard::job::jogger {
class Logger;
}
namespace halyard::store {
class Store;
}
namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::gitbundles {

using JobLog = std::shared_ptr<job::jogger::Logger>;

struct GitBundler {
  std::string gitExe;
  std::shared_ptr<git::ProcessFactory> gitprocf;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<apps::runas::OwnersService> ownersService;
  std::shared_ptr<zqlog::DebugLogger> debugLogger;
  std::shared_ptr<zqlog::Logger> logger;

  // Whether the record's directory differs between its last known commit
  // and newCommit; git runs only when both are known and differ.
  [[nodiscard]] Result<bool> ContentChanged(const JobLog& bundleLogger, const store::GitRecord& record,
                                            const std::string& newCommit) const;
  // A new bundle of the record's item, filled from the record's last known
  // commit. The bundle, once stored, is left in bundle when filling fails.
  [[nodiscard]] Status CreateBundle(const JobLog& bundleLogger, const store::GitRecord& record,
                                    store::BundleRecord& bundle) const;
  // Fetches the record's branch into the clone of its URL (made 0750 for
  // defaultRunAs and sharedGroup when missing) and returns the commit the
  // clone now holds for it. A clone whose origin is another URL fails.
  [[nodiscard]] Result<std::string> Fetch(const JobLog& bundleLogger, const store::GitRecord& record,
                                          const std::string& defaultRunAs, const std::string& sharedGroup) const;
  // Fetch, then the outcome stored on record (which is updated): the first
  // fetch enables following; a failure keeps "%s (%s)" of git's last line
  // and the error.
  [[nodiscard]] Result<std::string> FetchAndUpdate(const JobLog& bundleLogger, store::GitRecord& record,
                                                   const std::string& defaultRunAs,
                                                   const std::string& sharedGroup) const;
  // The archive of the record's directory at its last known commit as the
  // bundle's archive, unpacked, with the six source and digest metadata
  // keys and the bundle's updated time.
  [[nodiscard]] Status FillBundle(const JobLog& bundleLogger, const store::AppRecord& app,
                                  store::BundleRecord& bundle, const store::GitRecord& record) const;
  // The error on every enabled record of the URL and branch, and on record
  // itself when it is not enabled.
  [[nodiscard]] Status RecordFetchError(const store::GitRecord& record, const std::string& fetchErr) const;
};

}  // namespace halyard::gitbundles
