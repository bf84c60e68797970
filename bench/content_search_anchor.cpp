// The anchor of bench/content_search.sh, and its data. "populate DIR" fills
// the server's SQLite database in DIR with 100,000 items of 1,000 owners,
// 200 tags and vanity paths for a tenth. "time DIR USER ROUNDS QUERY SORT
// ORDER..." builds each query's count and page statements as the search
// engine does for USER, prepares them once through the raw sqlite3 API and
// times ROUNDS runs (and at least two seconds of them) of count, page and
// a JSON encoding of every column of every page row with the API's own
// string quoting; it prints one line per query: the query, the
// milliseconds per search, the total, the milliseconds of the search
// engine itself over the store, and those of the engine with the
// endpoint's records and page text (the endpoint without HTTP, its filters
// and the hop to the blocking pool).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/apps/v1/content_dto.h"
#include "api/value_json.h"
#include "auth/authroles/auth_role.h"
#include "locations/server_address.h"
#include "search/engine.h"
#include "store/store.h"
#include "store/users.h"
#include "util/url.h"

namespace {

namespace store = halyard::store;
namespace search = halyard::search;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "content_search_anchor: %s\n", what.c_str());
  std::exit(2);
}

template <class R>
void check(const R& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().Message());
}

std::shared_ptr<store::Store> open(const std::string& dir) {
  store::StoreOptions options;
  options.Database.Provider = "SQLite";
  options.SQLite.Dir = dir;
  options.SQLite.WriteAheadLogging = true;
  options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  auto opened = store::HalyardStore("sqlite3", options);
  if (!opened) die(opened.error().Message());
  return *opened;
}

void exec(store::Store& db, const std::string& q) { check(db.Exec(q), q.c_str()); }

// Principals above the server's own, so the first administrator keeps hers.
void populate(store::Store& base) {
  auto begun = base.BeginTransaction();
  check(begun, "begin");
  store::Store& db = **begun;
  const auto gen = [](int count) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") ";
  };
  exec(db, "INSERT INTO principals (id) " + gen(1000) + "SELECT 100000 + i FROM n");
  exec(db, "INSERT INTO users (principal_id, provider_key, username, created_time, updated_time, user_role) " +
               gen(1000) +
               "SELECT 100000 + i, 'key-' || i, 'owner' || i, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'publisher' FROM n");
  exec(db, "INSERT INTO apps (name, title, principal_id, access_type, bundle_id, description) " + gen(100000) +
               "SELECT CASE WHEN i % 7 = 0 THEN 'sales-' || i ELSE 'report-' || i END, 'Item ' || i, "
               "100001 + i % 1000, CASE i % 3 WHEN 0 THEN 'acl' WHEN 1 THEN 'logged_in' ELSE 'all' END, "
               "CASE WHEN i % 2 = 0 THEN i ELSE NULL END, 'about item ' || i FROM n");
  exec(db, "INSERT INTO tags (name, parent_id) " + gen(10) + "SELECT 'c' || i, NULL FROM n");
  exec(db, "INSERT INTO tags (name, parent_id) SELECT 't' || i, (SELECT MIN(id) FROM tags) + i % 10 FROM (" +
               gen(190) + "SELECT i FROM n)");
  exec(db, "INSERT INTO tagmap (app_id, tag_id) SELECT apps.id, (SELECT MIN(id) FROM tags) + 10 + apps.id % 190 "
           "FROM apps");
  exec(db, "INSERT INTO vanities (app_id, path_prefix) SELECT id, '/v' || id || '/' FROM apps WHERE id % 10 = 0");
  halyard::Status done = halyard::Ok();
  db.CompleteTransaction(&done);
  check(done, "commit");
  exec(base, "ANALYZE");
}

struct Raw {
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      die("open " + path);
    }
  }
  ~Raw() { sqlite3_close(db); }
  sqlite3_stmt* prepare(const std::string& q, const std::vector<store::SqlValue>& args) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    for (size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      const int at = static_cast<int>(i + 1);
      switch (a.kind()) {
        case store::SqlValue::Kind::Int:
        case store::SqlValue::Kind::Bool:
          sqlite3_bind_int64(s, at, a.AsInt());
          break;
        case store::SqlValue::Kind::Text:
          sqlite3_bind_text(s, at, a.AsText().c_str(), -1, SQLITE_TRANSIENT);
          break;
        case store::SqlValue::Kind::Blob:
          sqlite3_bind_blob(s, at, a.AsText().data(), static_cast<int>(a.AsText().size()), SQLITE_TRANSIENT);
          break;
        default:
          sqlite3_bind_null(s, at);
      }
    }
    return s;
  }
  sqlite3* db = nullptr;
};

