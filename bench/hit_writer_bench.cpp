// What storing usage hits costs the writer: batches of resource hits and
// content visits, as the two writer loops store them in turns (200 rows
// each, the default batch size), into a fresh instrumentation database with
// the server's SQLite settings. Prints the time per row, and the slowest
// turn of the two batches and how many took over 10 ms: how long and how
// often the hits queued behind the writer wait, and the process's CPU (user
// and system, every thread, the store's checkpointer too) per request, a
// request being one row in each table: the store's own floor under what
// recording usage adds to a request. Run it under valgrind --tool=callgrind
// for a repeatable count of instructions per row.
// Arguments: [batches (default 500)] [rows per batch (default 200)]
// [pause between turns in us (default 0)]: with a pause, the turns come at
// a server's pace instead of back to back, and their caches start cold.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/instrumentation.h"
#include "store/options.h"
#include "store/store.h"

namespace store = halyard::store;

namespace {

double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::atoi(argv[1]) : 500;
  const size_t rows = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 200;
  const int pauseUs = argc > 3 ? std::atoi(argv[3]) : 0;
  std::string dir = (std::filesystem::temp_directory_path() / "halyard-hit-writer-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;

  store::StoreOptions options;
  options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  options.DataDir = dir;
  options.Database.Provider = "SQLite";
  options.SQLite.Dir = dir;
  options.SQLite.WriteAheadLogging = true;
  options.Metrics.Instrumentation = true;
  auto opened = store::CreateInstrumentationStore("sqlite3", options);
  if (!opened || !*opened) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened ? "off" : opened.error().Message().c_str());
    return 1;
  }
  store::InstrumentationStore& db = **opened;

  // The rows of an anonymous request for a static page's root.
  const store::GUID app = store::GUIDFromStringOrNil("9e3e7a71-34b6-4b46-a2ea-b9c441321058");
  std::vector<store::ResourceHitRecord> hits(rows);
  std::vector<store::ContentHitRecord> visits(rows);
  auto started = std::chrono::steady_clock::now();
  const double cpuStarted = cpuMicros();
  std::chrono::steady_clock::duration slowest{};
  int slow = 0;
  for (int b = 0; b < batches; b++) {
    const auto turn = std::chrono::steady_clock::now();
    for (size_t i = 0; i < rows; i++) {
      auto t = std::chrono::system_clock::now();
      hits[i].AppId = 1;
      hits[i].HitTime = t;
      hits[i].AppGuid = app;
      hits[i].BundleId = store::NullInt64{1, true};
      hits[i].Path = store::NullString{"/", true};
      hits[i].DataVersion = 3;
      visits[i].ContentGuid = app;
      visits[i].Timestamp = t;
      visits[i].Data.Path = store::NullString{"/", true};
    }
    if (auto st = store::InsertResourceHits(db, hits, rows); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
    if (auto st = store::InsertContentHits(db, visits, rows); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
    const auto took = std::chrono::steady_clock::now() - turn;
    slowest = std::max(slowest, took);
    slow += took > std::chrono::milliseconds(10);
    if (pauseUs > 0) ::usleep(static_cast<useconds_t>(pauseUs));
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
  const double requests = static_cast<double>(batches) * static_cast<double>(rows);
  std::printf("%d batches of %zu rows in each table: %.2f us per row, slowest turn %.2f ms, %d turns over 10 ms\n",
              batches, rows, us / (2.0 * requests), std::chrono::duration<double, std::milli>(slowest).count(), slow);
  std::printf("cpu-us-per-request %.2f\n", (cpuMicros() - cpuStarted) / requests);
  (void)db.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
