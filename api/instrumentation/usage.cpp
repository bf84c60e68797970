/*
 * Serves recorded usage as JSON: an unpaged list of content hits, and paged lists of visits and
 * sessions made from one template. A shared base class resolves the caller, lets the derived class
 * bind and check the query, and then admits publishers and higher roles. Each Handle reduces the
 * requested GUIDs to those the caller may read, queries the instrumentation store and writes the
 * reply by hand. The reduced list must be tested for emptiness before the query, because the store
 * readers take an empty list as no restriction on content.
 */
#include "api/instrumentation/usage.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "api/api_error.h"
#include "api/api_result.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apipaging/paging_links.h"
#include "api/apitypes/apitypes.h"
#include "auth/authroles/auth_role.h"
#include "store/app_listing.h"
#include "store/app_roles.h"
#include "store/instrumentation.h"
#include "util/json.h"
#include "util/record_fields.h"
#include "util/timefmt.h"

namespace halyard::api::instrumentation {
namespace {

using auth::authroles::AuthRolePublisher;
using store::GUID;

// Names the parameter in error texts. The tags in both Fields() spell the same name out, so a
// rename has to touch all of them.
constexpr std::string_view kContentGuidParam = "content_guid";

struct contentHitsParams {
  // Raw text as sent, possibly several GUIDs joined by "|"; loadInput turns it into guids_.
  std::string ContentGuid;
  apitypes::NullTime From;
  apitypes::NullTime To;
  static constexpr auto Fields() {
    using R = contentHitsParams;
    return std::tuple{util::Field("ContentGuid", &R::ContentGuid).Tags(R"(param:"content_guid" default:"")"),
                      util::Field("From", &R::From).Tags(R"(param:"from")"),
                      util::Field("To", &R::To).Tags(R"(param:"to")")};
  }
};

// The query of a paged listing; visits default min_data_version to 3,
// sessions to 1.
template <bool Visits>
struct pagedParams {
  // linkFilter compares against this value, and the tag in Fields() repeats it as text. The two
  // must agree: a page link leaves the parameter out when it equals this constant, and the next
  // request then takes the tag's default.
  static constexpr int32_t kDefaultVersion = Visits ? 3 : 1;
  std::string ContentGuid;
  int32_t MinDataVersion = kDefaultVersion;
  apitypes::NullString UserAgent;
  apitypes::NullTime From;
  apitypes::NullTime To;
  int32_t Limit = 20;
  bool First = false;
  apitypes::NullInt64Str Previous;
  apitypes::NullInt64Str Next;
  bool Last = false;
  bool AscOrder = true;
  static constexpr auto Fields() {
    using R = pagedParams;
    constexpr std::string_view versionTag = Visits ? R"(param:"min_data_version" default:"3" min:"0")"
                                                   : R"(param:"min_data_version" default:"1" min:"0")";
    return std::tuple{util::Field("ContentGuid", &R::ContentGuid).Tags(R"(param:"content_guid" default:"")"),
                      util::Field("MinDataVersion", &R::MinDataVersion).Tags(versionTag),
                      util::Field("UserAgent", &R::UserAgent).Tags(R"(param:"user_agent")"),
                      util::Field("From", &R::From).Tags(R"(param:"from")"),
                      util::Field("To", &R::To).Tags(R"(param:"to")"),
                      util::Field("Limit", &R::Limit).Tags(R"(param:"limit" default:"20" min:"1" max:"500")"),
                      util::Field("First", &R::First).Tags(R"(param:"first" default:"false")"),
                      util::Field("Previous", &R::Previous).Tags(R"(param:"previous")"),
                      util::Field("Next", &R::Next).Tags(R"(param:"next")"),
                      util::Field("Last", &R::Last).Tags(R"(param:"last" default:"false")"),
                      util::Field("AscOrder", &R::AscOrder).Tags(R"(param:"asc_order" default:"true")")};
  }
};

// An input error that is no API error yet is 11 with its own text.
Error inputError(const Error& err) {
  // Errors that already carry an API code, such as a limit outside 1 to 500, keep it. The plain
  // errors made for bad GUIDs or clashing cursors are the ones wrapped as 11.
  if (AsApiError(err) != nullptr) return err;
  return NewApiUserErrorWithCustomMessage(11, err.Message());
}


// Valid is carried over, so a bound that was not given stays unset in the store's filter.
store::NullTime storeTime(const apitypes::NullTime& t) { return store::NullTime{t.Time, t.Valid}; }
store::NullInt64 storeInt(const apitypes::NullInt64Str& v) { return store::NullInt64{v.Int64Str.V, v.Valid}; }

std::string nullGUIDJSON(const store::NullGUID& g) {
  // A valid but nil GUID is also written as null, so readers see a single form for "no user".
  return g.Valid && !g.GUID.IsNil() ? util::JSONQuote(g.GUID.String()) : "null";
}

GUIDErrorFn contentGuidError() {
  // Binds the parameter name, leaving index and piece to the parser. For "x" after one good GUID
  // it yields "content_guid[1] is not a valid GUID: x".
  return [](size_t index, std::string_view piece) { return GUIDParseError(kContentGuidParam, index, piece); };
}

// The caller, the query, then the server address; publishers and
// administrators pass.
class usageEndpoint : public router::invoker::Invoker {
 public:
  usageEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<store::InstrumentationStore> istore)
      : store_(std::move(store)), istore_(std::move(istore)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    // Query errors are returned from here, ahead of the role check in Authorize, so a viewer with
    // a bad query is told about the query.
    if (Status s = loadInput(ctx); !s) return Unexpected(inputError(s.error()));
    HY_TRY_ASSIGN(address_, apicontext::ServerAddress(ctx));
    return Ok();
  }
  Status Authorize() override {
    if (!caller_.Role.MoreThanOrEqual(AuthRolePublisher)) return Unexpected(NewApiUserError(22));
    return Ok();
  }

