/*
 * Answers "/sitemap.xml" with one url entry for each app record the store lists as deployed. The
 * service holds nothing but the store, so a single instance serves all requests through the
 * factory's closure. The handler builds the whole document in a string before it touches the
 * response, so a failing lookup can still be returned as an error.
 */
#include "services/sitemap/sitemap.h"

#include "apps/paths.h"
#include "locations/server_address.h"
#include "store/app_listing.h"
#include "util/response_headers.h"
#include "util/text_helpers.h"
#include "util/timefmt.h"

namespace halyard::services::sitemap {
namespace {

// Ends without a line break, because the entries bring their own.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://www.sitemaps.org/schemas/sitemap/0.9 "
    "http://www.sitemaps.org/schemas/sitemap/0.9/sitemap.xsd\">";

class service final : public Service {
 public:
  explicit service(std::shared_ptr<store::Store> cstore) : cstore_(std::move(cstore)) {}
  Status Authorize(http::Request&, RequestEnv&) override { return {}; }
  bool CanHandle(const http::Request& r, const RequestEnv&) override { return r.URL.Path == "/sitemap.xml"; }

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv&) override {
    const store::filter::EntityFilters deployed{store::filter::NewAllowFilter("deployed", {int64_t{1}})};
    HY_TRY_ASSIGN(auto items, store::ListAppRecordsAllAccess(*cstore_, deployed, ""));
    // Entry URLs are built on the address of this request, so the host in them follows the one the
    // client used.
    HY_TRY_ASSIGN(auto address,
                  locations::NewServerAddressFromRequest(locations::IncomingRequest{r.Target, r.Host, r.TLS, r.Header}));
    std::string doc(kHead);
    for (const store::AuthAppRecord& item : items) {
      HY_TRY_ASSIGN(apps::AppURL url, apps::GetAppURL(item.App, address, *cstore_));
      doc += "\n  <url>\n    <loc>";
      // A URL may contain "&", which would make the XML malformed if written as it is.
      doc += util::HTMLEscape(url.URL);
      doc += "</loc>\n    <lastmod>";
      doc += util::FormatTime(item.App.LastDeployed, util::kRFC3339Nano, true);
      doc += "</lastmod>\n  </url>";
    }
    // Entries start with a line break but do not end with one; with no entries the closing tag
    // follows the head directly.
    doc += items.empty() ? "</urlset>" : "\n</urlset>";
    w.Header().Set("Content-Type", "text/xml");
    util::CacheNever(w.Header());
    w.WriteHeader(200);
    (void)w.Write(doc);
    return {};
  }

 private:
  std::shared_ptr<store::Store> cstore_;
};

}  // namespace

ServiceFactory NewServiceFactory(std::shared_ptr<store::Store> cstore) {
  std::shared_ptr<Service> svc = std::make_shared<service>(std::move(cstore));
  return [svc] { return svc; };
}

}  // namespace halyard::services::sitemap
