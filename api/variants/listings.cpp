/*
 * Answers three read-only listings for one variant: its overrides, its renderings and its
 * schedules. Each endpoint gets the variant in Setup, checks rights in Authorize and builds JSON
 * text in Handle, which jsonText puts into the answer. The overrides and renderings are partly
 * assembled by hand, so the braces, commas and quoting there have to stay in step with the
 * serialisers they use.
 */
#include "api/variants/listings.h"

#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/apps/v0/record_json.h"
#include "api/value_json.h"
#include "caches/content.h"
#include "reports/overrides.h"
#include "store/renderings.h"
#include "store/schedules.h"

namespace halyard::api::variants {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;

// The text is taken as it is, so callers have to pass one complete JSON value.
ApiResult jsonText(std::string text) {
  ApiResult r;
  r.JsonText = std::move(text);
  return r;
}

class overridesEndpoint final : public VariantEndpoint {
 public:
  using VariantEndpoint::VariantEndpoint;
  Status Authorize() override { return CheckRights(AuthPrivilege::ChangeVariants, AppRole::Viewer, 22); }

  ApiResult Handle() override {
    auto app = caches::GetAppRecord(*services_.store, variant_.AppId);
    if (!app) return Failed(app.error());
    if (!app->AppMode.IsStaticReport()) return Failed(NewApiUserError(39));
    const std::string id = std::to_string(variant_.Id.Int64());
    const reports::OverridesManager manager = reports::VariantOverridesManager();
    // Asked before Get so that having no overrides is not an error: found then keeps its defaults,
    // version 0 and empty text.
    auto has = manager.Has(id);
    if (!has) return Failed(has.error());
    reports::Overrides found;
    if (*has) {
      auto got = manager.Get(id);
      if (!got) return Failed(got.error());
      found = std::move(got->first);
    }
    // The stored JSON goes out as a quoted string, not as a nested object: {"year":2025} becomes
    // "{\"year\":2025}". The id is a string as well.
    return jsonText("{\"id\":" + QuoteJSON(id) + ",\"version\":" + std::to_string(found.Version) +
                    ",\"values\":" + QuoteJSON(found.JSON) + "}");
  }
};

class renderingsEndpoint final : public VariantEndpoint {
 public:
  using VariantEndpoint::VariantEndpoint;

  // Replaces the base Setup, so it has to fill user_, target_ and variant_ itself. LoadVariant
  // reads target_, which therefore comes first.
  Status Setup(const Context& ctx) override {
    if (!user_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    HY_TRY(target_.Setup(ctx));
    HY_TRY_ASSIGN(variant_, LoadVariant(*services_.store, target_));
    return Ok();
  }
  Status Authorize() override { return CheckRights(AuthPrivilege::ViewAppSettings, AppRole::Viewer, 19); }

  ApiResult Handle() override {
    auto renderings = store::ListVariantRenderings(*services_.store, variant_.Id);
    if (!renderings) return Failed(renderings.error());
    std::string out = "[";
    for (const store::Rendering& r : *renderings) {
      std::string entry = apps::v0::RenderingJSON(r);
      // Takes off the closing brace so that "active" can be added as the last key: {"id":5}
      // becomes {"id":5,"active":true}.
      entry.pop_back();
      // Without a valid active id there is no current rendering, and every entry is marked false.
      const bool active = variant_.ActiveRenderingId.Valid && variant_.ActiveRenderingId.Int64 == r.Id.Int64();
      // out holds just "[" before the first entry, so its size is above 1 only from the second one
      // on and no comma leads the list. No renderings give "[]".
      out += (out.size() > 1 ? "," : "") + entry + ",\"active\":" + (active ? "true" : "false") + "}";
    }
    return jsonText(out + "]");
  }
};

class schedulesEndpoint final : public VariantEndpoint {
 public:
  using VariantEndpoint::VariantEndpoint;
  Status Authorize() override { return CheckRights(AuthPrivilege::ViewAppSettings, AppRole::Viewer, 19); }

  ApiResult Handle() override {
    auto schedules = store::ListVariantSchedules(*services_.store, variant_.Id);
    if (!schedules) return Failed(schedules.error());
    // Each record is changed in place, so this has to finish before SchedulesJSON reads them. One
    // failure ends the request without a partial list.
    for (store::ScheduleRecord& s : *schedules) {
      if (Status st = store::TransformScheduleServerData(s); !st) return Failed(st.error());
    }
    return jsonText(apps::v0::SchedulesJSON(*schedules));
  }
};

}  // namespace

router::invoker::InvokerFactory NewOverridesFactory(VariantServices services) {
  return [=] { return std::make_unique<overridesEndpoint>(services); };
}

router::invoker::InvokerFactory NewRenderingsFactory(VariantServices services) {
  return [=] { return std::make_unique<renderingsEndpoint>(services); };
}

router::invoker::InvokerFactory NewSchedulesFactory(VariantServices services) {
  return [=] { return std::make_unique<schedulesEndpoint>(services); };
}

}  // namespace halyard::api::variants