// The page's rows as a JSON array of objects of every column.
std::string encode(sqlite3_stmt* s) {
  std::string out = "[";
  int rc;
  bool first = true;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    out += first ? "{" : ",{";
    first = false;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      if (c > 0) out += ',';
      out += halyard::api::QuoteJSON(sqlite3_column_name(s, c));
      out += ':';
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_NULL:
          out += "null";
          break;
        case SQLITE_INTEGER:
          out += std::to_string(sqlite3_column_int64(s, c));
          break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          out += halyard::api::QuoteJSON(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(s, c))));
        }
      }
    }
    out += '}';
  }
  if (rc != SQLITE_DONE) die("page step failed");
  sqlite3_reset(s);
  return out + "]";
}

// Milliseconds per call of f over at least rounds calls and one second.
template <class F>
double timed(int rounds, F&& f) {
  auto t0 = Clock::now();
  int done = 0;
  for (; done < rounds || Clock::now() - t0 < std::chrono::seconds(1); ++done) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "populate") {
    auto db = open(argv[2]);
    auto t0 = Clock::now();
    populate(*db);
    std::printf("populated in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    return 0;
  }
  if (argc < 8 || std::string(argv[1]) != "time" || (argc - 5) % 3 != 0) {
    die("usage: populate DIR | time DIR USER ROUNDS QUERY SORT ORDER...");
  }
  const std::string dir = argv[2];
  auto db = open(dir);
  auto searcher = store::GetUserByName(*db, argv[3]);
  check(searcher, "searcher");
  const int rounds = std::atoi(argv[4]);
  Raw raw(dir + "/halyard.db");
  const auto& role = halyard::auth::authroles::AuthRoleAdministrator;
  auto url = halyard::util::ParseURL("http://127.0.0.1:3939/");
  check(url, "server address");
  const halyard::locations::ServerAddress address(*url);
  for (int q = 5; q + 2 < argc; q += 3) {
    search::Options opts;
    opts.PageNumber = 1;
    opts.PageSize = 20;
    opts.Sort = argv[q + 1];
    opts.Order = std::string(argv[q + 2]) == "asc" ? 2 : std::string(argv[q + 2]) == "desc" ? 1 : 0;
    auto st = search::BuildContentStatement(*db, argv[q], *searcher, opts);
    check(st, "build");
    std::vector<store::SqlValue> pageArgs = st->Args;
    pageArgs.push_back(store::SqlValue::Int(20));
    pageArgs.push_back(store::SqlValue::Int(0));
    sqlite3_stmt* count = raw.prepare("SELECT COUNT(*) FROM (" + st->Sql + ") AS total", st->Args);
    sqlite3_stmt* page = raw.prepare(st->Sql + st->Order + " LIMIT ? OFFSET ?", pageArgs);
    size_t bytes = 0;
    int64_t total = 0;
    // At least two seconds of rounds: a short query's 200 rounds took a
    // tenth of a second, too short a window for a steady figure.
    auto t0 = Clock::now();
    int done = 0;
    for (; done < rounds || Clock::now() - t0 < std::chrono::seconds(2); ++done) {
      if (sqlite3_step(count) != SQLITE_ROW) die("count failed");
      total = sqlite3_column_int64(count, 0);
      sqlite3_reset(count);
      std::string json = "{\"total\":" + std::to_string(total) + ",\"current_page\":1,\"results\":" + encode(page) + "}";
      bytes += json.size();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / done;
    // The engine over the store's own connection, for telling its share of
    // the endpoint's time from the HTTP and record layers'. A first search
    // prepares the statements and maps the columns, which a running server
    // has done long before: it is left out of the figures.
    auto engine = search::New(db);
    check(engine->Content(argv[q], *searcher, opts), "engine");
    const double engineMs = timed(rounds / 10 + 1, [&] { check(engine->Content(argv[q], *searcher, opts), "engine"); });
    const double apiMs = timed(rounds / 10 + 1, [&] {
      auto found = engine->Content(argv[q], *searcher, opts);
      check(found, "engine");
      auto dtos = halyard::api::apps::v1::NewContentListOutputDTO(found->Records, role, address);
      check(dtos, "records");
      std::string out = "{\"results\":";
      halyard::api::apps::v1::AppendContentListJson(out, *dtos);
      out += ",\"current_page\":1,\"total\":" + std::to_string(found->Total) + "}";
      bytes += out.size();
    });
    std::printf("%s\t%.3f\t%lld\t%.3f\t%.3f\n", argv[q], ms, static_cast<long long>(total), engineMs, apiMs);
    sqlite3_finalize(count);
    sqlite3_finalize(page);
    if (bytes == 0) die("no output");
  }
  return 0;
}
