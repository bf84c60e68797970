/*
 * Deletes stored bundles, sweeps up uploads that did not finish, and builds the API's view of a
 * bundle. A removal reads the bundle and content records first, then deletes the directory, the
 * archive and last the record, so a removal that fails midway leaves the record from which a later
 * call finds the paths again. The start-up sweep decides by age which unfinished bundles go and
 * hands them to the same remover. The extended view joins a bundle record with its content record,
 * its archive size on disk and its stored metadata.
 */
#include "bundles/bundle_service.h"

#include <cerrno>

#include "api/api_error.h"
#include "bundles/archivist.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::bundles {
namespace {

constexpr std::string_view kReadFailed = "An error occurred reading from the store";

class bundleRemover final : public BundleService {
 public:
  explicit bundleRemover(std::shared_ptr<store::Store> cstore) : cstore_(std::move(cstore)) {}

  Status RemoveBundle(store::storetypes::BundleId id) override {
    auto bundle = store::GetBundle(*cstore_, id);
    if (!bundle) {
      // Code 4 keeps its identity so that callers can test for a bundle that does not exist; other
      // read errors get the store prefix.
      if (api::IsApiErrorCode(bundle.error(), 4)) return Unexpected(bundle.error());
      return Unexpected(Errorf("%s: %s", kReadFailed, bundle.error()));
    }
    // A content record that cannot be read ends the removal here, before any file has been
    // touched.
    auto app = store::GetAppRecord(*cstore_, bundle->AppId);
    if (!app) return Unexpected(Errorf("%s: %s", kReadFailed, app.error()));
    // Paths come from the record alone, as every other user computes them.
    if (Status s = util::RemoveAll(bundle->DirPath()); !s) {
      return Unexpected(Errorf("A filesystem error occurred while trying to delete appdir: %s", s.error()));
    }
    const std::string tar = bundle->TarPath();
    // ENOENT counts as done: an archive may be gone already, for instance when an earlier removal
    // got this far and then failed on the record.
    if (::unlink(tar.c_str()) != 0 && errno != ENOENT) {
      return Unexpected(Errorf("A filesystem error occurred while trying to delete archive: %s",
                               util::NewPathError("remove", tar, errno)));
    }
    // Deleting the record earlier would lose the paths of whatever files a later failure left
    // behind.
    if (Status s = store::DeleteBundleById(*cstore_, id); !s) {
      if (api::IsApiErrorCode(s.error(), 17)) return s;
      return Unexpected(Errorf("An error occurred while trying to write to the store: %s", s.error()));
    }
    return Ok();
  }

 private:
  std::shared_ptr<store::Store> cstore_;
};

class bundleSizer final : public BundleSizer {
 public:
  Result<store::NullInt64> BundleSize(const store::BundleRecord& bundle) override {
    auto info = util::Stat(bundle.TarPath());
    if (!info) {
      if (util::IsNotExist(info.error())) return store::NullInt64{};
      return Unexpected(info.error());
    }
    return store::NullInt64{info->size, true};
  }
};

bool appHasActiveBundle(const store::AppRecord& app, const store::BundleRecord& bundle) {
  // Int64 means something only when Valid is set; content with a null BundleId has no active
  // bundle.
  return app.Id == bundle.AppId && app.BundleId.Valid && app.BundleId.Int64 == bundle.Id.Int64();
}

class defaultExtendedBundleFactory final : public ExtendedBundleFactory {
 public:
  explicit defaultExtendedBundleFactory(std::shared_ptr<store::StatementRunner> cstore)
      : sizer_(NewBundleSizer()), store_(std::move(cstore)) {}

  Result<ExtendedBundle> NewExtendedBundle(const store::BundleRecord& bundle) override {
    auto app = store::GetAppRecord(*store_, bundle.AppId);
    if (!app) return Unexpected(app.error());
    return extend(bundle, *app);
  }

