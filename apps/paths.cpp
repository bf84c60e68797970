/*
 * Builds the directories and links of a content item. Directories are named by the numeric id and
 * sit under the data directory of the configuration in force at the time of the call. Links carry
 * the GUID, unless GetAppURL finds a vanity path to use instead, and that lookup is the one place
 * that reads the store. Nothing here creates a directory or checks that it exists.
 */
#include "apps/paths.h"

#include "api/api_error.h"
#include "config/configuration.h"
#include "store/vanities.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::apps {
namespace {

// Reads the configuration afresh on each call; with none set, the name is joined to an empty root.
std::string dataDir(std::string_view name) {
  auto cfg = config::Config();
  return util::JoinPath(cfg ? cfg->Server.DataDir : std::string(), std::string(name));
}

std::string idDir(std::string_view root, int64_t id) { return Sprintf("%s/%d", dataDir(root), id); }

}  // namespace

std::string GetAppImageDir(int64_t appId) { return idDir("images", appId); }
// The same directory as GetAppImageDir, so removing an item's images takes its thumbnail too.
std::string GetContentThumbnailDir(int64_t id) { return idDir("images", id); }
std::string GetContentThumbnailPath(int64_t id) { return GetContentThumbnailDir(id) + "/default"; }
std::string GetAppOutputDir(int64_t appId) { return GetRelativeAppOutputDir(appId, dataDir("reports")); }
// The base is used as given: "/base" and 7 give "/base/v2/7", so it should come without a trailing
// slash.
std::string GetRelativeAppOutputDir(int64_t appId, std::string_view baseOutputDir) {
  return Sprintf("%s/v2/%d", std::string(baseOutputDir), appId);
}
std::string GetAppDir(int64_t appId) { return idDir("apps", appId); }
std::string GetAppBookmarksDir(int64_t appId) { return idDir("bookmarks", appId); }

std::string GetAppContentPath(const store::GUID& appGUID) { return Sprintf("/content/%s/", appGUID.String()); }

// A path without the server address, and unlike GetAppContentPath it has no trailing slash.
std::string ContentBundleURL(const store::GUID& appGUID, store::storetypes::BundleId bundleID) {
  return Sprintf("/content/%s/_bundle%d", appGUID.String(), bundleID.Int64());
}

std::string ContentURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress) {
  return serverAddress.AddPath(GetAppContentPath(app.Guid));
}

Result<AppURL> GetAppURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress,
                         store::StatementRunner& cstore) {
  auto vanity = store::GetVanityByAppId(cstore, app.Id);
  if (vanity) return AppURL{true, serverAddress.AddPath(vanity->PathPrefix)};
  // Code 4 means that the item has no vanity path and leads to the content address. Other errors
  // are returned, as a failed read says nothing about whether there is one.
  if (!api::IsApiErrorCode(vanity.error(), 4)) return Unexpected(vanity.error());
  return AppURL{false, serverAddress.AddPath(GetAppContentPath(app.Guid))};
}

std::string DashboardURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress) {
  return serverAddress.Dashboard(Sprintf("/apps/%s", app.Guid.String()));
}

// The arguments are encoded into the link: a = "1 2" ends it with "?a=1+2", and an empty set adds
// no question mark.
std::string DashboardAccessURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress,
                               const locations::QueryArgs& query) {
  return serverAddress.Dashboard(Sprintf("/apps/%s/access", app.Guid.String()), query);
}

std::string DashboardAccessVariantURL(const store::AppRecord& app, const locations::ServerAddress& serverAddress,
                                      int64_t variantId, const locations::QueryArgs& query) {
  return serverAddress.Dashboard(Sprintf("/apps/%s/access/%d", app.Guid.String(), variantId), query);
}

}  // namespace halyard::apps
