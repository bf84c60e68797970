// Where a content item's data lies on disk and the links it is reached by,
// so every component computes the same paths and URLs. Paths follow the
// current configuration's Server.DataDir at each call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "locations/server_address.h"
#include "store/app_record.h"
#include "store/guid.h"
#include "store/storetypes/ids.h"
#include "util/errors.h"

namespace halyard::store {
class StatementRunner;
}

namespace halyard::apps {

// "<data>/images/<id>"; the thumbnail directory is the same one.
std::string GetAppImageDir(int64_t appId);
std::string GetContentThumbnailDir(int64_t id);
// "<data>/images/<id>/default".
std::string GetContentThumbnailPath(int64_t id);
// "<data>/reports/v2/<id>".
std::string GetAppOutputDir(int64_t appId);
// "<base>/v2/<id>".
std::string GetRelativeAppOutputDir(int64_t appId, std::string_view baseOutputDir);
// "<data>/apps/<id>": every bundle directory of the item.
std::string GetAppDir(int64_t appId);
// "<data>/bookmarks/<id>".
std::string GetAppBookmarksDir(int64_t appId);

// "/content/<guid>/".
std::string GetAppContentPath(const store::GUID& appGUID);
// "/content/<guid>/_bundle<id>".
std::string ContentBundleURL(const store::GUID& appGUID, store::storetypes::BundleId bundleID);
std::string ContentURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress);

struct AppURL {
  bool HasVanity = false;
  std::string URL;
};
// The vanity path when the item has one, else its content path; a failed
// vanity lookup other than "none" is returned, with no URL.
[[nodiscard]] Result<AppURL> GetAppURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress,
                                       store::StatementRunner& cstore);

std::string DashboardURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress);
std::string DashboardAccessURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress,
                               const locations::QueryArgs& query);
std::string DashboardAccessVariantURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress,
                                      int64_t variantId, const locations::QueryArgs& query);

}  // namespace halyard::apps
