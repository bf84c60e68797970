// The cost of listing a report's recipients. On one SQLite file with 5,000
// users reached through 50 groups holding roles on one content item and
// 5,000 subscriptions to its variant: List with targeting "subscribers"
// (the recipients service over the password provider's stored groups),
// against the very statements that List ran, recorded once and replayed
// with their arguments through the raw sqlite3 API (every row stepped and
// every column read). List must stay within 1.5 times the replay; both
// times, the time of the store reads alone and the ratio are printed and
// the exit status says whether it is within.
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

#include "auth/providers/password/password.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "logger/debug/regions.h"
#include "reports/recipients/recipients.h"
#include "store/app_roles.h"
#include "store/groups.h"
#include "store/store.h"
#include "store/subscriptions.h"
#include "store/users.h"
#include "store/variants.h"

namespace {

namespace store = halyard::store;
using Clock = std::chrono::steady_clock;
using store::SqlValue;

// Also the number of subscriptions, one for each user. Spread over kGroups, that makes 5,000 / 50
// = 100 members a group.
constexpr int kUsers = 5000;
constexpr int kGroups = 50;
constexpr int kRounds = 15;
constexpr int kListsPerRound = 5;
constexpr double kLimit = 1.5;

// Status 2 means the benchmark could not be carried out, as distinct from the 1 that main returns
// for a ratio above the limit.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "recipients_bench: %s\n", what.c_str());
  std::exit(2);
}

// Works for both Status and Result values: it needs only a test for success and an error() with a
// Message().
template <class R>
void check(const R& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().Message());
}

// Holds copies of its own, since the text reaches the recorder as a string_view that need not
// outlive the call.
struct recorded {
  std::string query;
  std::vector<SqlValue> args;
};

// Forwards every statement to the store's own executor and, while on,
// keeps its text and arguments.
class recorder final : public store::QueryExecutor {
 public:
  explicit recorder(std::shared_ptr<store::QueryExecutor> inner) : inner_(std::move(inner)) {}
  std::string DriverName() const override { return inner_->DriverName(); }
  bool InTransaction() const override { return inner_->InTransaction(); }
  std::shared_ptr<store::DB> SqlDB() const override { return inner_->SqlDB(); }
  halyard::Status Close() override { return inner_->Close(); }
  void CompleteTransaction(halyard::Status* err) override { inner_->CompleteTransaction(err); }
  halyard::Result<store::ExecResult> ExecArgs(std::string_view q, std::vector<SqlValue> a) override {
    // Kept before the call below moves the arguments away; the other three forwarding methods that
    // record keep the same order.
    keep(q, a);
    return inner_->ExecArgs(q, std::move(a));
  }
  halyard::Result<store::Rows> QueryArgs(std::string_view q, std::vector<SqlValue> a) override {
    keep(q, a);
    return inner_->QueryArgs(q, std::move(a));
  }
  halyard::Status GetInto(store::RowSink& sink, std::string_view q, std::vector<SqlValue> a) override {
    keep(q, a);
    return inner_->GetInto(sink, q, std::move(a));
  }
  halyard::Status SelectInto(store::RowSink& sink, std::string_view q, std::vector<SqlValue> a) override {
    keep(q, a);
    return inner_->SelectInto(sink, q, std::move(a));
  }
  halyard::Status ExecScript(std::string_view script) override { return inner_->ExecScript(script); }
  // The transaction's executor is passed on as inner_ returns it, with no recorder put around it
  // here. Scripts are not kept either, so the list holds what comes through the four methods
  // above.
  halyard::Result<std::shared_ptr<store::QueryExecutor>> BeginTransaction() override {
    return inner_->BeginTransaction();
  }

  // Off while open fills the database, so its thousands of inserts are not stored; main turns it
  // on for a single List.
  bool on = false;
  // In the order they ran, repeats included, so that a replay does as many executions as List did.
  std::vector<recorded> statements;

 private:
  void keep(std::string_view q, const std::vector<SqlValue>& a) {
    if (on) statements.push_back({std::string(q), a});
  }
  std::shared_ptr<store::QueryExecutor> inner_;
};

struct Fixture {
  std::string dir;
  std::shared_ptr<recorder> rec;
  std::shared_ptr<store::Store> db;
  store::AppRecord app;
  store::Variant variant;
};

