/*
 * Answers two kinds of query about users: a listing of the store, as JSON pages or a CSV download,
 * and a search that merges stored users with hits from the provider's directory. Both endpoints
 * run Setup, Authorize and Handle in that order, and later steps read what earlier ones left in
 * the object, so each request needs an object of its own from the factories. For callers who are
 * not administrators, other people's records are blanked at the very end, once merging and ticket
 * sealing have used the full data.
 */
#include "api/users/v1/listing.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/users/v1/user_dto.h"
#include "config/configuration.h"
#include "store/filter/entity_filter.h"
#include "store/users.h"
#include "util/csv.h"
#include "util/record_fields.h"
#include "util/text_helpers.h"
#include "util/timefmt.h"

namespace halyard::api::users::v1 {

namespace authroles = auth::authroles;

namespace {

// The export reads the store in pages of this many users.
constexpr int32_t kExportPageSize = 500;

// Handle returns an ApiResult and not a Status, so errors are wrapped here to end a request early.
ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// One query parameter fills both page sizes, so either bound refuses it in
// the order the fields are bound.
struct searchInputDTO {
  std::string Prefix;
  int32_t PageNumber = 1;
  int32_t OffsetPageSize = 20;
  bool AscOrder = true;
  // Handle pages by this field. page_size=600 gets past OffsetPageSize, which has no maximum, and
  // fails here against 500; page_size=0 already fails there.
  int32_t PageSize = 20;
  static constexpr auto Fields() {
    using R = searchInputDTO;
    return std::tuple{
        util::Field("Prefix", &R::Prefix).Tags(R"(param:"prefix" default:"")"),
        util::Field("PageNumber", &R::PageNumber).Tags(R"(param:"page_number" default:"1" min:"1")"),
        util::Field("OffsetPageSize", &R::OffsetPageSize).Tags(R"(param:"page_size" default:"20" min:"1")"),
        util::Field("AscOrder", &R::AscOrder).Tags(R"(param:"asc_order" default:"true")"),
        util::Field("PageSize", &R::PageSize).Tags(R"(param:"page_size" default:"20" min:"1" max:"500")")};
  }
};

struct remoteSearchInputDTO {
  std::string Prefix;
  int32_t Limit = 20;
  static constexpr auto Fields() {
    using R = remoteSearchInputDTO;
    return std::tuple{util::Field("Prefix", &R::Prefix).Tags(R"(param:"prefix" required:"true")"),
                      util::Field("Limit", &R::Limit).Tags(R"(param:"limit" default:"20" min:"1" max:"500")")};
  }
};

// An element holds text or a number. Numbers become decimal digits, so both kinds can be looked up
// in a set of strings.
std::string elementText(const store::filter::Element& e) {
  if (const auto* s = std::get_if<std::string>(&e)) return *s;
  return std::to_string(std::get<int64_t>(e));
}

// Every element of the field's condition must be one of allowed.
Status checkValues(const store::filter::EntityFilters& filters, std::string_view field,
                   const std::set<std::string>& allowed, ApiErrorCode code) {
  auto f = filters.First(field);
  // A query without a condition on this field has nothing to check.
  if (!f) return {};
  for (const auto& e : f->Elements) {
    if (!allowed.contains(elementText(e))) return std::unexpected(NewApiUserError(code));
  }
  return {};
}

// The conditions of the query: "filter" values, then each user_role and
// account_status value with "|" between alternatives.
Result<store::filter::EntityFilters> listFilters(apicontext::URLValues values) {
  // values is a copy, so appending here leaves the endpoint's own values alone. The lookup creates
  // an empty list when the query has no "filter"; after it only find is used, so the reference
  // stays valid.
  std::vector<std::string>& filterValues = values["filter"];
  for (std::string_view field : {"user_role", "account_status"}) {
    auto it = values.find(std::string(field));
    if (it == values.end()) continue;
    for (const std::string& v : it->second) {
      std::string joined = v;
      std::replace(joined.begin(), joined.end(), '|', ':');
      // For example, user_role=viewer|publisher becomes the filter value
      // "user_role:viewer:publisher".
      filterValues.push_back(std::string(field) + ":" + joined);
    }
  }
  const std::vector<std::string> fields = {"user_role", "account_status"};
  HY_TRY_ASSIGN(store::filter::EntityFilters filters, store::filter::ParseEntityFilters(values, fields, fields));
  HY_TRY(checkValues(filters, "user_role", validUserRoles, 112));
  HY_TRY(checkValues(filters, "account_status", validAccountStatus, 115));
  // Has to follow the checks. After the rename, checkValues would find no condition called
  // account_status and let any value pass.
  filters.Rename("account_status", "status");
  return filters;
}

// Used for each caller who is not an administrator, not just for viewers. Without a configuration
// it answers false and addresses stay visible.
bool hideFromViewer() {
  auto cfg = config::Config();
  return cfg && cfg->Server.HideEmailAddresses;
}

// Other people's provider keys and, when configured, addresses stay with
// administrators.
template <class Dto>
void hideOthers(Dto& dto, bool self, bool hideEmail) {
  if (self) return;
  dto.ExternalID.clear();
  if (hideEmail) dto.Email.clear();
}

std::string exportFileName() {
  return "halyard-users-" + util::FormatTime(std::chrono::system_clock::now(), "20060102T150405", false) + ".csv";
}

class listUsersEndpoint final : public router::invoker::Invoker {
 public:
  explicit listUsersEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    ctx_ = ctx;
    auto raw = apicontext::RawRequest(ctx);
    // Without a raw request the flag stays false and the reply is JSON.
    if (raw) {
      std::string accept = raw->Header.Get("Accept");
      // Lowercased so that "Text/CSV" matches too. The cast to unsigned char is needed because
      // tolower is undefined for negative values.
      std::transform(accept.begin(), accept.end(), accept.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Finds the type anywhere in the header, as in "text/html, text/csv;q=0.5".
      acceptsCSV_ = accept.find("text/csv") != std::string::npos;
    }
    return {};
  }

