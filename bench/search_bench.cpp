// The cost of one content search. On one SQLite file with 100,000 items
// (1,000 owners, 200 tags, 20,000 permission rows, vanity paths and git
// sources for a tenth): a keyword with owner, tag and published filters,
// page 1 of 20, through the search engine (parse, build, count, fetch into
// records) against the same statements (principals, tag lookups, count,
// page) with the same parameters through the raw sqlite3 API, prepared
// once and reset between searches. The engine must stay within
// 1.3 times the raw statements; the exit status says whether it is. The
// query plans of the count and the page follow.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "keysmith/crypt/crypter.h"
#include "search/engine.h"
#include "store/store.h"
#include "store/users.h"

namespace {

namespace store = halyard::store;
namespace search = halyard::search;
using Clock = std::chrono::steady_clock;

constexpr int kSearchesPerRound = 20;
// An odd count gives the median a true middle element, the sixth of eleven.
constexpr int kRounds = 11;
constexpr double kLimit = 1.3;
// The tag here is repeated as a literal parameter in the raw loop of main; the two must change
// together.
constexpr const char* kQuery = "report owner:owner5 tag:t5 is:published";

// Exit status 2 marks a benchmark that could not run, as opposed to 1 for a ratio over the limit.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(2);
}

template <class R>
void check(const R& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().Message());
}

void exec(store::Store& db, const std::string& q) { check(db.Exec(q), q.c_str()); }

// Rows generated in SQL, so that the store's own GUID default fills them.
void populate(store::Store& base) {
  // One transaction around all the inserts spares SQLite a commit for each statement. The
  // reference db points into begun, which must stay alive until the commit.
  auto begun = base.BeginTransaction();
  check(begun, "begin");
  store::Store& db = **begun;
  // A recursive query that counts from 1 to the number put in place of %d; gen(5) yields the rows
  // 1 to 5 for the SELECT that follows it.
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) ";
  auto gen = [&](int count) {
    std::string s = n;
    s.replace(s.find("%d"), 2, std::to_string(count));
    return s;
  };
  // Principals 1 to 1001 go to the users and 1002 to 1006 to the five groups; the last four stay
  // unused.
  exec(db, "INSERT INTO principals (id) " + gen(1010) + "SELECT i FROM n");
  exec(db, "INSERT INTO users (principal_id, provider_key, username, created_time, updated_time, user_role) " +
               gen(1001) +
               "SELECT i, 'key-' || i, CASE WHEN i = 1001 THEN 'searcher' ELSE 'owner' || i END, "
               "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'viewer' FROM n");
  exec(db, "INSERT INTO groups (principal_id, provider_key, name) " + gen(5) +
               "SELECT 1001 + i, 'group-' || i, 'group' || i FROM n");
  // Relies on ids handed out from 1 in insertion order, so that user 1001 is the searcher.
  exec(db, "INSERT INTO groups_users (group_id, user_id) SELECT id, 1001 FROM groups WHERE id <= 3");
  // Owners run from 1 to 1000, so the searcher owns nothing. Item i belongs to owner 1 + i % 1000,
  // which gives owner5 the hundred items 4, 1004, 2004 and so on.
  exec(db, "INSERT INTO apps (name, title, principal_id, access_type, bundle_id, description) " + gen(100000) +
               "SELECT CASE WHEN i % 7 = 0 THEN 'sales-' || i ELSE 'report-' || i END, 'Item ' || i, "
               "1 + i % 1000, CASE i % 3 WHEN 0 THEN 'acl' WHEN 1 THEN 'logged_in' ELSE 'all' END, "
               "CASE WHEN i % 2 = 0 THEN i ELSE NULL END, 'about item ' || i FROM n");
  exec(db, "INSERT INTO tags (name, parent_id) " + gen(10) + "SELECT 'c' || i, NULL FROM n");
  exec(db, "INSERT INTO tags (name, parent_id) " + gen(190) + "SELECT 't' || i, 1 + i % 10 FROM n");
  // Tag t5 has id 15, after the ten parent tags, and lands on items with id % 190 = 4. Together
  // with owner5 that leaves six items, 4, 19004, 38004, 57004, 76004 and 95004, the last of them
  // named sales because it divides by 7.
  exec(db, "INSERT INTO tagmap (app_id, tag_id) SELECT id, 11 + id % 190 FROM apps");
  // One permission on every fifth item, spread over the users and the groups alike.
  exec(db, "INSERT INTO permissions (app_id, principal_id, app_role) " + gen(20000) +
               "SELECT i * 5, 1 + i % 1006, CASE i % 3 WHEN 0 THEN 'viewer' WHEN 1 THEN 'editor' ELSE 'owner' END "
               "FROM n");
  // Vanity paths take ids ending in 0 and git sources ids ending in 5, so no item has both.
  exec(db, "INSERT INTO vanities (app_id, path_prefix) SELECT id, '/v' || id || '/' FROM apps WHERE id % 10 = 0");
  exec(db,
       "INSERT INTO git (app_id, repository_url, branch, last_known_commit, last_fetched_time, content_path, "
       "enabled, last_error) SELECT id, 'https://example.com/org/repo' || id, 'main', 'abc', CURRENT_TIMESTAMP, '', "
       "1, '' FROM apps WHERE id % 10 = 5");
  halyard::Status done = halyard::Ok();
  db.CompleteTransaction(&done);
  check(done, "commit");
  // Gathers the statistics SQLite's planner uses to choose indexes, so it has to come after the
  // rows are in.
  exec(base, "ANALYZE");
}

