/*
 * Answers two paged searches, one over content and one over report variants, as layered endpoints
 * that differ in their includes, sort names and output. The check steps fill each endpoint's
 * members and Handle only reads them, so the caller and the query parameters have to be loaded,
 * and the options derived, before Handle runs. Handle passes the query text, the caller and the
 * options to the engine, adds the included expansions from the store, and builds the reply
 * directly as JSON text. Both replies end through closePage.
 */
#include "api/apps/v1/search.h"

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/paging.h"
#include "api/apps/v1/content_dto.h"
#include "api/apps/v1/includes.h"
#include "api/apps/v1/results.h"
#include "api/value_json.h"
#include "store/jobs.h"
#include "store/schedules.h"
#include "util/json.h"
#include "util/record_fields.h"
#include "util/timefmt.h"

namespace halyard::api::apps::v1 {
namespace {

using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;
using router::invoker::LayeredEndpointFactory;

// The parameters both searches read.
struct searchInput {
  std::string Query;
  // Nullable, so that a request without the parameter skips ParseIncludes altogether.
  apitypes::NullString Include;
  apitypes::Pageable Pageable;
  apitypes::Sortable Sortable;
  static constexpr auto Fields() {
    using R = searchInput;
    return std::tuple{util::Field("Query", &R::Query).Tags(R"(param:"q" default:"")"),
                      util::Field("Include", &R::Include).Tags(R"(param:"include")"),
                      util::Embedded("Pageable", &R::Pageable), util::Embedded("Sortable", &R::Sortable)};
  }
};

// The page options of input with the sort checked against sorts; an
// unknown sort or order is the plain 25, the validator's text withheld.
Result<search::Options> optionsOf(const searchInput& input, std::span<const std::string_view> sorts) {
  search::Options o;
  o.PageNumber = input.Pageable.PageNumber;
  o.PageSize = input.Pageable.PageSize;
  // Validate yields the sort name and the order as a pair. Its own error is dropped here, which is
  // why a bad sort and a bad order look the same to the caller.
  auto sort = input.Sortable.Validate(sorts);
  if (!sort) return std::unexpected(NewApiUserError(25));
  o.Sort = sort->first;
  o.Order = static_cast<int>(sort->second.Int64());
  return o;
}

// The paging members after "results", which out already holds: a page is
// written in one text, so that its list is never copied into it.
std::string& closePage(std::string& out, int64_t pageNumber, int64_t total) {
  // Expects out to be an object still open after its list, and adds the final brace itself, so
  // nothing may be appended afterwards. Page 2 of 3 matches adds ,"current_page":2,"total":3} to
  // the text.
  out += ",\"current_page\":";
  out += std::to_string(static_cast<int32_t>(pageNumber));
  out += ",\"total\":";
  out += std::to_string(static_cast<int32_t>(total));
  out += '}';
  return out;
}

// The names each endpoint accepts for sort. An accepted name goes unchanged into the engine's
// options, so a name added here must also be one the engine can sort by. The lists are separate:
// "name" is valid for content and refused for variants.
constexpr std::array<std::string_view, 5> kContentSorts = {"created_time", "last_deployed_time", "name", "title", ""};
constexpr std::array<std::string_view, 7> kVariantSorts = {"created_time", "render_time", "failures", "skips",
                                                           "variant_name", "content_name", ""};

class searchEndpoint final : public BasicLayeredEndpoint {
 public:
  searchEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<search::Engine> engine)
      : store_(std::move(store)), engine_(std::move(engine)) {}

