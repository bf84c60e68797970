/*
 * Builds the links of a report by extending one base URL: first the variant segment, then the
 * rendering segment, and last the source parameter. Segments are appended as plain text after a
 * closing slash, so a query added earlier would end up in the middle of the link.
 */
#include "reports/links.h"

#include "apps/paths.h"
#include "reports/internal/links.h"
#include "util/fmt.h"
#include "util/url.h"

namespace halyard::reports {
std::string appendSourceParameter(const std::string& link, std::string_view source) {
  auto u = util::ParseURL(link);
  if (!u) return link;
  auto args = util::ParseQuery(u->RawQuery);
  if (!args) return link;
  (*args)["view_hit_source"] = {std::string(source)};
  // The whole query is encoded anew, so other parameters may change place:
  // "?view_hit_source=web&a=1" becomes "?a=1&view_hit_source=email".
  u->RawQuery = util::EncodeQuery(*args);
  return u->String();
}

Result<std::string> GetReportURL(store::StatementRunner& db, const locations::ServerAddress& address,
                                 const store::AppRecord& app, const store::Variant& variant) {
  HY_TRY_ASSIGN(auto url, apps::GetAppURL(app, address, db));
  if (variant.IsDefault) return std::move(url.URL);
  return url.URL + "v" + variant.Key.String() + "/";
}

Result<ContentURLs> NewContentURLs(store::StatementRunner& db, const locations::ServerAddress& address,
                                   const store::storetypes::JobKey& jobKey, const store::AppRecord& app,
                                   const store::Variant& variant, const std::optional<store::Rendering>& rendering,
                                   std::string_view source) {
  ContentURLs urls;
  HY_TRY_ASSIGN(urls.ContentURL, GetReportURL(db, address, app, variant));
  // Taken from ContentURL while that is still free of a query: ".../content/g/" and rendering 42
  // give ".../content/g/_rev42/".
  if (rendering) urls.RenderingURL = Sprintf("%s_rev%d/", urls.ContentURL, rendering->Id.Int64());
  if (!source.empty()) {
    urls.ContentURL = appendSourceParameter(urls.ContentURL, source);
    if (!urls.RenderingURL.empty()) urls.RenderingURL = appendSourceParameter(urls.RenderingURL, source);
  }
  const std::string guid = app.Guid.String();
  urls.SubscriptionsURL = address.Dashboard(Sprintf("/apps/%s/subscriptions", guid));
  locations::QueryArgs logArgs;
  if (!jobKey.empty()) logArgs["logKey"] = {jobKey.String()};
  urls.LogsURL = address.Dashboard(Sprintf("/apps/%s/logs/%d", guid, variant.Id.Int64()), logArgs);
  return urls;
}

}  // namespace halyard::reports
