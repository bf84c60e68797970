// Throughput of the work queue on PostgreSQL: consumer processes pop and
// complete 4,000 items of one queue, first one process alone, then four at
// once, against a throwaway cluster on this machine. Four consumers must
// together be at least twice as fast as one (the pop's locking select
// passes over rows another consumer is taking, so they do not queue behind
// one row); both rates and their ratio are printed, and the exit status
// says whether the ratio holds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/queue.h"
#include "store/store.h"
#include "store/testing/backend.h"
#include "store/testing/pg_cluster.h"
#include "util/fmt.h"

namespace {

using namespace halyard;
namespace storetest = store::testing;

constexpr int kItems = 4000;

Status Fill(store::Store& db) {
  return store::InNewTransaction(db, [](store::Store& tx) -> Status {
    for (int i = 0; i < kItems; i++) {
      HY_TRY(tx.Exec(tx.Rebind("INSERT INTO queue (name, priority, type, item) VALUES (?, ?, 1, ?)"),
                     std::string("default"), int64_t{i % 10}, store::Bytes{Sprintf("{\"variant_id\":%d}", i)}));
    }
    return Ok();
  });
}

// Seconds for consumers processes to empty the queue, counted from the
// moment they are told to start (their start-up is not counted).
Result<double> Drain(const std::string& url, const std::string& root, const std::string& dir, int consumers) {
  std::string go = Sprintf("%s/go-%d", dir, consumers);
  std::vector<pid_t> pids;
  for (int i = 0; i < consumers; i++) {
    pids.push_back(storetest::SpawnWithOutput({HALYARD_STORE_QUEUE_HELPER, "postgres", url, root, "default",
                                             Sprintf("bench-node-%d", i), go},
                                            Sprintf("%s/consumer-%d-%d", dir, consumers, i)));
  }
  // Let every consumer open its store before the clock starts.
  ::sleep(2);
  auto start = std::chrono::steady_clock::now();
  std::ofstream(go).put('\n');
  bool ok = true;
  for (pid_t pid : pids) ok = storetest::WaitExit(pid) == 0 && ok;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) return Unexpected(Errorf("a consumer failed; see %s", dir));
  return seconds;
}

Result<double> Rate(const std::string& url, const std::string& root, const std::string& dir, store::Store& db,
                    int consumers) {
  HY_TRY(Fill(db));
  HY_TRY_ASSIGN(double seconds, Drain(url, root, dir, consumers));
  HY_TRY_ASSIGN(int64_t left, store::CountItemsInQueue(db, "default"));
  if (left != 0) return Unexpected(Errorf("%d items left after %d consumers", left, consumers));
  return kItems / seconds;
}

}  // namespace

int main() {
  std::string root = std::string(HALYARD_SOURCE_ROOT) + "/share";
  std::string dir = (std::filesystem::temp_directory_path() / Sprintf("halyard-queue-bench-%d", ::getpid())).string();
  std::filesystem::create_directories(dir);
  Status result = [&]() -> Status {
    HY_TRY_ASSIGN(auto cluster, storetest::PgCluster::Shared());
    HY_TRY_ASSIGN(std::string url, cluster->CreateDatabase());
    store::StoreOptions options;
    options.Database.Provider = "Postgres";
    options.Postgres.URL = url;
    options.InstallRoot = root;
    HY_TRY_ASSIGN(auto db, store::HalyardStore("postgres", options));
    HY_TRY_ASSIGN(double one, Rate(url, root, dir, *db, 1));
    HY_TRY_ASSIGN(double four, Rate(url, root, dir, *db, 4));
    double ratio = four / one;
    std::printf("queue pop+complete of %d items on PostgreSQL:\n", kItems);
    std::printf("  1 process:   %8.0f items/s\n", one);
    std::printf("  4 processes: %8.0f items/s\n", four);
    std::printf("  ratio:       %8.2f (required >= 2.00): %s\n", ratio, ratio >= 2 ? "ok" : "TOO SLOW");
    if (ratio < 2) return Unexpected(errors::New("four consumers are not twice as fast as one"));
    return Ok();
  }();
  storetest::PgCluster::StopShared();
  std::error_code ec;
  if (result) std::filesystem::remove_all(dir, ec);
  if (!result) {
    std::fprintf(stderr, "queue_bench: %s\n", result.error().Message().c_str());
    return 1;
  }
  return 0;
}
