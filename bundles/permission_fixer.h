// The start-up repair of bundle directory owners and modes: checks the
// active bundle of every content item, and the system-check directory, and
// repairs those that drifted. Run by the server's entry point when
// Applications.FixupPermissions is on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/runas/owners.h"
#include "bundles/archivist.h"
#include "store/app_record.h"
#include "store/store.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::bundles {

// The part of the store the fixer reads.
class PermissionFixerStore {
 public:
  virtual ~PermissionFixerStore() = default;
  // By ascending id.
  [[nodiscard]] virtual Result<std::vector<store::AppRecord>> GetAllAppRecords() = 0;
  // API error 4 when the item is gone.
  [[nodiscard]] virtual Result<store::AppRecord> GetAppRecord(int64_t id) = 0;
};

// Over the store, single records through the content cache.
std::shared_ptr<PermissionFixerStore> NewPermissionFixerStore(std::shared_ptr<store::Store> store);

class PermissionFixer {
 public:
  virtual ~PermissionFixer() = default;
  // Checks and repairs every item in id order, then the system-check
  // directory (content 0, bundle 0, run as defaultRunAs). Each record is
  // read again just before its check, so a run-as change made meanwhile
  // is not turned back; an item gone meanwhile is skipped. A failing item
  // is logged and counted ("Failed to ensure proper permissions for an
  // application", "... for %d applications"); an ended ctx stops before
  // the next item with its error. sharedGroup does not change the result.
  [[nodiscard]] virtual Status FixupPermissions(const Context& ctx, const std::string& defaultRunAs,
                                                const std::string& sharedGroup) = 0;
};

std::unique_ptr<PermissionFixer> NewPermissionFixer(std::shared_ptr<zqlog::Logger> log,
                                                    std::shared_ptr<zqlog::DebugLogger> debugLog,
                                                    std::shared_ptr<PermissionFixerStore> store,
                                                    std::shared_ptr<apps::runas::OwnersService> ownersService,
                                                    std::shared_ptr<PermissionFixingArchivistFactory> archivistFactory);

// Makes or repairs <apps>/0, <apps>/0/0 and its "stowaway" directory, where
// the system checks of the builders and the renderer run, for the owners
// of content 0; errors of the owners service and of the permissions
// manager are returned unchanged.
[[nodiscard]] Status EnsureSystemCheckBundleDirectory(const config::Configuration& cfg,
                                                      apps::runas::OwnersService& ownersService);

}  // namespace halyard::bundles