  Status Authorize() override {
    // Handle builds its filters from these values; if they were not read here, it would list users
    // unfiltered.
    HY_TRY_ASSIGN(values_, apicontext::QueryValues(ctx_));
    // exportCSV writes full records and never calls hideOthers, so this check is what keeps keys
    // and addresses from other callers.
    if (acceptsCSV_ && !caller_.Role.Equal(authroles::AuthRoleAdministrator)) {
      return std::unexpected(NewApiUserError(22));
    }
    return {};
  }

  ApiResult Handle() override {
    if (Status s = apicontext::ExtractQueryParams(ctx_, input_); !s) return failure(s.error());
    // Filters are checked before the branches below, so a bad value is an error even for a viewer
    // who would get just their own record.
    auto filters = listFilters(values_);
    if (!filters) return failure(filters.error());
    if (acceptsCSV_) return exportCSV(*filters);

    auto cfg = config::Config();
    // Such a viewer gets their own record as the whole result, whatever prefix, filter or page was
    // asked for. The store is not queried.
    if (caller_.Role.Equal(authroles::AuthRoleViewer) && cfg && cfg->Authorization.ViewersCanOnlySeeThemselves) {
      store::ScoredUserRecord self;
      // Assigns the UserRecord part alone; the score keeps its default.
      static_cast<store::UserRecord&>(self) = caller_.User;
      ApiResult r;
      r.Json = newSearchOutputDTO(store::paging::OffsetInfo{1, 1}, {self}).AsValue();
      return r;
    }

    store::paging::OffsetParams paging{input_.PageNumber, input_.PageSize, input_.AscOrder};
    auto listing = store::ListUsers(*store_, *filters, input_.Prefix, false, paging);
    if (!listing) return failure(listing.error());
    SearchOutputDTO out = newSearchOutputDTO(listing->Info, listing->Users);
    if (!caller_.Role.Equal(authroles::AuthRoleAdministrator)) {
      const bool hideEmail = hideFromViewer();
      // Pairs each shown record with its stored one by index, so newSearchOutputDTO must keep the
      // number and order of the users.
      for (size_t i = 0; i < out.Results.size(); i++) {
        hideOthers(out.Results[i], listing->Users[i].Id == caller_.User->Id, hideEmail);
      }
    }
    // A prefix search is one page: later pages are empty.
    if (!input_.Prefix.empty() && input_.PageNumber != 1) {
      out.Results.clear();
      out.Paging.CurrentPageNumber = input_.PageNumber;
    }
    ApiResult r;
    r.Json = out.AsValue();
    return r;
  }