 protected:
  virtual Status loadInput(const Context& ctx) = 0;

  // For a publisher, the requested GUIDs (all when none) that the caller
  // owns, in request order without repeats.
  Result<std::vector<GUID>> reduceToOwned(const std::vector<GUID>& requested) const {
    // Other roles get their request back unchanged, repeats included. For them an empty list goes
    // on to mean all content.
    if (caller_.Role != AuthRolePublisher) return requested;
    HY_TRY_ASSIGN(std::vector<store::AuthAppRecord> apps, store::ListAppRecordsAll(*store_, {}, ""));
    // Roles are filled in for the whole listing before the loop below asks about each app.
    HY_TRY(store::FillAppRolesForUser(*store_, apps, caller_.User));
    std::vector<GUID> owned;
    for (const store::AuthAppRecord& app : apps) {
      // Only the Owner role counts. A publisher who is merely an editor of an app does not get its
      // usage.
      if (store::UserHasRole(app, caller_.User, auth::authroles::AppRole::Owner)) owned.push_back(app.App.Guid);
    }
    // With nothing requested the result is everything owned, in listing order.
    if (requested.empty()) return owned;
    std::vector<GUID> kept;
    for (const GUID& g : requested) {
      // Skips a GUID already kept. If the caller owns m but not t, the request t|m|m gives just m.
      if (std::find(kept.begin(), kept.end(), g) != kept.end()) continue;
      if (std::find(owned.begin(), owned.end(), g) != owned.end()) kept.push_back(g);
    }
    // May be empty even though GUIDs were requested. Callers must take that as nothing to show and
    // must not pass it on to the store.
    return kept;
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::InstrumentationStore> istore_;
  apicontext::DemandsUser caller_;
  locations::ServerAddress address_;
};

class contentHitsEndpoint final : public usageEndpoint {
 public:
  using usageEndpoint::usageEndpoint;

  ApiResult Handle() override {
    ApiResult r;
    // Set up front as the answer for the early returns below: instrumentation off, or a publisher
    // with nothing to read.
    r.JsonText = "[]";
    if (!istore_) return r;
    auto guids = reduceToOwned(guids_);
    if (!guids) return ErrorResult(guids.error(), 400);
    // Without this return, a publisher who owns none of the requested content would pass an empty
    // list to GetContentHits and receive everyone's hits.
    if (caller_.Role == AuthRolePublisher && guids->empty()) return r;
    auto hits = store::GetContentHits(*istore_, *guids, {storeTime(in_.From), storeTime(in_.To)});
    if (!hits) return ErrorResult(hits.error(), 400);
    std::string out = "[";
    for (const store::ContentHitRecord& h : *hits) {
      // out starts as "[", so a length above 1 means an entry is already there and a comma is due.
      if (out.size() > 1) out += ',';
      // The id goes out as a quoted string, which spares clients that read JSON numbers as doubles
      // from rounding large 64-bit values.
      out += "{\"id\":" + apitypes::Int64Str{h.Id}.MarshalJSON() + ",\"user_guid\":" + nullGUIDJSON(h.UserGuid) +
             ",\"content_guid\":" + util::JSONQuote(h.ContentGuid.String()) +
             ",\"timestamp\":" + apitypes::Time{h.Timestamp}.MarshalJSON() + ",\"data\":" + h.Data.MarshalJSON() + "}";
    }
    r.JsonText = out + "]";
    return r;
  }

