#include "store/generation_watch.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "store/bind.h"
#include "store/generations.h"
#include "zqlog/logger.h"

namespace halyard::store {

namespace {

class watch final : public GenerationWatch {
 public:
  watch(DB& db, Duration period) : db_(&db), period_(period) {
    thread_ = std::thread([this] {
      // Named for itself: it may be started by the first request, whose
      // I/O thread's name it would otherwise carry.
      ::pthread_setname_np(::pthread_self(), "halyard-watch");
      run();
    });
  }
  ~watch() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    db_->Generations()->SetLive(false);
  }

 private:
  // Waits one period; false once stopped.
  bool pause() {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, period_.chrono(), [this] { return stop_; });
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  void run() {
    if (db_->DriverName() == kPostgresDriverName) {
      listen();
    } else {
      poll();
    }
  }

  // Not live until a connection is back: what happened meanwhile is unknown.
  void lost(const Error& e) {
    TableGenerations& gens = *db_->Generations();
    if (gens.Live()) zqlog::Errorf("Cache change watch lost its database connection: %s", e.Message());
    gens.SetLive(false);
  }

  Result<int64_t> dataVersion(Conn& conn) {
    HY_TRY_ASSIGN(Rows rows, conn.Query("PRAGMA data_version", {}));
    int64_t v = 0;
    HY_TRY_ASSIGN(bool has, rows.Next());
    if (has) HY_TRY(rows.Scan(v));
    return v;
  }

  // data_version is per connection and changes with every commit made by
  // any other one, this process's pool included: those were bumped exactly
  // already, and bumping again costs only reloads.
  void poll() {
    TableGenerations& gens = *db_->Generations();
    std::shared_ptr<Conn> conn;
    int64_t last = 0;
    do {
      if (!conn) {
        auto pinned = db_->PinOwn();
        if (!pinned) {
          lost(pinned.error());
          continue;
        }
        conn = std::move(*pinned);
        auto v = dataVersion(*conn);
        if (!v) {
          conn->Discard();
          conn.reset();
          lost(v.error());
          continue;
        }
        last = *v;
        gens.SetLive(true);
        continue;
      }
      auto v = dataVersion(*conn);
      if (!v) {
        conn->Discard();
        conn.reset();
        lost(v.error());
        continue;
      }
      if (*v != last) {
        last = *v;
        gens.BumpAll();
      }
    } while (pause());
    if (conn) conn->Close();
  }

  void listen() {
    TableGenerations& gens = *db_->Generations();
    std::shared_ptr<Conn> conn;
    const int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(period_.chrono()).count());
    while (!stopped()) {
      if (!conn) {
        auto pinned = db_->PinOwn();
        if (!pinned) {
          lost(pinned.error());
          if (!pause()) break;
          continue;
        }
        conn = std::move(*pinned);
        if (auto r = conn->Exec("LISTEN " + std::string(kCacheChannel), {}); !r) {
          conn->Discard();
          conn.reset();
          lost(r.error());
          if (!pause()) break;
          continue;
        }
        gens.SetLive(true);
      }
      auto payloads = conn->WaitNotifications(waitMs);
      if (!payloads) {
        conn->Discard();
        conn.reset();
        lost(payloads.error());
        // A server that is going away refuses at once; try again later.
        if (!pause()) break;
        continue;
      }
      for (const std::string& table : *payloads) {
        TableMask bit = TableBit(table);
        gens.Bump(bit != 0 ? bit : kAllTables);
      }
    }
    if (conn) conn->Discard();
  }

  DB* db_;
  Duration period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Status InstallCacheTriggers(StatementRunner& db) {
  // A trigger is made only where it is missing: replacing one locks its
  // table against the writers of servers already running.
  std::string tables;
  for (std::string_view table : kCachedTables) {
    if (!tables.empty()) tables += ", ";
    tables += "'" + std::string(table) + "'";
  }
  const std::string script =
      "SELECT pg_advisory_xact_lock(7310244817);\n"
      "CREATE OR REPLACE FUNCTION halyard_cache_notify() RETURNS trigger LANGUAGE plpgsql AS $$\n"
      "BEGIN\n"
      "  PERFORM pg_notify('" + std::string(kCacheChannel) + "', TG_TABLE_NAME);\n"
      "  RETURN NULL;\n"
      "END $$;\n"
      "DO $$ DECLARE t text; BEGIN\n"
      "  FOREACH t IN ARRAY ARRAY[" + tables + "] LOOP\n"
      "    IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'halyard_cache_notify' AND tgrelid = t::regclass) THEN\n"
      "      EXECUTE format('CREATE TRIGGER halyard_cache_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON %I "
      "FOR EACH STATEMENT EXECUTE FUNCTION halyard_cache_notify()', t);\n"
      "    END IF;\n"
      "  END LOOP;\n"
      "END $$;\n";
  HY_TRY_ASSIGN(auto tx, db.SqlDB()->Begin());
  Status s = tx->ExecScript(script);
  if (!s) {
    (void)tx->Rollback();
    return s;
  }
  return tx->Commit();
}

std::unique_ptr<GenerationWatch> WatchGenerations(DB& db, Duration period) {
  return std::make_unique<watch>(db, period);
}

}  // namespace halyard::store