  // The server address goes into the content items and their vanity URLs. The variant search
  // writes no address and therefore has no such step.
  Status CheckEnvironment(const Context& ctx) override { return address_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, input_); }
  // Includes are parsed before the sort is checked, so a request wrong in both gets the include
  // error. The variant search checks in the opposite order and reports the sort first.
  Status CheckInputValid() override {
    if (input_.Include.Valid) {
      HY_TRY_ASSIGN(includes_, ParseIncludes(input_.Include.String, {kIncludeOwner, kIncludeVanityURL,
                                                                     kIncludeBookmarked, kIncludeTags,
                                                                     kIncludeSchedule}));
    }
    HY_TRY_ASSIGN(options_, optionsOf(input_, kContentSorts));
    return {};
  }
  // The records and the DTOs made from them are handed on together, and expand changes the DTOs in
  // place. It has to finish before the list is written, or the expansions would be missing from
  // the text. An error at any step discards the page.
  ApiResult Handle() override {
    auto page = engine_->Content(input_.Query, user_.User, options_);
    if (!page) return errorResult(page.error());
    auto dtos = NewContentListOutputDTO(page->Records, user_.Role, address_.ServerAddress);
    if (!dtos) return errorResult(dtos.error());
    if (Status s = expand(page->Records, *dtos); !s) return errorResult(s.error());
    std::string out = "{\"results\":";
    AppendContentListJson(out, *dtos);
    // closePage returns a reference to out, so the move is what offers the text to jsonResult as a
    // temporary instead of an lvalue to copy.
    return jsonResult(std::move(closePage(out, options_.PageNumber, page->Total)));
  }

