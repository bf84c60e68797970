/*
 * Answers one page of the packages recorded with bundles, for administrators only. CheckUser
 * settles the role, CheckInputLoads binds the query to input_, and Handle turns that into paging
 * parameters, asks the store and has packageJSON write each row. The JSON is put together by hand,
 * so the member order is that of the concatenation.
 */
#include "api/packages/v1/packages.h"

#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/paging.h"
#include "api/value_json.h"
#include "store/packages.h"
#include "util/json.h"

namespace halyard::api::packages::v1 {

namespace {

// The tags bind each field to its query parameter and set the lower bounds; their defaults repeat
// the member initialisers, so change both together.
struct packageListInputDTO {
  int32_t PageNumber = 1;
  int32_t PageSize = 20;
  bool AscOrder = true;
  std::string Name;
  static constexpr auto Fields() {
    using R = packageListInputDTO;
    return std::tuple{util::Field("PageNumber", &R::PageNumber).Tags(R"(param:"page_number" default:"1" min:"1")"),
                      util::Field("PageSize", &R::PageSize).Tags(R"(param:"page_size" default:"20" min:"1")"),
                      util::Field("AscOrder", &R::AscOrder).Tags(R"(param:"asc_order" default:"true")"),
                      util::Field("Name", &R::Name).Tags(R"(param:"name" default:"")")};
  }
};

// Ids are answered as strings because a reader using doubles loses exactness above 2^53.
std::string quoted(int64_t n) { return "\"" + std::to_string(n) + "\""; }

// Picks the version that belongs to the package's language. A missing version, or a language that
// is neither R nor Python, gives "", not null.
std::string languageVersion(const store::AppPackageRecord& row) {
  const store::NullString* v = nullptr;
  if (row.Package.Language == store::PackageLanguageR) v = &row.RVersion;
  if (row.Package.Language == store::PackageLanguagePython) v = &row.PyVersion;
  return v && v->Valid ? v->String : "";
}

std::string packageJSON(const store::AppPackageRecord& row) {
  const std::string appId = quoted(row.AppId);
  const std::string appGuid = util::JSONQuote(row.AppGuid.String());
  const store::PackageRecord& p = row.Package;
  // Only hash can be null here. The app_ and content_ members carry the same id and GUID under two
  // names.
  return "{\"language\":" + util::JSONQuote(p.Language) +
         ",\"language_version\":" + util::JSONQuote(languageVersion(row)) + ",\"name\":" + util::JSONQuote(p.Name) +
         ",\"version\":" + util::JSONQuote(p.Version) +
         ",\"hash\":" + (p.Hash.Valid ? util::JSONQuote(p.Hash.String) : std::string("null")) +
         ",\"bundle_id\":" + quoted(p.BundleId.Int64()) + ",\"app_id\":" + appId + ",\"app_guid\":" + appGuid +
         ",\"content_id\":" + appId + ",\"content_guid\":" + appGuid + "}";
}

class listEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit listEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    if (caller_.Role != auth::authroles::AuthRoleAdministrator) return std::unexpected(NewApiUserError(22));
    return {};
  }
  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, input_); }

  ApiResult Handle() override {
    ApiResult r;
    store::paging::OffsetParams params;
    params.PageNumber = input_.PageNumber;
    params.PageSize = input_.PageSize;
    params.AscOrder = input_.AscOrder;
    auto page = store::GetExtendedPackageRecordsByName(*store_, input_.Name, params);
    if (!page) {
      r.Err = page.error();
      return r;
    }
    // rows and info refer into page, so page has to live until the JSON has been built.
    const auto& [rows, info] = *page;
    r.Json = RawJSONValue(apitypes::OffsetPageJSON(info.CurrentPageNumber, info.TotalCount, rows, packageJSON));
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  packageListInputDTO input_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store) {
  // Each call makes a fresh endpoint, so caller_ and input_ are not shared between calls; only the
  // store is.
  return
      [store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> { return std::make_unique<listEndpoint>(store); };
}

}  // namespace halyard::api::packages::v1