  Result<std::vector<ExtendedBundle>> NewExtendedBundleList(const std::vector<store::BundleRecord>& bundles) override {
    // Content records read so far, by id: bundles of content 1, 2, 1 cost two reads, not three.
    std::map<int64_t, store::AppRecord> apps;
    std::vector<ExtendedBundle> out;
    out.reserve(bundles.size());
    for (const store::BundleRecord& b : bundles) {
      auto it = apps.find(b.AppId);
      if (it == apps.end()) {
        HY_TRY_ASSIGN(store::AppRecord app, store::GetAppRecord(*store_, b.AppId));
        it = apps.emplace(b.AppId, std::move(app)).first;
      }
      out.push_back(extend(b, it->second));
    }
    return out;
  }

 private:
  ExtendedBundle extend(const store::BundleRecord& bundle, const store::AppRecord& app) {
    ExtendedBundle e;
    e.Bundle = bundle;
    e.Active = appHasActiveBundle(app, bundle);
    // An unreadable archive only loses its size.
    if (auto size = sizer_->BundleSize(bundle)) e.Size = *size;
    // Failed metadata reads are treated like a failed size: the map stays empty and the bundle is
    // still returned.
    if (auto meta = store::GetAllBundleMetadata(*store_, bundle.Id)) e.Metadata = std::move(*meta);
    e.Previewable = bundle.BuildStatus == store::BuildStatus::BuildStatusComplete;
    e.AppGUID = app.Guid;
    return e;
  }

  std::unique_ptr<BundleSizer> sizer_;
  std::shared_ptr<store::StatementRunner> store_;
};

}  // namespace

std::unique_ptr<BundleService> NewBundleRemover(std::shared_ptr<store::Store> cstore) {
  return std::make_unique<bundleRemover>(std::move(cstore));
}

Result<int> RemoveUnfinishedBundles(std::shared_ptr<store::Store> cstore, zqlog::Logger& logger,
                                    bool othersActive, std::chrono::system_clock::time_point now) {
  HY_TRY_ASSIGN(std::vector<store::BundleRecord> unfinished, store::GetUnfinishedBundles(*cstore));
  auto remover = NewBundleRemover(cstore);
  int removed = 0;
  for (const store::BundleRecord& b : unfinished) {
    std::chrono::system_clock::time_point changed = b.CreatedTime;
    // The newer of the two times counts. A record one hour old whose archive was written a second
    // ago is one second old, so it stays while other servers are active. Without a readable
    // archive the creation time decides alone.
    if (auto info = util::Stat(b.TarPath()); info) changed = std::max(changed, info->mod_time);
    if (othersActive && now - changed < kAbandonedUploadAge) {
      logger.Infof("Leaving bundle %d of content %d: its upload may still be under way", b.Id.Int64(), b.AppId);
      continue;
    }
    logger.Infof("Removing bundle %d of content %d, whose upload did not finish", b.Id.Int64(), b.AppId);
    // A failure returns at once, without the count; bundles removed before it stay removed.
    HY_TRY(remover->RemoveBundle(b.Id));
    removed++;
  }
  return removed;
}

std::unique_ptr<BundleSizer> NewBundleSizer() { return std::make_unique<bundleSizer>(); }

std::unique_ptr<ExtendedBundleFactory> NewExtendedBundleFactory(std::shared_ptr<store::StatementRunner> cstore) {
  return std::make_unique<defaultExtendedBundleFactory>(std::move(cstore));
}

ExtendedBundle ScrubVersion(ExtendedBundle bundle) {
  // The parameter is the function's own copy, so a caller that passes an lvalue keeps its fields.
  bundle.Bundle.ResetBuildState();
  return bundle;
}

void ScrubVersions(std::vector<ExtendedBundle>& bundles) {
  for (ExtendedBundle& b : bundles) b = ScrubVersion(std::move(b));
}

}  // namespace halyard::bundles