 private:
  Status loadInput(const Context& ctx) override {
    HY_TRY(apicontext::ExtractQueryParams(ctx, in_));
    // Uses GUIDFromString as it is, so the all-zero GUID is accepted here and simply matches no
    // content; the paged listings refuse it.
    HY_TRY_ASSIGN(guids_, ParsePipeSeparatedGUIDs<GUID>(in_.ContentGuid, store::GUIDFromString, contentGuidError()));
    return Ok();
  }

  contentHitsParams in_;
  std::vector<GUID> guids_;
};

// Visits and sessions: the same paging, filters and reply around their own
// store reader and entry.
template <bool Visits>
class pagedEndpoint final : public usageEndpoint {
 public:
  using usageEndpoint::usageEndpoint;

  ApiResult Handle() override {
    ApiResult r;
    // The empty reply keeps the shape of a full one, with default paging info whose cursors and
    // links are all null.
    r.JsonText = "{\"results\":[],\"paging\":" + apitypes::PagingInfo{}.MarshalJSON() + "}";
    if (!istore_) return r;
    auto guids = reduceToOwned(guids_);
    if (!guids) return ErrorResult(guids.error(), 400);
    // The same guard as for content hits: an empty list would otherwise select all content.
    if (caller_.Role == AuthRolePublisher && guids->empty()) return r;
    auto page = read(*guids);
    if (!page) return ErrorResult(page.error(), 400);
    // Limit and order are passed on their own, while the other filters travel through linkFilter,
    // so that following a link repeats the same query at another cursor.
    auto paging = apipaging::GenerateInfoWithFilter(
        address_, "/__api__/v1", Visits ? "instrumentation/content/visits" : "instrumentation/brisca/usage",
        linkFilter(), in_.Limit, in_.AscOrder, page->second);
    if (!paging) return ErrorResult(paging.error(), 400);
    r.JsonText = "{\"results\":" + page->first + ",\"paging\":" + paging->MarshalJSON() + "}";
    return r;
  }

 private:
  Status loadInput(const Context& ctx) override {
    HY_TRY(apicontext::ExtractQueryParams(ctx, in_));
    auto parse = [](std::string_view piece) -> Result<GUID> {
      auto g = store::GUIDFromString(piece);
      // This text never reaches the client: ParsePipeSeparatedGUIDs drops it and asks
      // contentGuidError for the message. Only the failure itself matters.
      if (!g || g->IsNil()) return Unexpected(Errorf("invalid GUID: %s", std::string(piece)));
      return g;
    };
    HY_TRY_ASSIGN(guids_, ParsePipeSeparatedGUIDs<GUID>(in_.ContentGuid, parse, contentGuidError()));
    // After these three checks at most one of first, last, previous and next is in force. Their
    // order picks the message: first=true&last=true is reported as a misuse of first,
    // last=true&next=4 as a misuse of last.
    if (in_.First && (in_.Last || in_.Previous.Valid || in_.Next.Valid)) {
      return Unexpected(errors::New("first parameter cannot be used with previous, next, or last"));
    }
    if (in_.Last && (in_.Previous.Valid || in_.Next.Valid)) {
      return Unexpected(errors::New("last parameter cannot be used with first, previous, or next"));
    }
    if (in_.Previous.Valid && in_.Next.Valid) {
      return Unexpected(errors::New("previous and next parameters cannot be used together"));
    }
    return Ok();
  }

  apipaging::Filter linkFilter() const {
    apipaging::Filter f;
    // Carries the request's own text, not the reduced list, so ownership is worked out afresh when
    // the link is followed.
    if (!in_.ContentGuid.empty()) f["content_guid"] = {in_.ContentGuid};
    // For visits, 3 is left out of the links while 0 is written as min_data_version=0; dropping
    // the 0 would turn the next page back to the default of 3.
    if (in_.MinDataVersion != pagedParams<Visits>::kDefaultVersion) {
      f["min_data_version"] = {std::to_string(in_.MinDataVersion)};
    }
    // Only visits are filtered by user agent, so links between session pages do not carry it.
    if (Visits && in_.UserAgent.Valid) f["user_agent"] = {in_.UserAgent.String};
    if (in_.From.Valid) f["from"] = {util::FormatTime(in_.From.Time, util::kRFC3339, true)};
    if (in_.To.Valid) f["to"] = {util::FormatTime(in_.To.Time, util::kRFC3339, true)};
    return f;
  }

  // A template because visits and sessions have separate parameter types that share these field
  // names.
  template <class P>
  void fill(P& p, const std::vector<GUID>& guids) const {
    // Takes the list Handle reduced, not guids_, which may still name content a publisher does not
    // own.
    p.AppGuids = guids;
    p.MinDataVersion = in_.MinDataVersion;
    p.From = storeTime(in_.From);
    p.To = storeTime(in_.To);
    p.Limit = in_.Limit;
    p.First = in_.First;
    p.Previous = storeInt(in_.Previous);
    p.Next = storeInt(in_.Next);
    p.Last = in_.Last;
    p.AscOrder = in_.AscOrder;
  }