Fixture open() {
  Fixture f;
  f.dir = (std::filesystem::temp_directory_path() / "halyard-recipients-bench-XXXXXX").string();
  if (::mkdtemp(f.dir.data()) == nullptr) die("mkdtemp");
  store::StoreOptions options;
  options.Database.Provider = "SQLite";
  options.SQLite.Dir = f.dir;
  options.SQLite.WriteAheadLogging = true;
  options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  options.KeyId = [] {
    return halyard::keysmith::crypt::KeyIdentifier{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                                   "0123456789abcdef"};
  };
  // f.rec is a second handle on the executor that the store gets, which lets main switch recording
  // on and off later. The lambda writes through a reference to the local f, so it may be called
  // only while open is running.
  options.WrapExecutor = [&f](std::shared_ptr<store::QueryExecutor> inner)
      -> halyard::Result<std::shared_ptr<store::QueryExecutor>> {
    f.rec = std::make_shared<recorder>(std::move(inner));
    return std::static_pointer_cast<store::QueryExecutor>(f.rec);
  };
  auto db = store::HalyardStore("sqlite3", options);
  if (!db) die(db.error().Message());
  f.db = *db;

  store::UserRecord owner;
  owner.ProviderKey = store::ProviderKey("owner");
  owner.Username = "owner";
  owner.Email = "owner@example.com";
  owner.UserRole = "publisher";
  check(store::CreateUserRecord(*f.db, owner), "owner");
  // RETURNING * brings back the columns that the insert does not name, such as the id used for the
  // variant, permissions and subscriptions below.
  check(f.db->Get(f.app, f.db->Rebind("INSERT INTO apps (name, principal_id) VALUES ('bench', ?) RETURNING *"),
                  owner.PrincipalId),
        "app");
  f.variant.AppId = f.app.Id;
  f.variant.Name = "default";
  f.variant.IsDefault = true;
  f.variant.OwnerId = owner.Id;
  f.variant.CreatedTime = std::chrono::system_clock::now();
  check(store::CreateVariant(*f.db, f.variant), "variant");

  // Users are made one by one (each in a transaction of its own); the rest
  // goes into one transaction.
  std::vector<store::UserRecord> users(kUsers);
  // The records stay in the vector because the groups and subscriptions below need the Id and
  // PrincipalId of each user.
  for (int i = 0; i < kUsers; ++i) {
    store::UserRecord& u = users[i];
    u.Username = "user" + std::to_string(i);
    u.ProviderKey = store::ProviderKey(u.Username);
    u.Email = u.Username + "@example.com";
    u.UserRole = "viewer";
    check(store::CreateUserRecord(*f.db, u), "user");
  }
  // One commit covers the groups, permissions, memberships and subscriptions, instead of one for
  // each insert. A failed step leaves the lambda through HY_TRY, and check then ends the program.
  check(store::InNewTransaction(*f.db, [&](store::Store& tx) -> halyard::Status {
          std::vector<store::GroupRecord> groups(kGroups);
          for (int g = 0; g < kGroups; ++g) {
            groups[g].Name = "group" + std::to_string(g);
            groups[g].ProviderKey = store::ProviderKey(groups[g].Name);
            HY_TRY(store::CreateGroupRecord(tx, groups[g]));
            // Half the groups collaborate, half view.
            HY_TRY(tx.Exec(tx.Rebind("INSERT INTO permissions (principal_id, app_id, app_role) VALUES (?, ?, ?)"),
                           groups[g].PrincipalId, f.app.Id, g % 2 == 0 ? "editor" : "viewer"));
          }
          for (int i = 0; i < kUsers; ++i) {
            const store::UserRecord& u = users[i];
            // Each user joins exactly one group: users 0, 50, 100 and so on go to group 0, user 51
            // to group 1. Groups with an even number are editors, so 2,500 users come in as
            // collaborators and 2,500 as viewers.
            HY_TRY(store::AddGroupMember(tx, groups[i % kGroups].Id, u.Id));
            HY_TRY(tx.Exec(tx.Rebind("INSERT INTO subscription (app_id, variant_id, principal_id, include) VALUES "
                                     "(?, ?, ?, ?)"),
                           f.app.Id, f.variant.Id, u.PrincipalId, true));
          }
          return halyard::Ok();
        }),
        "groups and subscriptions");
  return f;
}

