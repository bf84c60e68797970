/*
 * Builds two administrator-only endpoints whose JSON answers are put together by hand. Both admit
 * callers through administrator(), which also fills the endpoint's caller_. The search passes its
 * state along in members: CheckInputLoads fills input_, CheckInputValid turns the page and order
 * into options_, and Handle gives both to the engine, so the steps have to run in that order. The
 * factories make a new endpoint on each call, which keeps those members private to one object.
 */
#include "api/auditlogs/v1/auditlogs.h"

#include <algorithm>
#include <tuple>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/paging.h"
#include "api/auditlogs/auditlogs.h"
#include "auth/authroles/auth_role.h"
#include "store/audit.h"
#include "util/json.h"
#include "util/record_fields.h"

namespace halyard::api::auditlogs::v1 {
namespace {

using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;

ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  r.Response = 400;
  return r;
}

ApiResult json(std::string text) {
  ApiResult r;
  r.JsonText = std::move(text);
  return r;
}

// The caller, who must be an administrator.
Status administrator(apicontext::DemandsUser& caller, const Context& ctx) {
  // Setup has to come first, because it fills the Role compared on the next line; its own error is
  // returned unchanged.
  HY_TRY(caller.Setup(ctx));
  if (!caller.Role.Equal(auth::authroles::AuthRoleAdministrator)) return Unexpected(NewApiUserError(22));
  return {};
}

class getAuditActionsEndpoint final : public BasicLayeredEndpoint {
 public:
  Status CheckUser(const Context& ctx) override { return administrator(caller_, ctx); }
  ApiResult Handle() override {
    std::vector<store::AuditActionDetailRecord> rows = store::GetAllAuditActionDetailRecords();
    // The comparison is exact, so an action with any other text, even an empty one, stays in the
    // catalogue.
    std::erase_if(rows, [](const store::AuditActionDetailRecord& r) { return r.Documentation == "NoDoc"; });
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    std::string out = "[";
    for (const auto& r : rows) {
      // The opening bracket alone has size 1, so the comma is skipped before the first entry and
      // an empty list comes out as [].
      if (out.size() > 1) out += ",";
      out += "{\"action\":" + util::JSONQuote(r.Name) + ",\"description\":" + util::JSONQuote(r.Documentation) + "}";
    }
    return json(out + "]");
  }

 private:
  apicontext::DemandsUser caller_;
};

struct searchInputDTO {
  std::string Query;
  apitypes::Pageable Pageable;
  apitypes::Orderable Orderable;
  static constexpr auto Fields() {
    using R = searchInputDTO;
    return std::tuple{util::Field("Query", &R::Query).Tags(R"(param:"q" default:"")"),
                      util::Embedded("Pageable", &R::Pageable), util::Embedded("Orderable", &R::Orderable)};
  }
};

class searchEndpoint final : public BasicLayeredEndpoint {
 public:
  searchEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<search::Engine> engine)
      : store_(std::move(store)), engine_(std::move(engine)) {}

  Status CheckUser(const Context& ctx) override { return administrator(caller_, ctx); }
  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, input_); }
  Status CheckInputValid() override {
    // Whatever error Validate gives is replaced by 25. On success its value is turned into the
    // integer form that the engine's options carry.
    auto order = input_.Orderable.Validate();
    if (!order) return Unexpected(NewApiUserError(25));
    options_.PageNumber = input_.Pageable.PageNumber;
    options_.PageSize = input_.Pageable.PageSize;
    options_.Order = static_cast<int>(order->Int64());
    return {};
  }
  ApiResult Handle() override {
    auto page = engine_->AuditLogs(input_.Query, options_);
    if (!page) return failure(page.error());
    std::string results = "[";
    for (const store::ActionEntry& e : page->Records) {
      if (results.size() > 1) results += ",";
      results += EntryJson(e);
    }
    // Total is the engine's own figure and is not counted from Records, so it can differ from the
    // length of results. With a Total of 0 and no records the text is {"total":0,"results":[]}.
    return json("{\"total\":" + std::to_string(page->Total) + ",\"results\":" + results + "]}");
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<search::Engine> engine_;
  apicontext::DemandsUser caller_;
  searchInputDTO input_;
  search::Options options_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewGetAuditActionsFactory() {
  return []() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<getAuditActionsEndpoint>(); };
}

router::invoker::LayeredEndpointFactory NewSearchFactory(std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<search::Engine> engine) {
  // The shared pointers are captured by value, so the factory keeps the store and engine alive,
  // and they are copied rather than moved so that it can be called again.
  return [store, engine]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<searchEndpoint>(store, engine);
  };
}

}  // namespace halyard::api::auditlogs::v1