 private:
  // Collects the whole file in memory before it becomes the reply, so an error on any page gives
  // an error reply and no partial file.
  ApiResult exportCSV(const store::filter::EntityFilters& filters) {
    std::string text;
    auto header = util::FormatCSVRecord(UserDTO::CSVHeader());
    if (!header) return failure(header.error());
    text += *header;
    // A page with fewer than 500 users is the last: 1,200 users come as 500, 500 and 200. With
    // exactly 1,000, page 2 is full, so a third is asked for.
    for (int32_t page = 1;; page++) {
      auto listing = store::ListUsers(*store_, filters, input_.Prefix, false,
                                      store::paging::OffsetParams{page, kExportPageSize, true});
      if (!listing) return failure(listing.error());
      for (const store::ScoredUserRecord& u : listing->Users) {
        auto row = util::FormatCSVRecord(NewUserDTO(u).CSVRow());
        if (!row) return failure(row.error());
        text += *row;
      }
      // The prefix search answers its matches as page 1 whatever page is asked.
      if (listing->Users.size() < static_cast<size_t>(kExportPageSize) || !input_.Prefix.empty()) break;
    }
    // Backslashes and quotes need a backslash before them inside the quoted file name of the
    // header.
    std::string escaped;
    for (char c : exportFileName()) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    ApiResult r;
    r.Raw = std::move(text);
    r.AddHeader("Content-Type", "text/csv; charset=utf-8");
    r.AddHeader("Content-Disposition", "attachment; filename=\"" + escaped + "\"");
    return r;
  }

  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  Context ctx_;
  bool acceptsCSV_ = false;
  apicontext::URLValues values_;
  searchInputDTO input_;
};

class searchEndpoint final : public router::invoker::Invoker {
 public:
  searchEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  Status Setup(const Context& ctx) override {
    // Comes before the caller is looked at, so a provider without a directory search answers 119
    // to anonymous callers as well.
    if (!provider_->Attributes().User.ExternalUserSearch) {
      return std::unexpected(NewApiUserErrorWithCustomMessage(
          119, Sprintf("The %s provider does not support searching remote users. Use GET /v1/users instead.",
                       provider_->Name())));
    }
    HY_TRY(caller_.Setup(ctx));
    ctx_ = ctx;
    return {};
  }

  Status Authorize() override {
    if (caller_.Role.Equal(authroles::AuthRoleViewer)) return std::unexpected(NewApiUserError(22));
    return {};
  }