 private:
  // An owner include the caller's role may not use is passed over silently: the request still
  // succeeds, without owners. The other expansions read the store, and the first that fails ends
  // the whole request. Bookmarks and schedules depend on the caller's id, so CheckUser must have
  // run.
  Status expand(const std::vector<store::AuthAppRecord>& apps, std::vector<ContentOutputDTO>& dtos) {
    if (Contains(includes_, kIncludeOwner) && !OwnerExpansionHidden(user_.Role)) fillOwner(apps, dtos);
    if (Contains(includes_, kIncludeVanityURL)) HY_TRY(fillVanityURLs(*store_, address_.ServerAddress, dtos));
    if (Contains(includes_, kIncludeBookmarked)) HY_TRY(fillBookmarkedFromStore(*store_, user_.User->Id, dtos));
    if (Contains(includes_, kIncludeTags)) HY_TRY(fillTags(*store_, dtos));
    if (Contains(includes_, kIncludeSchedule)) HY_TRY(fillSchedules(*store_, user_.User->Id, dtos));
    return {};
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<search::Engine> engine_;
  apicontext::DemandsServerAddress address_;
  apicontext::DemandsUser user_;
  searchInput input_;
  Includes includes_;
  search::Options options_;
};

// Returns a complete JSON value, either a quoted time or a bare null, so callers must not quote it
// again.
std::string nullTimeJson(const store::NullTime& t) {
  return t.Valid ? util::JSONQuote(util::FormatTime(t.Time, util::kRFC3339, true)) : "null";
}

// schedule is finished JSON and is spliced in without quoting. A null pointer leaves the member
// out entirely, unlike an unset title or time, which is written as null.
std::string variantJson(const search::VariantSearchRecord& r, const std::string* schedule) {
  const store::Variant& v = r.Variant;
  std::string out = "{\"content_guid\":" + util::JSONQuote(r.ContentGUID.String()) +
                    ",\"content_name\":" + util::JSONQuote(r.ContentName) + ",\"content_title\":" +
                    (r.ContentTitle.Valid ? util::JSONQuote(r.ContentTitle.String) : "null") +
                    ",\"variant_key\":" + util::JSONQuote(v.Key.String()) +
                    ",\"variant_name\":" + util::JSONQuote(v.Name) +
                    ",\"is_default\":" + (v.IsDefault ? "true" : "false") +
                    ",\"created_time\":" + util::JSONQuote(util::FormatTime(v.CreatedTime, util::kRFC3339, true)) +
                    ",\"render_time\":" + nullTimeJson(v.RenderTime) + ",\"failures\":" + std::to_string(r.Failures) +
                    ",\"last_failed\":" + nullTimeJson(r.LastFailed) + ",\"skips\":" + std::to_string(r.Skips) +
                    ",\"last_skipped\":" + nullTimeJson(r.LastSkipped);
  if (schedule) out += ",\"schedule\":" + *schedule;
  return out + "}";
}

class variantsSearchEndpoint final : public BasicLayeredEndpoint {
 public:
  variantsSearchEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<search::Engine> engine)
      : store_(std::move(store)), engine_(std::move(engine)) {}

  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, input_); }
  Status CheckInputValid() override {
    HY_TRY_ASSIGN(options_, optionsOf(input_, kVariantSorts));
    if (input_.Include.Valid) {
      HY_TRY_ASSIGN(includes_, ParseIncludes(input_.Include.String, {kIncludeSchedule}));
    }
    return {};
  }
  ApiResult Handle() override {
    auto page = engine_->Variants(input_.Query, user_.User, options_);
    if (!page) {
      const Error& e = page.error();
      // A malformed failed or skipped filter is the caller's mistake, so the engine's message is
      // passed on under code 25. Other engine errors go to errorResult unchanged.
      if (errors::Is(e, search::ErrInvalidFailedSince) || errors::Is(e, search::ErrInvalidSkippedSince)) {
        return errorResult(NewApiUserErrorWithCustomMessage(25, e.Message()));
      }
      return errorResult(e);
    }
    // Stays empty when schedules were not asked for, so every lookup below misses and no row gets
    // the member.
    std::map<int64_t, std::string> schedules;
    if (Contains(includes_, kIncludeSchedule)) {
      if (Status s = variantSchedules(page->Records, schedules); !s) return errorResult(s.error());
    }
    std::string out = "{\"results\":[";
    bool first = true;
    for (const search::VariantSearchRecord& r : page->Records) {
      if (!first) out += ",";
      first = false;
      auto it = schedules.find(r.Variant.Id.Int64());
      out += variantJson(r, it == schedules.end() ? nullptr : &it->second);
    }
    out += ']';
    return jsonResult(std::move(closePage(out, options_.PageNumber, page->Total)));
  }

 private:
  // The schedule record of each variant of the page that has one, by
  // variant id: two statements for the whole page. The engine has already
  // kept out what the caller may not see.
  Status variantSchedules(const std::vector<search::VariantSearchRecord>& records,
                          std::map<int64_t, std::string>& out) const {
    // A page without variants needs neither statement.
    if (records.empty()) return {};
    std::vector<store::storetypes::VariantId> ids;
    ids.reserve(records.size());
    for (const auto& r : records) ids.push_back(r.Variant.Id);
    HY_TRY_ASSIGN(std::vector<store::ScheduleRecord> found, store::ListSchedulesByVariantIds(*store_, ids));
    HY_TRY_ASSIGN(std::vector<store::JobRecord> jobs, store::GetLastScheduledJobsByVariantIds(*store_, ids));
    // Points into jobs, which must stay unchanged while this map is in use. emplace keeps the
    // first job returned for a variant and ignores later ones.
    std::map<int64_t, const store::JobRecord*> lastRun;
    for (const auto& j : jobs) lastRun.emplace(j.VariantId.Int64(), &j);
    for (const store::ScheduleRecord& s : found) {
      const int64_t id = s.VariantId.Int64();
      // The first schedule the store returns for a variant is the one shown.
      if (out.contains(id)) continue;
      HY_TRY_ASSIGN(scheduleOutputDTO dto, newScheduleOutputDTO(s));
      // A variant with no scheduled job keeps LastRun unset, and its schedule is written without
      // last_run.
      if (auto it = lastRun.find(id); it != lastRun.end()) dto.LastRun = newLastRunOutputDTO(*it->second);
      out.emplace(id, ScheduleOutputJson(dto));
    }
    return {};
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<search::Engine> engine_;
  apicontext::DemandsUser user_;
  searchInput input_;
  search::Options options_;
  Includes includes_;
};

template <class E>
LayeredEndpointFactory factoryOf(std::shared_ptr<store::Store> store, std::shared_ptr<search::Engine> engine) {
  // Each call builds a new endpoint, so the input, options and user held in its members are not
  // shared between calls. The captured pointers are copied, not moved out, because the factory can
  // be called again; they also keep the store and the engine alive as long as it exists.
  return [store = std::move(store), engine = std::move(engine)]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<E>(store, engine);
  };
}

}  // namespace

LayeredEndpointFactory NewSearchEndpointFactory(std::shared_ptr<store::Store> store,
                                                std::shared_ptr<search::Engine> engine) {
  return factoryOf<searchEndpoint>(std::move(store), std::move(engine));
}

LayeredEndpointFactory NewVariantsSearchEndpointFactory(std::shared_ptr<store::Store> store,
                                                        std::shared_ptr<search::Engine> engine) {
  return factoryOf<variantsSearchEndpoint>(std::move(store), std::move(engine));
}

}  // namespace halyard::api::apps::v1
