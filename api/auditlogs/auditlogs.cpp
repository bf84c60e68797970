/*
 * Answers a request for one page of the audit log. Setup identifies the caller and keeps the
 * context, Authorize turns away anyone but an administrator, and Handle turns the query string
 * into store parameters and the page into JSON with its links. Handle relies on the context from
 * Setup, so that has to run first. The factory makes a new endpoint per call, so this state is not
 * shared; only the store is.
 */
#include "api/auditlogs/auditlogs.h"

#include <algorithm>
#include <tuple>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apipaging/paging_links.h"
#include "api/apitypes/apitypes.h"
#include "auth/authroles/auth_role.h"
#include "util/json.h"
#include "util/record_fields.h"

namespace halyard::api::auditlogs {
namespace {

// The defaults in the tags repeat the member initialisers as text, so the two have to be changed
// together.
struct listInputDTO {
  int64_t Limit = 20;
  bool First = false;
  bool Last = false;
  // The binder hands such a type the text as a JSON string.
  apitypes::NullInt64Str Previous;
  apitypes::NullInt64Str Next;
  bool AscOrder = true;
  static constexpr auto Fields() {
    using R = listInputDTO;
    return std::tuple{util::Field("Limit", &R::Limit).Tags(R"(param:"limit" default:"20")"),
                      util::Field("First", &R::First).Tags(R"(param:"first" default:"false")"),
                      util::Field("Last", &R::Last).Tags(R"(param:"last" default:"false")"),
                      util::Field("Previous", &R::Previous).Tags(R"(param:"previous")"),
                      util::Field("Next", &R::Next).Tags(R"(param:"next")"),
                      util::Field("AscOrder", &R::AscOrder).Tags(R"(param:"ascOrder" default:"true")")};
  }
};

ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  r.Response = 400;
  return r;
}

// Keeps the valid flag, so a cursor of 0 stays different from no cursor.
store::NullInt64 storeNull(const apitypes::NullInt64Str& v) { return store::NullInt64{v.Int64Str.V, v.Valid}; }

class auditLogsEndpoint final : public router::invoker::Invoker {
 public:
  explicit auditLogsEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    ctx_ = ctx;
    return {};
  }

  Status Authorize() override {
    if (!caller_.Role.Equal(auth::authroles::AuthRoleAdministrator)) return Unexpected(NewApiUserError(22));
    return {};
  }

  ApiResult Handle() override {
    auto address = apicontext::ServerAddress(ctx_);
    if (!address) return failure(address.error());
    listInputDTO in;
    if (Status s = apicontext::ExtractQueryParams(ctx_, in); !s) return failure(s.error());
    // Clamped before its first use, so the query and the links agree: 1000 becomes 500 and -5
    // becomes 1. It also means the narrowing to int32_t further down loses nothing.
    in.Limit = std::clamp<int64_t>(in.Limit, 1, 500);
    if (in.First && (in.Previous.Valid || in.Next.Valid || in.Last)) {
      return failure(errors::New("first parameter cannot be used with previous, next, or last"));
    }
    // First together with Last was already refused above, so only the cursors are left to test.
    if (in.Last && (in.Previous.Valid || in.Next.Valid)) {
      return failure(errors::New("last parameter cannot be used with first, previous, or next"));
    }
    // Filled by position, with Next before Previous, the reverse of the input struct. Both have
    // the same type, so swapping them would still compile and page the wrong way.
    store::GetAuditLogsParams params{in.First, storeNull(in.Next), storeNull(in.Previous), in.Last, in.Limit,
                                     in.AscOrder};
    auto page = store::GetAuditLogsAndPaging(*store_, params);
    if (!page) return failure(page.error());
    auto paging = apipaging::GenerateInfoWithFilter(*address, "/__api__/v1", "audit_logs", {},
                                                    static_cast<int32_t>(in.Limit), in.AscOrder, page->Cursors);
    if (!paging) return failure(paging.error());
    std::string results = "[";
    for (const store::ActionEntry& e : page->Logs) {
      // A length of 1 means only the bracket has been written, so the first entry gets no comma
      // and an empty page gives "[]".
      if (results.size() > 1) results += ",";
      results += EntryJson(e);
    }
    ApiResult r;
    r.JsonText = "{\"results\":" + results + "],\"paging\":" + paging->MarshalJSON() + "}";
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  Context ctx_;
};

}  // namespace

std::string EntryJson(const store::ActionEntry& e) {
  // A GUID that is present but nil is treated like an absent one.
  const bool hasGuid = e.UserGuid.Valid && !e.UserGuid.GUID.IsNil();
  return "{\"id\":" + apitypes::Int64Str{e.Id}.MarshalJSON() + ",\"time\":" + apitypes::Time{e.Time}.MarshalJSON() +
         ",\"user_id\":" + apitypes::Int64Str{e.UserId}.MarshalJSON() +
         ",\"user_guid\":" + (hasGuid ? util::JSONQuote(e.UserGuid.GUID.String()) : std::string("null")) +
         ",\"user_description\":" + util::JSONQuote(e.UserDescription) + ",\"action\":" + util::JSONQuote(e.Action) +
         ",\"event_description\":" + util::JSONQuote(e.EventDescription) + "}";
}

router::invoker::InvokerFactory NewAuditLogsFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<auditLogsEndpoint>(store); };
}

}  // namespace halyard::api::auditlogs