  ApiResult Handle() override {
    remoteSearchInputDTO input;
    if (Status s = apicontext::ExtractQueryParams(ctx_, input); !s) return failure(s.error());
    // Trimmed before the check, so a prefix of spaces counts as empty. The store and the directory
    // then search for the same text.
    std::string prefix(util::TrimSpace(input.Prefix));
    if (prefix.empty()) return failure(NewApiUserErrorWithCustomMessage(25, "The prefix parameter must not be empty."));

    // The store and the directory are each asked for up to Limit users. With a limit of 20 that
    // can make 40, which mergeUsers cuts back to 20.
    auto local = store::ListUsers(*store_, {}, prefix, true, store::paging::OffsetParams{1, input.Limit, true});
    if (!local) return failure(local.error());
    auto remote = provider_->SearchUsers(caller_.User->Id, prefix, input.Limit);
    if (!remote) return failure(remote.error());
    auto merged = mergeUsers(
        local->Users, *remote,
        [this](const store::ProviderKey& key) { return store::GetUserByProviderKey(*store_, key); },
        static_cast<size_t>(input.Limit));
    if (!merged) return failure(merged.error());

    auto cfg = config::Config();
    if (!cfg || !cfg->Crypter()) return failure(errors::New("no server key to seal tickets with"));
    // Tickets are sealed from the full hits so that pull creation works
    // for every caller; only the shown records are hidden.
    auto out = newRemoteSearchOutputDTO(*cfg->Crypter(), *merged);
    if (!out) return failure(out.error());
    if (!caller_.Role.Equal(authroles::AuthRoleAdministrator)) {
      const bool hideEmail = hideFromViewer();
      for (size_t i = 0; i < out->Results.size(); i++) {
        // The merged hits and the shown records are paired by index. The test for 0 keeps a record
        // without a stored id from counting as the caller's own.
        const store::ScoredUserRecord& hit = (*merged)[i];
        hideOthers(out->Results[i], hit.Id != 0 && hit.Id == caller_.User->Id, hideEmail);
      }
    }
    ApiResult r;
    r.Json = out->AsValue();
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  apicontext::DemandsUser caller_;
  Context ctx_;
};

}  // namespace

// Joins both lists on the provider key, one entry per key, best score first. Say the store has key
// k1 with score 40, and the directory returns k1 with 70 and k2 with 50: the result is the stored
// record of k1 with 70, then k2 with 50. A limit of 1 drops k2.
Result<store::ScoredUserRecords> mergeUsers(const store::ScoredUserRecords& local,
                                            const std::vector<auth::authcontext::ScoredUser>& remote,
                                            const ProviderKeyLookup& lookup, size_t limit) {
  struct entry {
    store::UserRecord user;
    double score = 0;
  };
  std::map<std::string, entry> byKey;
  for (const store::ScoredUserRecord& u : local) {
    auto [it, added] = byKey.try_emplace(u.ProviderKey.String(), entry{u, static_cast<double>(u.Score)});
    // If a key comes twice from the store, the record with the higher score stays; on a tie, the
    // first.
    if (!added && it->second.score < static_cast<double>(u.Score)) it->second = entry{u, static_cast<double>(u.Score)};
  }
  for (const auth::authcontext::ScoredUser& hit : remote) {
    auto it = byKey.find(hit.User.ProviderKey.String());
    if (it != byKey.end()) {
      // The stored record stays and just its score can rise, so its id is still there for the
      // check of the caller's own record.
      it->second.score = std::max(it->second.score, hit.Score);
      continue;
    }
    // The prefix search may have missed a stored user whom the directory found, so the store is
    // asked by key. A stored record is preferred; code 4 is taken as no such user, and the
    // directory's record is used. Any other error ends the merge, because going on would present a
    // stored user as a new one.
    auto stored = lookup(hit.User.ProviderKey);
    if (stored) {
      byKey.emplace(hit.User.ProviderKey.String(), entry{*stored, hit.Score});
    } else if (IsApiErrorCode(stored.error(), 4)) {
      byKey.emplace(hit.User.ProviderKey.String(), entry{hit.User, hit.Score});
    } else {
      return std::unexpected(stored.error());
    }
  }
  std::vector<entry> hits;
  hits.reserve(byKey.size());
  for (auto& [key, e] : byKey) hits.push_back(std::move(e));
  // Equal scores fall back to a comparison of the records, so the order, and with it the choice of
  // who is cut at the limit, does not depend on the keys.
  std::sort(hits.begin(), hits.end(), [](const entry& a, const entry& b) {
    if (a.score != b.score) return a.score > b.score;
    return store::CompareUserRecords(a.user, b.user) < 0;
  });
  if (hits.size() > limit) hits.resize(limit);
  store::ScoredUserRecords out;
  out.reserve(hits.size());
  for (entry& e : hits) {
    store::ScoredUserRecord s;
    static_cast<store::UserRecord&>(s) = std::move(e.user);
    // The fraction is dropped after sorting: 70.9 and 70.2 both become 70 but keep their order.
    s.Score = static_cast<int64_t>(e.score);
    out.push_back(std::move(s));
  }
  return out;
}

// Each call makes a new endpoint, because its members hold the state of one request. The captured
// pointer keeps the store alive as long as the factory exists.
router::invoker::InvokerFactory NewListUsersFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<listUsersEndpoint>(store); };
}

router::invoker::InvokerFactory NewSearchFactory(std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return [store, provider]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<searchEndpoint>(store, provider);
  };
}

}  // namespace halyard::api::users::v1
