// Removal of a stored bundle (its directory, its archive and its record), and
// the bundle as the API shows it. Used by content removal and the bundle
// endpoints; callers decide whether an active bundle may go.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/bundle_record.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/store.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::bundles {

class BundleService {
 public:
  virtual ~BundleService() = default;
  // Deletes the bundle directory, the archive and the record, in that order;
  // API errors 4 (no bundle) and 17 (gone before the delete) pass unchanged.
  [[nodiscard]] virtual Status RemoveBundle(store::storetypes::BundleId id) = 0;
};

std::unique_ptr<BundleService> NewBundleRemover(std::shared_ptr<store::Store> cstore);

// An unfinished upload whose archive (or, before it has one, whose record)
// has not changed for this long is no longer being received anywhere: the
// listener cuts a body that sends nothing for half a minute.
inline constexpr std::chrono::minutes kAbandonedUploadAge{2};

// Removes every bundle whose upload never finished (store::GetUnfinishedBundles)
// with its directory and archive, so that what a killed server was receiving
// is neither listed nor served. For start-up, before uploads are taken. While
// other servers of the same database are active (othersActive) one of them
// may be receiving an upload: then only those that have not changed for
// kAbandonedUploadAge go (one cut moments ago goes at a later start). The
// number removed; the first failure ends the sweep.
[[nodiscard]] Result<int> RemoveUnfinishedBundles(std::shared_ptr<store::Store> cstore, zqlog::Logger& logger,
                                                  bool othersActive,
                                                  std::chrono::system_clock::time_point now =
                                                      std::chrono::system_clock::now());

// A bundle record with what the API adds to it.
struct ExtendedBundle {
  store::BundleRecord Bundle;
  store::NullInt64 Size;  // null when the archive is missing or unreadable
  bool Active = false;
  bool Previewable = false;
  store::GUID AppGUID;
  std::map<std::string, std::string> Metadata;
};

class BundleSizer {
 public:
  virtual ~BundleSizer() = default;
  // The archive's size; null when it is missing (no error) or unreadable.
  [[nodiscard]] virtual Result<store::NullInt64> BundleSize(const store::BundleRecord& bundle) = 0;
};

std::unique_ptr<BundleSizer> NewBundleSizer();

class ExtendedBundleFactory {
 public:
  virtual ~ExtendedBundleFactory() = default;
  [[nodiscard]] virtual Result<ExtendedBundle> NewExtendedBundle(const store::BundleRecord& bundle) = 0;
  // One content read per content item of the list; the first failed read
  // ends the call.
  [[nodiscard]] virtual Result<std::vector<ExtendedBundle>> NewExtendedBundleList(
      const std::vector<store::BundleRecord>& bundles) = 0;
};

std::unique_ptr<ExtendedBundleFactory> NewExtendedBundleFactory(std::shared_ptr<store::StatementRunner> cstore);

// Clears the nine runtime and environment fields for callers below publisher.
ExtendedBundle ScrubVersion(ExtendedBundle bundle);
void ScrubVersions(std::vector<ExtendedBundle>& bundles);

}  // namespace halyard::bundles