// The same statements with the same parameters through sqlite3 itself.
struct Raw {
  // A second connection to the store's own file. Without the create flag a wrong path fails here
  // instead of giving an empty database, and NOMUTEX requires that one thread at a time uses it.
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      die("open " + path);
    }
  }
  ~Raw() {
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so these
    // go first.
    for (auto& [q, s] : cache) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // Runs q with args, returning the rows' first columns as integers and
  // stepping through every column of every row.
  std::vector<int64_t> run(const std::string& q, const std::vector<store::SqlValue>& args) {
    // The reference points into the map: a new query text starts as null and is prepared in place,
    // and later runs reuse the statement.
    sqlite3_stmt*& s = cache[q];
    if (s == nullptr && sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    for (size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      const int at = static_cast<int>(i + 1);
      switch (a.kind()) {
        case store::SqlValue::Kind::Int:
        case store::SqlValue::Kind::Bool:
          sqlite3_bind_int64(s, at, a.AsInt());
          break;
        case store::SqlValue::Kind::Text:
          // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so args must outlive
          // the stepping below. The old bindings survive the reset, but the next run binds its own
          // values before it steps.
          sqlite3_bind_text(s, at, a.AsText().data(), static_cast<int>(a.AsText().size()), SQLITE_STATIC);
          break;
        case store::SqlValue::Kind::Blob:
          sqlite3_bind_blob(s, at, a.AsText().data(), static_cast<int>(a.AsText().size()), SQLITE_STATIC);
          break;
        default:
          sqlite3_bind_null(s, at);
      }
    }
    std::vector<int64_t> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      out.push_back(sqlite3_column_int64(s, 0));
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        // Reading the text makes SQLite produce the value, a cost that merely stepping over the
        // row could avoid.
        if (sqlite3_column_type(s, c) == SQLITE_TEXT) (void)sqlite3_column_text(s, c);
      }
    }
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
    // Readies the cached statement for its next run and ends its read of the database.
    sqlite3_reset(s);
    return out;
  }
  // Prepares a statement of its own outside the cache, since the EXPLAIN prefix makes it a
  // different query. The columns printed are the node's id, its parent's id and the description;
  // column 2 is unused by SQLite.
  void plan(const std::string& what, const std::string& q, const std::vector<store::SqlValue>& args) {
    std::printf("query plan of the %s:\n", what.c_str());
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + q).c_str(), -1, &s, nullptr) != SQLITE_OK) {
      die(sqlite3_errmsg(db));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      if (a.kind() == store::SqlValue::Kind::Text) {
        sqlite3_bind_text(s, static_cast<int>(i + 1), a.AsText().c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(s, static_cast<int>(i + 1), a.AsInt());
      }
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::printf("  %d %d %s\n", sqlite3_column_int(s, 0), sqlite3_column_int(s, 1),
                  reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
    }
    sqlite3_finalize(s);
  }
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> cache;
};

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "halyard-search-bench-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so dir holds the real name from here on.
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  store::StoreOptions options;
  options.Database.Provider = "SQLite";
  options.SQLite.Dir = dir;
  options.SQLite.WriteAheadLogging = true;
  options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  options.KeyId = [] {
    return halyard::keysmith::crypt::KeyIdentifier{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                                   "0123456789abcdef"};
  };
  auto opened = store::HalyardStore("sqlite3", options);
  if (!opened) die(opened.error().Message());
  std::shared_ptr<store::Store> db = *opened;
  auto t0 = Clock::now();
  populate(*db);
  std::printf("populated in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());

  auto searcher = store::GetUserByName(*db, "searcher");
  check(searcher, "searcher");
  auto engine = search::New(db);
  search::Options opts;
  opts.PageNumber = 1;
  opts.PageSize = 20;

  // The statements the engine runs, as it builds them.
  const std::string principalsSql =
      "SELECT groups.principal_id FROM groups JOIN groups_users ON groups_users.group_id = groups.id WHERE "
      "groups_users.user_id = ?";
  const std::string tagSql =
      "SELECT id, name, created_time, updated_time, parent_id FROM tags WHERE 1=1 AND "
      "LOWER(name) = LOWER(?) ORDER BY id";
  const std::string childrenSql = "SELECT id FROM tags WHERE parent_id IN (?)";
  // Taking the text and arguments from the engine's own builder keeps the raw side on the same
  // main query when the builder changes. The three statements above are written out by hand and do
  // not follow it.
  auto st = search::BuildContentStatement(*db, kQuery, *searcher, opts);
  check(st, "build");
  std::string page = st->Sql + st->Order + " LIMIT ? OFFSET ?";
  std::vector<store::SqlValue> pageArgs = st->Args;
  // The limit and offset placeholders stand last in the text, so their values are appended last.
  // They spell out page 1 of 20 and must match opts.
  pageArgs.push_back(store::SqlValue::Int(20));
  pageArgs.push_back(store::SqlValue::Int(0));
  // Counts the unordered statement without a limit, so it takes st->Args and not pageArgs.
  const std::string count = "SELECT COUNT(*) FROM (" + st->Sql + ") AS total";

  Raw raw(dir + "/halyard.db");
  // An untimed search that warms the engine and shows the query matches something; timing an empty
  // result would say little.
  auto first = engine->Content(kQuery, *searcher, opts);
  check(first, "search");
  std::printf("matches: %lld, page rows: %zu\n", static_cast<long long>(first->Total), first->Records.size());
  if (first->Records.empty()) die("the search found nothing");

  std::vector<double> engineMs, rawMs, ratios;
  // Both sides run in each round, so a slow spell of the machine tends to hit both. The raw
  // statements are prepared during the first round, whose weight the median limits.
  for (int r = 0; r < kRounds; ++r) {
    auto a = Clock::now();
    for (int i = 0; i < kSearchesPerRound; ++i) {
      auto p = engine->Content(kQuery, *searcher, opts);
      check(p, "search");
    }
    auto b = Clock::now();
    for (int i = 0; i < kSearchesPerRound; ++i) {
      raw.run(principalsSql, {store::SqlValue::Int(searcher->Id)});
      auto tags = raw.run(tagSql, {store::SqlValue::Text("t5")});
      std::vector<store::SqlValue> ids;
      for (int64_t t : tags) ids.push_back(store::SqlValue::Int(t));
      std::string children = childrenSql;
      if (!ids.empty()) {
        std::string marks;
        for (size_t k = 0; k < ids.size(); ++k) marks += k == 0 ? "?" : ", ?";
        // Widens the single placeholder to one for each tag found: three ids give IN (?, ?, ?),
        // while one id leaves the text as it was. With no tag the statement is skipped.
        children.replace(children.find('?'), 1, marks);
        raw.run(children, ids);
      }
      raw.run(count, st->Args);
      raw.run(page, pageArgs);
    }
    auto c = Clock::now();
    double e = std::chrono::duration<double, std::milli>(b - a).count() / kSearchesPerRound;
    double w = std::chrono::duration<double, std::milli>(c - b).count() / kSearchesPerRound;
    engineMs.push_back(e);
    rawMs.push_back(w);
    // Ratios are formed within a round and their median is judged, so the printed ratio can differ
    // from the quotient of the two printed medians.
    ratios.push_back(e / w);
  }
  const double ratio = median(ratios);
  std::printf("search through the engine: %.3f ms\n", median(engineMs));
  std::printf("same statements, raw sqlite3: %.3f ms\n", median(rawMs));
  std::printf("ratio (median of %d rounds of %d): %.2f (limit %.1f)\n", kRounds, kSearchesPerRound, ratio, kLimit);
  // Plans are printed after the timing so that they cost the rounds nothing.
  raw.plan("count", count, st->Args);
  raw.plan("page", page, pageArgs);
  std::filesystem::remove_all(dir);
  return ratio <= kLimit ? 0 : 1;
}
