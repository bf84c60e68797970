// The links of a report and its renderings that mails and render variables
// carry. Only the store's vanity lookup is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "locations/server_address.h"
#include "store/app_record.h"
#include "store/renderings.h"
#include "store/storetypes/ids.h"
#include "store/variants.h"
#include "util/errors.h"

namespace halyard::store {
class StatementRunner;
}

namespace halyard::reports {

// The link source of links in mails.
inline constexpr std::string_view kEmailLinkSource = "email";

// Links of one report mail; empty where not applicable.
struct ContentURLs {
  // The report's public URL (latest version).
  std::string ContentURL;
  // This one rendering.
  std::string RenderingURL;
  // The dashboard page where a user manages subscriptions to the content.
  std::string SubscriptionsURL;
  // The dashboard page with the logs of the render.
  std::string LogsURL;
};

// The content URL (vanity path, else "/content/<guid>/"), with "v<key>/"
// appended for a variant that is not the default one. A failed vanity lookup
// is returned.
[[nodiscard]] Result<std::string> GetReportURL(store::StatementRunner& db, const locations::ServerAddress& address,
                                               const store::AppRecord& app, const store::Variant& variant);

// The links of a report mail. With a rendering, RenderingURL is the content
// URL followed by "_rev<id>/"; a non-empty source sets "view_hit_source" on
// both (replacing any value it had); LogsURL carries "logKey" only with a
// job key. A failed report URL gives empty links and the error.
[[nodiscard]] Result<ContentURLs> NewContentURLs(store::StatementRunner& db, const locations::ServerAddress& address,
                                                 const store::storetypes::JobKey& jobKey, const store::AppRecord& app,
                                                 const store::Variant& variant,
                                                 const std::optional<store::Rendering>& rendering,
                                                 std::string_view source);

}  // namespace halyard::reports