// The recorded statements through the raw sqlite3 API, each prepared once.
class replay {
 public:
  // Preparing happens here, so Run times only binding, stepping and reading. A query recorded
  // several times with different arguments shares one prepared statement.
  replay(const std::string& path, std::vector<recorded> statements) : statements_(std::move(statements)) {
    // NOMUTEX leaves out the connection's own locking, so a replay must not be used by two threads
    // at once; main has just one.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      die("raw open");
    }
    sqlite3_busy_timeout(db_, 5000);
    for (const auto& s : statements_) {
      if (prepared_.contains(s.query)) continue;
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v3(db_, s.query.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        die(std::string(sqlite3_errmsg(db_)) + ": " + s.query);
      }
      prepared_[s.query] = stmt;
    }
  }
  ~replay() {
    // The statements go first: sqlite3_close refuses with SQLITE_BUSY while any of them is still
    // open.
    for (auto& [q, s] : prepared_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Rows stepped in all.
  int64_t Run() {
    int64_t rows = 0;
    for (const auto& s : statements_) {
      sqlite3_stmt* stmt = prepared_[s.query];
      bind(stmt, s.args);
      int rc = 0;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ++rows;
        const int n = sqlite3_column_count(stmt);
        for (int c = 0; c < n; ++c) read(stmt, c);
      }
      // The loop ends on any code other than a row, and only SQLITE_DONE means that the result was
      // complete. A lock or read error must not pass as a short, fast run.
      if (rc != SQLITE_DONE) die(sqlite3_errmsg(db_));
      // A statement that has been stepped must be reset before it can be bound again, and the next
      // entry may use the same one. Clearing the bindings also drops the pointers into this
      // entry's arguments.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    return rows;
  }
  size_t Statements() const { return statements_.size(); }

 private:
  void bind(sqlite3_stmt* stmt, const std::vector<SqlValue>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers parameters from 1, so args[0] goes to parameter 1.
      const int at = static_cast<int>(i + 1);
      const SqlValue& v = args[i];
      switch (v.kind()) {
        case SqlValue::Kind::Null:
          sqlite3_bind_null(stmt, at);
          break;
        case SqlValue::Kind::Int:
        // SQLite has no boolean type of its own, so a Bool is bound as an integer.
        case SqlValue::Kind::Bool:
          sqlite3_bind_int64(stmt, at, v.AsInt());
          break;
        case SqlValue::Kind::Float:
          sqlite3_bind_double(stmt, at, v.AsFloat());
          break;
        case SqlValue::Kind::Text:
          // SQLITE_STATIC means that SQLite keeps the pointer and makes no copy, so the bytes must
          // stay put until the statement is done. The arguments sit in statements_, which does not
          // change after construction.
          sqlite3_bind_text(stmt, at, v.AsText().data(), static_cast<int>(v.AsText().size()), SQLITE_STATIC);
          break;
        case SqlValue::Kind::Blob:
          sqlite3_bind_blob(stmt, at, v.AsText().data(), static_cast<int>(v.AsText().size()), SQLITE_STATIC);
          break;
        case SqlValue::Kind::Time: {
          // Times are bound as text in the store's own SQLite format. Here SQLite has to copy
          // (SQLITE_TRANSIENT), because times_ is cleared at the end of bind, before the statement
          // is stepped.
          times_.push_back(store::FormatSqliteTime(v.AsTime(), v.TimeOffset()));
          sqlite3_bind_text(stmt, at, times_.back().data(), static_cast<int>(times_.back().size()),
                            SQLITE_TRANSIENT);
          break;
        }
        case SqlValue::Kind::List:
          // One placeholder takes one value, so a list must have been spread over several before
          // the statement reached the recorder.
          die("unexpanded list argument");
      }
    }
    times_.clear();
  }
  static void read(sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER:
        sink_ += sqlite3_column_int64(stmt, c);
        break;
      case SQLITE_FLOAT:
        sink_ += static_cast<int64_t>(sqlite3_column_double(stmt, c));
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        // Fetches both the length and the pointer: a text of three bytes adds 3 + 1 = 4. An empty
        // blob has a null pointer and adds 0, and a NULL column falls through to default.
        sink_ += sqlite3_column_bytes(stmt, c);
        sink_ += sqlite3_column_blob(stmt, c) != nullptr ? 1 : 0;
        break;
      default:
        break;
    }
  }

  sqlite3* db_ = nullptr;
  std::vector<recorded> statements_;
  std::map<std::string, sqlite3_stmt*> prepared_;
  std::vector<std::string> times_;
  // Takes in something from every column that is not NULL, which gives the values that read
  // fetches a use.
  static inline int64_t sink_ = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  auto cfg = halyard::config::NewDefaultConfiguration();
  if (!cfg) die(cfg.error().Message());
  (*cfg)->Authorization.UserGroups = true;
  // Set before the store, provider and service are made, so UserGroups is already on for whatever
  // they read from the configuration.
  halyard::config::SetConfig(*cfg);

  Fixture f = open();
  auto provider = halyard::auth::providers::password::NewAuthProvider(f.db, nullptr);
  if (!provider) die(provider.error().Message());
  auto service = halyard::reports::recipients::NewService(
      halyard::zqlog::NewDebugLogger(halyard::logger::debug::Recipients), f.db, *provider);
  const auto targeting = halyard::reports::targeting::EmailTargeting::kSubscribers;

  f.rec->on = true;
  auto first = service->List(f.app, f.variant, targeting);
  f.rec->on = false;
  if (!first) die(first.error().Message());
  // 5,000 subscribers plus the owner, who has no subscription, make 5,001. A listing that came out
  // short would make the timing below meaningless.
  if (first->To.size() != static_cast<size_t>(kUsers + 1)) die("expected every subscriber and the owner");
  // Recording is off by now, so the list can be moved out; the listings timed below add nothing to
  // it.
  replay raw(f.dir + "/halyard.db", std::move(f.rec->statements));
  // This untimed pass gives the row count for the report and warms up the raw connection before
  // the first round.
  const int64_t rows = raw.Run();

  // The store reads List makes, on their own, to tell the service's share
  // from the store's.
  auto members = [&](const store::ProviderKey& g) { return (*provider)->ListMembers(g, -1); };
  auto r0 = Clock::now();
  for (int i = 0; i < kListsPerRound; ++i) {
    check(store::GetUserRecordByPrincipalId(*f.db, f.app.PrincipalId), "owner");
    check(store::ListAppCollaborators(*f.db, f.app.Id, members), "collaborators");
    check(store::ListAppACLViewers(*f.db, f.app.Id, members), "viewers");
    check(store::ListAppVariantSubscriptions(*f.db, f.app.Id, f.variant.Id), "subscriptions");
  }
  // Average of one listing's reads in milliseconds: 0.05 s for 5 passes gives 10 ms. It is only
  // printed and has no part in the verdict.
  const double readsMs = seconds(Clock::now() - r0) * 1e3 / kListsPerRound;

  std::vector<double> ratios, listMs, rawMs;
  for (int round = 0; round < kRounds; ++round) {
    // List and replay take turns within a round, so a slow spell of the machine falls on both
    // sides of the ratio.
    Clock::duration listTime{}, rawTime{};
    for (int i = 0; i < kListsPerRound; ++i) {
      auto t0 = Clock::now();
      {
        // Dropping the answer frees the lists it holds: that is the caller's
        // cost of a listing too.
        auto r = service->List(f.app, f.variant, targeting);
        if (!r) die(r.error().Message());
      }
      auto t1 = Clock::now();
      raw.Run();
      auto t2 = Clock::now();
      listTime += t1 - t0;
      rawTime += t2 - t1;
    }
    // Ratio of the round's totals: 60 ms of List against 50 ms of replay gives 1.2.
    ratios.push_back(seconds(listTime) / seconds(rawTime));
    listMs.push_back(seconds(listTime) * 1e3 / kListsPerRound);
    rawMs.push_back(seconds(rawTime) * 1e3 / kListsPerRound);
  }
  // Takes a copy, so sorting leaves the caller's vector as it was. With 15 rounds the middle is
  // index 7, and a few disturbed rounds do not move it far.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The median of the rounds' ratios, not the ratio of the two medians, so dividing the printed
  // times may give a slightly different number.
  const double ratio = median(ratios);
  std::printf("List, targeting subscribers (%d users through %d groups, %d subscriptions): %.2f ms\n", kUsers,
              kGroups, kUsers, median(listMs));
  std::printf("the same %zu statements (%lld rows), raw sqlite3:                          %.2f ms\n",
              raw.Statements(), static_cast<long long>(rows), median(rawMs));
  std::printf("of which the store's reads alone:                                       %.2f ms\n", readsMs);
  std::printf("ratio (median of %d rounds of %d): %.2f (limit %.1f)\n", kRounds, kListsPerRound, ratio, kLimit);
  std::filesystem::remove_all(f.dir);
  // A ratio of exactly 1.5 still passes.
  return ratio <= kLimit ? 0 : 1;
}
