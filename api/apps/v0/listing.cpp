/*
 * Lists the items a caller may see, page by page, from a result kept in memory. The first request
 * turns the query into filters, asks the store once, keeps the records under a random key and
 * returns that key with the page. A later request sending the key as "cont" gets its page from the
 * kept set without a new listing query. Visibility gained through groups is settled only as pages
 * need it and noted in the set, where a record missing from the map is still undecided. A
 * repeating timer drops sets past their expiration.
 */
#include "api/apps/v0/listing.h"

#include <charconv>
#include <optional>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/v0/record_json.h"
#include "api/result_collection.h"
#include "api/value_json.h"
#include "apps/paths.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "logger/debug/regions.h"
#include "store/app_listing.h"
#include "store/app_roles.h"
#include "store/git_records.h"
#include "store/tags.h"
#include "util/fmt.h"
#include "util/random.h"

namespace halyard::api::apps::v0 {

using auth::authroles::AppRole;
using store::filter::Element;
using store::filter::EntityFilter;
using store::filter::EntityFilters;

// Works in three steps: collect undecided records until the page is filled, ask about them, then
// cut the page. The start value counts visible items to skip, not positions. With five visible
// records, start 2 and count 2, the page begins at index 2, holds the third and fourth, and has a
// total of 5.
Result<AppPage> AppRecords(zqlog::DebugLogger& logger, store::StatementRunner& db, GroupMembership& membership,
                           AppResultSet& set, int64_t start, int64_t count) {
  // Held to the end, lookup included, because requests with the same key share this set and write
  // to its visibility map.
  std::lock_guard lock(set.mutex);
  const std::vector<store::AuthAppRecord>& records = set.records;
  // An index into records, empty while the number of visible items to skip has not been reached.
  std::optional<size_t> pageStart;
  if (start == 0) pageStart = 0;
  int64_t seen = 0, counted = 0;
  std::vector<int64_t> candidates;
  for (size_t i = 0; i < records.size() && counted < count; ++i) {
    const int64_t id = records[i].App.Id;
    auto decided = set.visible.find(id);
    if (decided == set.visible.end()) {
      // An undecided record raises neither count, so the walk goes on past it and may gather more
      // candidates than the page needs.
      candidates.push_back(id);
      logger.Debugf("%d: app %d possibly visible", i, id);
    } else if (decided->second) {
      ++seen;
      if (!pageStart && seen == start) {
        // The page starts after the last skipped item, hence i + 1.
        pageStart = i + 1;
      } else if (pageStart && i >= *pageStart) {
        ++counted;
        logger.Debugf("%d: app %d visible (%d, %d)", i, id, seen, counted);
      }
    } else {
      logger.Debugf("%d: app %d not visible", i, id);
    }
  }

  if (!candidates.empty()) {
    logger.Debugf("determining visibility for ids: %v", candidates);
    // Asks for no more visible items than the page still lacks: with count 25 and 20 already
    // counted, the limit is 5.
    HY_TRY_ASSIGN(IndirectlyVisible found,
                  AppsIndirectlyVisibleBy(logger, db, membership, set.providerKey, set.minRole, candidates,
                                          static_cast<size_t>(count - counted)));
    // Refusal is written first and then overwritten for the ids found; the other way round would
    // hide them. With candidates 7, 8, 9, examined 2 and found 8, the map gets 7 false and 8 true,
    // while 9 stays undecided for a later page.
    for (size_t i = 0; i < found.examined; ++i) set.visible[candidates[i]] = false;
    for (int64_t id : found.ids) {
      set.visible[id] = true;
      logger.Debugf("app %d visible", id);
    }
  }

  // The first walk ended without reaching the start, so the count is repeated from zero with the
  // new answers included.
  if (!pageStart) {
    seen = 0;
    // Remains in place when fewer than start items are visible, which gives an empty page instead
    // of an error.
    pageStart = records.size();
    for (size_t i = 0; i < records.size(); ++i) {
      auto decided = set.visible.find(records[i].App.Id);
      if (decided != set.visible.end() && decided->second && ++seen == start) {
        pageStart = i + 1;
        break;
      }
    }
  }

  AppPage page;
  for (size_t i = 0; i < records.size(); ++i) {
    auto decided = set.visible.find(records[i].App.Id);
    if (decided != set.visible.end() && !decided->second) continue;
    // Undecided records count towards the total but are not returned, so the total is an upper
    // bound that can shrink as later pages settle them. Of 10 records with 3 refused and 2
    // undecided, the total is 7.
    ++page.total;
    const bool visible = decided != set.visible.end();
    if (visible && i >= *pageStart && static_cast<int64_t>(page.records.size()) < count) {
      // Copies the record, so what is filled in for the reply does not change the kept set.
      page.records.push_back(records[i]);
    }
  }
  logger.Debugf("returning %d apps of %d possible", page.records.size(), page.total);
  return page;
}

// Starts the first timer. The lock is taken because armLocked expects its caller to hold it.
ActiveSets::ActiveSets(std::chrono::system_clock::duration lifetime, std::chrono::system_clock::duration tick)
    : lifetime_(lifetime), tick_(tick) {
  std::lock_guard lock(janitor_->mu);
  armLocked();
}

ActiveSets::~ActiveSets() {
  // Holding the lock a sweep runs under: once cancelled, none runs.
  std::lock_guard lock(janitor_->mu);
  // A sweep that finds this flag set returns before it touches the object.
  janitor_->stopped = true;
  if (janitor_->next) janitor_->next->Cancel();
  janitor_->next.reset();
}

// Schedules one sweep, which schedules the next one itself. The callback runs with janitor_->mu
// held, so it may call this directly, and its own copy of janitor_ keeps the mutex and the flag
// alive even if the object is gone.
void ActiveSets::armLocked() {
  if (janitor_->stopped) return;
  janitor_->next = util::Timers().AfterLocked(Duration(tick_), janitor_->mu, [this, state = janitor_] {
    if (state->stopped) return;
    Sweep(std::chrono::system_clock::now());
    armLocked();
  });
}

// Settles the visibility that can be told without group lookups and leaves the rest undecided.
std::shared_ptr<AppResultSet> ActiveSets::NewAppResultSet(std::vector<store::AuthAppRecord> records,
                                                          AppRole minRole, bool showAll,
                                                          const store::UserRecord& caller) {
  auto set = std::make_shared<AppResultSet>();
  set->continuation = util::RandomString(7);
  // Set once here; reading further pages does not extend it.
  set->expiration = std::chrono::system_clock::now() + lifetime_;
  set->userId = caller.Id;
  set->providerKey = caller.ProviderKey;
  set->minRole = minRole;
  for (const store::AuthAppRecord& r : records) {
    // There is deliberately no entry for the other case: lacking the role oneself does not rule
    // out having it through a group.
    if (showAll || minRole == AppRole::None || store::UserHasRole(r, caller, minRole)) set->visible[r.App.Id] = true;
  }
  // Moved only now, because the loop above still reads the records.
  set->records = std::move(records);
  add(set);
  return set;
}

// Keeps one set per user, so a new listing replaces the user's previous one. A request already
// paging through the old set can finish, as it holds its own pointer.
void ActiveSets::add(std::shared_ptr<AppResultSet> set) {
  // Held from the key check to the insertion, so no other thread can take the same key in between.
  std::unique_lock lock(mutex_);
  // A key drawn twice would hand one user's set to another's key.
  while (sets_.contains(set->continuation)) set->continuation = util::RandomString(7);
  if (auto old = userSet_.find(set->userId); old != userSet_.end()) {
    sets_.erase(old->second);
    userSet_.erase(old);
  }
  // Must come before the next line, which gives the pointer away.
  userSet_[set->userId] = set->continuation;
  sets_[set->continuation] = std::move(set);
}

// A key that belongs to another user gives the same null as an unknown one. Expiration is not
// looked at here: a set can be found until a sweep removes it.
std::shared_ptr<AppResultSet> ActiveSets::Find(const std::string& key, int64_t userId) const {
  std::shared_lock lock(mutex_);
  auto it = sets_.find(key);
  if (it == sets_.end() || it->second->userId != userId) return nullptr;
  return it->second;
}

// Takes the time as an argument; a set expiring exactly at that time is kept.
void ActiveSets::Sweep(std::chrono::system_clock::time_point now) {
  std::unique_lock lock(mutex_);
  for (auto it = sets_.begin(); it != sets_.end();) {
    if (it->second->expiration < now) {
      auto owner = userSet_.find(it->second->userId);
      // The user's entry goes only if it still names this set, so that the link to a newer one
      // would not be lost.
      if (owner != userSet_.end() && owner->second == it->first) userSet_.erase(owner);
      it = sets_.erase(it);
    } else {
      ++it;
    }
  }
}

// Includes expired sets that have not been swept yet.
size_t ActiveSets::Size() const {
  std::shared_lock lock(mutex_);
  return sets_.size();
}

namespace {

// Filter fields of the listing; every one but the tag fields merges.
const std::vector<std::string> kListFilterFields = {"id",       "account_id", "account_guid", "name",
                                                    "app_mode", "deployed",   "min_role",     "content_type",
                                                    "tag",      "tagtree"};
const std::vector<std::string> kListMergeFields = {"id",       "account_id", "account_guid", "name",
                                                   "app_mode", "deployed",   "min_role",     "content_type"};

Error filterError(std::string message) { return NewApiUserErrorWithCustomMessage(11, std::move(message)); }

// Numbers and texts come out alike, so a value can be compared as text whichever way it was
// parsed.
std::string elementText(const Element& e) {
  if (const auto* n = std::get_if<int64_t>(&e)) return std::to_string(*n);
  return std::get<std::string>(e);
}

// A page parameter: a positive integer, else the fallback.
int64_t positiveOr(const apicontext::URLValues& query, const std::string& name, int64_t fallback) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return fallback;
  const std::string& text = it->second.front();
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be a number that fits: "25x", "-3", "0" and an overflowing value give
  // the fallback.
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : fallback;
}

// A missing parameter and an empty one look the same to the caller, and of repeated values only
// the first counts.
std::string firstValue(const apicontext::URLValues& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

// The app modes and categories of a content type ("proxied" has none).
Result<EntityFilters> contentTypeFilters(const std::string& type) {
  const auto modes = [](std::vector<Element> m) { return store::filter::NewAllowFilter("app_mode", std::move(m)); };
  if (type == "api") return EntityFilters{modes({int64_t{5}, int64_t{8}, int64_t{12}, int64_t{6}})};
  if (type == "cairn" || type == "plot") {
    // The type doubles as the category: "plot" becomes mode 4 with content category "plot".
    return EntityFilters{modes({int64_t{4}}), store::filter::NewAllowFilter("content_category", {type})};
  }
  if (type == "unknown") return EntityFilters{modes({int64_t{0}})};
  if (type == "document") {
    // Mode 4 is also listed for documents, so the negated filter is what keeps plots and cairns
    // out of them.
    EntityFilter notPlots = store::filter::NewAllowFilter("content_category", {std::string("plot"), std::string("cairn")});
    notPlots.Negate = true;
    return EntityFilters{
        modes({int64_t{2}, int64_t{3}, int64_t{7}, int64_t{4}, int64_t{14}, int64_t{13}, int64_t{16}}), notPlots};
  }
  if (type == "application") {
    return EntityFilters{
        modes({int64_t{1}, int64_t{9}, int64_t{17}, int64_t{10}, int64_t{11}, int64_t{19}, int64_t{15}})};
  }
  return Unexpected(NewApiUserError(11));
}

// The flag tells a chosen "viewer" from the default one, which doHandle may lower.
struct MinRole {
  AppRole role = AppRole::Viewer;
  bool given = false;
};

// Takes the role out of the filters, because it goes to the store as an argument of its own. Empty
// text and "none" count as not given, and unknown names give API error 11.
Result<MinRole> takeMinRole(EntityFilters& filters) {
  std::optional<EntityFilter> first = filters.First("min_role");
  if (!first || first->Elements.empty()) return MinRole{};
  filters.Remove("min_role");
  const std::string text = elementText(first->Elements.front());
  if (text.empty() || text == "none") return MinRole{};
  // The text is compared with the three names first, so only those reach the conversion whose
  // result is dereferenced.
  if (text == "owner" || text == "editor" || text == "viewer") return MinRole{*auth::authroles::AppRoleFromString(text), true};
  return Unexpected(filterError("Unrecognized app role."));
}

// Made anew for each request by the factory, while the kept sets are shared between instances.
class listEndpoint final : public router::invoker::Invoker {
 public:
  listEndpoint(std::shared_ptr<store::Store> cstore, std::shared_ptr<GroupMembership> membership,
               std::shared_ptr<ActiveSets> sets)
      : store_(std::move(cstore)), membership_(std::move(membership)), sets_(std::move(sets)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    if (!address_.Setup(ctx)) return Unexpected(errors::New("No ServerAddress in context"));
    HY_TRY(correlation_.Setup(ctx));
    // Kept because the query is parsed only in Handle.
    ctx_ = ctx;
    return Ok();
  }

  // Setup already demands a user; which items that user may see is decided record by record while
  // listing.
  Status Authorize() override { return Ok(); }

  ApiResult Handle() override {
    auto body = doHandle();
    ApiResult r;
    if (!body) {
      r.Err = std::move(body.error());
      return r;
    }
    r.JsonText = std::move(*body);
    return r;
  }

 private:
  Result<std::string> doHandle() {
    HY_TRY_ASSIGN(apicontext::URLValues query, apicontext::QueryValues(ctx_));
    const int64_t count = positiveOr(query, "count", 25);
    const int64_t start = positiveOr(query, "start", 0);
    auto logger = zqlog::NewDebugLogger(logger::debug::AppVisibility)
                      ->WithFields({{"correlation_id", Value(correlation_.CorrelationID)}});

    // With a live key the filters in the query are ignored. An unknown, dropped or foreign key is
    // no error: the request goes on as a new listing and gets a new key.
    if (const std::string cont = firstValue(query, "cont"); !cont.empty()) {
      if (auto set = sets_->Find(cont, user_.User->Id)) {
        HY_TRY_ASSIGN(AppPage page, AppRecords(*logger, *store_, *membership_, *set, start, count));
        return answer(page, cont);
      }
    }

    HY_TRY_ASSIGN(EntityFilters filters, store::filter::ParseEntityFilters(query, kListFilterFields, kListMergeFields));
    HY_TRY_ASSIGN(filters, filters.Expand("tagtree", [&](const EntityFilter& f) { return expandTagTree(f); }));
    HY_TRY_ASSIGN(MinRole minimum, takeMinRole(filters));
    const bool viewApps = auth::RoleHasPrivilege(user_.Role, auth::AuthPrivilege::ViewApps);
    // A caller who may view all items and named no role gets no minimum, so the new set marks its
    // records visible and needs no group lookup.
    if (!minimum.given && viewApps) minimum.role = AppRole::None;
    if (std::optional<EntityFilter> type = filters.First("content_type"); type && !type->Elements.empty()) {
      // Replaced by filters on mode and category. "type" is a copy and stays valid after the
      // removal.
      filters.Remove("content_type");
      HY_TRY_ASSIGN(EntityFilters added, contentTypeFilters(elementText(type->Elements.front())));
      filters.insert(filters.end(), added.begin(), added.end());
    }
    // Reaches both the query and the new set, where it makes every record visible whatever the
    // caller's own role.
    const bool showAll = viewApps && minimum.role == AppRole::Owner;
    HY_TRY_ASSIGN(std::vector<store::AuthAppRecord> records,
                  store::ListAppRecords(*store_, filters, user_.User, minimum.role, showAll,
                                        firstValue(query, "search")));
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    // Done before the set is kept, so later pages served from it have the owners blanked as well.
    if (isViewer() && cfg->Authorization.ViewersCanOnlySeeThemselves) {
      for (store::AuthAppRecord& r : records) {
        r.OwnerFirstName = store::NewNullString("", true);
        r.OwnerLastName = store::NewNullString("", true);
        r.OwnerUsername = store::NewNullString("", true);
        r.OwnerEmail = store::NewNullString("", true);
      }
    }
    auto set = sets_->NewAppResultSet(std::move(records), minimum.role, showAll, user_.User);
    HY_TRY_ASSIGN(AppPage page, AppRecords(*logger, *store_, *membership_, *set, start, count));
    return answer(page, set->continuation);
  }

  // A "tagtree" condition as one "tag" condition over the tags and their
  // descendants.
  Result<EntityFilters> expandTagTree(const EntityFilter& f) {
    std::vector<int64_t> ids;
    for (const Element& e : f.Elements) {
      const auto* n = std::get_if<int64_t>(&e);
      // Tag trees are named by number only; one text value refuses the whole request.
      if (!n) return Unexpected(filterError(Sprintf("Cannot convert %v to an int64", elementText(e))));
      ids.push_back(*n);
    }
    HY_TRY_ASSIGN(std::vector<int64_t> descendants, store::ListTagDescendantIds(*store_, ids));
    // The negation is carried over to the combined condition. Tag 3 with descendants 4 and 9
    // becomes one condition over 3, 4 and 9.
    EntityFilter tag{"tag", {}, f.Negate};
    for (int64_t id : ids) tag.Elements.emplace_back(id);
    for (int64_t id : descendants) tag.Elements.emplace_back(id);
    return EntityFilters{tag};
  }

  bool isViewer() const { return user_.Role.Equal(auth::authroles::AuthRoleViewer); }

  // Works on the page's own copies, so schedules, URLs and git details are read afresh for each
  // reply and are not kept in the set.
  Result<std::string> answer(AppPage& page, const std::string& key) {
    HY_TRY(finalize(page.records));
    std::string list = "[";
    for (size_t i = 0; i < page.records.size(); ++i) {
      if (i) list += ",";
      list += AuthAppRecordJSON(page.records[i]);
    }
    // Carries the number of records in this page, the total over the whole set and the key for the
    // next request.
    ResultCollection envelope{"applications", RawJSONValue(list + "]"),
                              static_cast<int64_t>(page.records.size()), page.total, key};
    return envelope.MarshalJSON();
  }

  // Makes several store calls per record, which is why it runs on one page and not on the whole
  // result.
  Status finalize(std::vector<store::AuthAppRecord>& records) {
    for (store::AuthAppRecord& r : records) {
      HY_TRY_ASSIGN(r.IsScheduled, store::AppIsScheduled(*store_, r.App.Id));
      HY_TRY_ASSIGN(::halyard::apps::AppURL url, ::halyard::apps::GetAppURL(r.App, address_.ServerAddress, *store_));
      r.App.Url = url.URL;
      r.App.VanityUrl = url.HasVanity;
      if (isViewer()) HideRuntimeKeys(r.App);
      // API error 4 means the item has no git source and leaves the field alone; another error
      // fails the whole listing.
      auto git = store::GetGitRecordByAppId(*store_, r.App.Id);
      if (git) {
        r.GitRecord = std::make_shared<store::AppGitRecord>(store::AppGitRecord{
            git->Id.Int64(), git->RepositoryURL, git->Branch, git->ContentPath, git->LastKnownCommit, git->Enabled,
            git->LastError});
      } else if (!IsApiErrorCode(git.error(), 4)) {
        return Unexpected(std::move(git.error()));
      }
    }
    auto cfg = config::Config();
    // Applied to the page and not to the set, so the setting in force at each reply counts.
    if (cfg && cfg->Server.HideEmailAddresses && !user_.Role.Equal(auth::authroles::AuthRoleAdministrator)) {
      for (store::AuthAppRecord& r : records) r.OwnerEmail = {};
    }
    return Ok();
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<GroupMembership> membership_;
  std::shared_ptr<ActiveSets> sets_;
  Context ctx_ = Context::Background();
  apicontext::DemandsUser user_;
  apicontext::DemandsServerAddress address_;
  apicontext::DemandsCorrelationID correlation_;
};

}  // namespace

router::invoker::InvokerFactory NewListFactory(std::shared_ptr<store::Store> cstore,
                                               std::shared_ptr<GroupMembership> membership, ListOptions options) {
  // Created once per factory and captured by value. A set made inside the lambda would vanish with
  // its request, and no key could be found again.
  auto sets = std::make_shared<ActiveSets>(options.lifetime, options.tick);
  return [=] { return std::make_unique<listEndpoint>(cstore, membership, sets); };
}

}  // namespace halyard::api::apps::v0
