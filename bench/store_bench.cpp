// The cost of the store's mapping layer over the raw sqlite3 API: 10,000
// inserts and 10,000 primary-key reads of one record, each way, in one run,
// against the same file database with the same settings. The raw side does
// the work a hand-written store would: prepared statements reused, times
// written and read in the store's text form. The layer must stay within 1.3
// times the raw calls; the ratios are printed at the end and the exit status
// says whether they are within it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <vector>
#include <string>

#include "store/connection.h"
#include "store/executor.h"
#include "store/storetypes/sql_value.h"
#include "util/record_fields.h"

namespace {

using halyard::store::TimePoint;
namespace store = halyard::store;

constexpr int kRows = 10000;

struct Widget {
  int64_t Id = 0;
  std::string Name;
  TimePoint Created{};
  int64_t Score = 0;
  static constexpr auto Fields() {
    return std::tuple{halyard::util::Column("Id", &Widget::Id, "id"), halyard::util::Column("Name", &Widget::Name, "name"),
                      halyard::util::Column("Created", &Widget::Created, "created"),
                      halyard::util::Column("Score", &Widget::Score, "score")};
  }
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS widgets (id INTEGER PRIMARY KEY, name TEXT NOT NULL, created DATETIME NOT NULL, "
    "score INTEGER NOT NULL); DELETE FROM widgets;";
constexpr const char* kInsert = "INSERT INTO widgets (name, created, score) VALUES (?, ?, ?)";
constexpr const char* kNamedInsert = "INSERT INTO widgets (name, created, score) VALUES (:name, :created, :score)";
constexpr const char* kRead = "SELECT id, name, created, score FROM widgets WHERE id = ?";

std::string Dir() {
  static std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "halyard-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

store::SQLiteSettings Settings() {
  store::SQLiteSettings s;
  s.Dir = Dir();
  s.WriteAheadLogging = true;
  return s;
}

// Opens the raw connection with what the store's URI asks of every
// connection.
sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;", nullptr,
               nullptr, nullptr);
  return db;
}

// The raw side: one connection and its two prepared statements.
struct Raw {
  Raw() {
    db = OpenRaw(Dir() + "/raw.db");
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
    sqlite3_prepare_v2(db, kRead, -1, &read, nullptr);
  }
  ~Raw() {
    sqlite3_finalize(insert);
    sqlite3_finalize(read);
    sqlite3_close(db);
  }
  void Inserts() {
    auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kRows; i++) {
      Widget w{0, "widget", now, i};
      std::string created = store::FormatSqliteTime(w.Created);
      sqlite3_bind_text(insert, 1, w.Name.data(), static_cast<int>(w.Name.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, created.data(), static_cast<int>(created.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, w.Score);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
  }
  void Reads() {
    for (int i = 1; i <= kRows; i++) {
      sqlite3_bind_int64(read, 1, i);
      if (sqlite3_step(read) != SQLITE_ROW) std::abort();
      Widget w;
      w.Id = sqlite3_column_int64(read, 0);
      w.Name.assign(reinterpret_cast<const char*>(sqlite3_column_text(read, 1)),
                    static_cast<size_t>(sqlite3_column_bytes(read, 1)));
      std::string_view created(reinterpret_cast<const char*>(sqlite3_column_text(read, 2)),
                               static_cast<size_t>(sqlite3_column_bytes(read, 2)));
      auto t = store::ParseTimeText(created);
      if (!t) std::abort();
      w.Created = *t;
      w.Score = sqlite3_column_int64(read, 3);
      benchmark::DoNotOptimize(w);
      sqlite3_reset(read);
    }
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* read = nullptr;
};

std::shared_ptr<store::QueryExecutor> OpenLayer() {
  store::StoreOptions options;
  options.SQLite = Settings();
  options.SQLite.Name = "layer";
  // One connection, so that the session setting below holds for every call.
  options.Database.MaxOpenConnections = 1;
  auto db = store::createDbConn(options, "sqlite3", store::CoreDB);
  if (!db) std::abort();
  auto exec = store::NewBaseConn(*db);
  if (!exec->ExecScript("PRAGMA synchronous = NORMAL;")) std::abort();
  return exec;
}

// The same through the mapping layer: a record bound by its columns and
// read back by column name.
struct Layer {
  Layer() : exec(OpenLayer()) {
    if (!exec->ExecScript(kSchema)) std::abort();
  }
  void Inserts() {
    auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kRows; i++) {
      Widget w{0, "widget", now, i};
      if (!exec->NamedExec(kNamedInsert, w)) std::abort();
    }
  }
  void Reads() {
    for (int64_t i = 1; i <= kRows; i++) {
      Widget w;
      if (!exec->Get(w, kRead, i)) std::abort();
      benchmark::DoNotOptimize(w);
    }
  }
  std::shared_ptr<store::QueryExecutor> exec;
};

Raw& raw() {
  static Raw r;
  return r;
}
Layer& layer() {
  static Layer l;
  return l;
}

void RawInsert(benchmark::State& state) {
  for (auto _ : state) raw().Inserts();
}
void LayerInsert(benchmark::State& state) {
  for (auto _ : state) layer().Inserts();
}
void RawRead(benchmark::State& state) {
  for (auto _ : state) raw().Reads();
}
void LayerRead(benchmark::State& state) {
  for (auto _ : state) layer().Reads();
}

// The ratio of the two sides measured in alternating rounds, so that both
// see the same machine load; the median of the rounds' ratios.
template <class F, class G>
double InterleavedRatio(F layerWork, G rawWork, int rounds) {
  std::vector<double> ratios;
  for (int i = 0; i < rounds; i++) {
    auto t0 = std::chrono::steady_clock::now();
    rawWork();
    auto t1 = std::chrono::steady_clock::now();
    layerWork();
    auto t2 = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

}  // namespace

// Each insert iteration adds 10,000 rows; the reads then find the first
// 10,000. Commits do not wait for the disk (synchronous NORMAL under WAL on
// both sides), so the figures are the code's and not the disk's.
BENCHMARK(RawInsert)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(LayerInsert)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(RawRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(LayerRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double insert = InterleavedRatio([] { layer().Inserts(); }, [] { raw().Inserts(); }, 9);
  double read = InterleavedRatio([] { layer().Reads(); }, [] { raw().Reads(); }, 15);
  std::printf("layer/raw (median of alternating rounds) insert: %.2f  read: %.2f  (limit 1.30)\n", insert, read);
  std::filesystem::remove_all(Dir());
  benchmark::Shutdown();
  return insert <= 1.3 && read <= 1.3 ? 0 : 1;
}
