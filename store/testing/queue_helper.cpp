// Pops and completes the items of one queue in a process of its own until
// the queue is empty, so that tests and the queue benchmark can run several
// consumers against one database.
//   store_queue_helper PROVIDER LOCATION INSTALL_ROOT QUEUE NODE GO_FILE
// PROVIDER is "sqlite3" (LOCATION the database directory) or "postgres"
// (LOCATION the URL). The helper opens the store, waits until GO_FILE
// exists, then prints "leased ID PERMIT" and "completed ID" per item. An
// empty pop while other consumers still hold items is no reason to stop;
// any other failure is, a SQLite lock wait that ran out (after a minute)
// included. The last line is "RESULT ok N" (N items completed) or
// "RESULT error: ..."; after two minutes the helper gives up.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "store/content_config.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/queue.h"
#include "store/store.h"

int main(int argc, char** argv) {
  using namespace halyard;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PROVIDER LOCATION INSTALL_ROOT QUEUE NODE GO_FILE\n", argv[0]);
    return 2;
  }
  std::string provider = argv[1], location = argv[2], queue = argv[4], node = argv[5], goFile = argv[6];
  store::StoreOptions options;
  options.InstallRoot = argv[3];
  if (provider == "postgres") {
    options.Database.Provider = "Postgres";
    options.Postgres.URL = location;
  } else {
    options.Database.Provider = "SQLite";
    options.SQLite.Dir = location;
    options.SQLite.WriteAheadLogging = true;
    // Two consumers popping in tight loops take the write lock in turns with
    // no fairness; on an overloaded machine one can miss it for seconds.
    options.SQLite.BusyTimeout = 60'000;
  }
  store::SetContentSettingsSource([node] {
    store::ContentSettings s;
    s.NodeName = node;
    return s;
  });
  int64_t completed = 0;
  Status result = [&]() -> Status {
    HY_TRY_ASSIGN(auto db, store::HalyardStore(provider, options));
    while (::access(goFile.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (true) {
      if (std::chrono::steady_clock::now() > deadline) return Unexpected(errors::New("queue not empty after 2 minutes"));
      auto item = store::QueuePop(*db, queue, 1'000'000);
      if (!item) {
        if (!errors::Is(item.error(), store::ErrQueueNoEntries)) return Unexpected(item.error());
        HY_TRY_ASSIGN(int64_t left, store::CountItemsInQueue(*db, queue));
        if (left == 0) return Ok();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::printf("leased %lld %s\n", static_cast<long long>(item->Id), item->Permit.String.c_str());
      HY_TRY(store::QueueComplete(*db, item->Id, item->Permit.String));
      std::printf("completed %lld\n", static_cast<long long>(item->Id));
      completed++;
    }
  }();
  if (!result) {
    std::printf("RESULT error: %s\n", result.error().Message().c_str());
    return 1;
  }
  std::printf("RESULT ok %lld\n", static_cast<long long>(completed));
  return 0;
}