  // The page's results as JSON and its cursors.
  Result<std::pair<std::string, store::paging::Cursors>> read(const std::vector<GUID>& guids) const {
    std::string out = "[";
    auto add = [&out](const std::string& entry) {
      if (out.size() > 1) out += ',';
      out += entry;
    };
    store::paging::Cursors cursors;
    // if constexpr compiles just the matching branch, so each endpoint refers only to its own
    // store types.
    if constexpr (Visits) {
      store::GetResourceHitsParams p;
      fill(p, guids);
      // Set outside fill, which handles only what both listings share. When no user agent was
      // given, the field keeps its default.
      if (in_.UserAgent.Valid) p.UserAgent = store::NullString{in_.UserAgent.String, true};
      HY_TRY_ASSIGN(auto page, store::GetPageOfResourceHits(*istore_, p));
      for (const store::ResourceHitRecord& h : page.Records) {
        // Absent path and user_agent values are written as null, which keeps them distinct from
        // empty text.
        add("{\"content_guid\":" + util::JSONQuote(h.AppGuid.String()) + ",\"user_guid\":" + nullGUIDJSON(h.UserGuid) +
            ",\"variant_key\":" + h.VariantKey.MarshalJSON() +
            ",\"time\":" + apitypes::Time{h.HitTime}.MarshalJSON() + ",\"rendering_id\":" +
            apitypes::NullInt64Str{{h.RenderingId.Int64}, h.RenderingId.Valid}.MarshalJSON() + ",\"bundle_id\":" +
            apitypes::NullInt64Str{{h.BundleId.Int64}, h.BundleId.Valid}.MarshalJSON() +
            ",\"path\":" + (h.Path.Valid ? util::JSONQuote(h.Path.String) : std::string("null")) +
            ",\"data_version\":" + std::to_string(h.DataVersion) +
            ",\"user_agent\":" + (h.UserAgent.Valid ? util::JSONQuote(h.UserAgent.String) : std::string("null")) + "}");
      }
      // Copied out because page ends with this branch, while the cursors are needed for the links.
      cursors = page.Cursors;
    } else {
      store::GetBriscaAppUsageParams p;
      fill(p, guids);
      HY_TRY_ASSIGN(auto page, store::GetPageOfBriscaAppUsage(*istore_, p));
      for (const store::BriscaAppUsage& u : page.Records) {
        // ended is null for as long as the record has no valid end time.
        add("{\"content_guid\":" + util::JSONQuote(u.AppGuid.String()) + ",\"user_guid\":" + nullGUIDJSON(u.UserGuid) +
            ",\"started\":" + apitypes::Time{u.Started}.MarshalJSON() +
            ",\"ended\":" + apitypes::NullTime{u.Ended.Time, u.Ended.Valid}.MarshalJSON() +
            ",\"data_version\":" + std::to_string(u.DataVersion) + "}");
      }
      cursors = page.Cursors;
    }
    return std::pair{out + "]", cursors};
  }

  pagedParams<Visits> in_;
  // The GUIDs as requested, with repeats and before any ownership check.
  std::vector<GUID> guids_;
};

}  // namespace

Error GUIDParseError(std::string_view param, size_t index, std::string_view piece) {
  // index counts from 0, so the first piece of a list is reported as [0].
  return Errorf("%s[%d] is not a valid GUID: %s", std::string(param), index, std::string(piece));
}

router::invoker::InvokerFactory NewContentHitsFactory(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<store::InstrumentationStore> istore) {
  // The captured pointers keep both stores alive as long as the factory. Every call makes a new
  // endpoint, since the bound query and the caller belong to one request.
  return [store, istore]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<contentHitsEndpoint>(store, istore);
  };
}

router::invoker::InvokerFactory NewResourceHitsFactory(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<store::InstrumentationStore> istore) {
  return [store, istore]() -> std::unique_ptr<router::invoker::Invoker> {
    // true selects visits, with their user agent filter and a default minimum data version of 3.
    return std::make_unique<pagedEndpoint<true>>(store, istore);
  };
}

router::invoker::InvokerFactory NewBriscaUsageFactory(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<store::InstrumentationStore> istore) {
  return [store, istore]() -> std::unique_ptr<router::invoker::Invoker> {
    // false selects sessions, whose default minimum data version is 1.
    return std::make_unique<pagedEndpoint<false>>(store, istore);
  };
}

}  // namespace halyard::api::instrumentation
