// Claims due schedules of one core database until none is due, as a
// server's schedule runner does, in a process of its own so that tests can
// race two of them.
//   store_schedule_claimer PROVIDER LOCATION INSTALL_ROOT HOLD_MS
// PROVIDER is "sqlite3" (LOCATION the SQLite directory) or "postgres"
// (LOCATION the URL). Each claim is held HOLD_MS before its next run (a
// day later) is stored. Prints "CLAIMED <id>" per claim and, last,
// "RESULT ok" or "RESULT error: <message>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "keysmith/crypt/crypter.h"
#include "store/schedules.h"
#include "store/store.h"

int main(int argc, char** argv) {
  using namespace halyard;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PROVIDER LOCATION INSTALL_ROOT HOLD_MS\n", argv[0]);
    return 2;
  }
  std::string provider = argv[1];
  store::StoreOptions options;
  options.InstallRoot = argv[3];
  options.KeyId = [] {
    return keysmith::crypt::KeyIdentifier{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                          "0123456789abcdef"};
  };
  if (provider == "postgres") {
    options.Database.Provider = "Postgres";
    options.Postgres.URL = argv[2];
  } else {
    options.Database.Provider = "SQLite";
    options.SQLite.Dir = argv[2];
  }
  auto hold = std::chrono::milliseconds(std::atoll(argv[4]));
  Status result = [&]() -> Status {
    HY_TRY_ASSIGN(auto db, store::HalyardStore(provider, options));
    while (true) {
      HY_TRY_ASSIGN(auto claim, store::GetRunnableSchedule(*db));
      if (!claim) return Ok();
      int64_t id = claim->Record().Id.Int64();
      std::this_thread::sleep_for(hold);
      auto next = std::chrono::system_clock::now() + std::chrono::hours(24);
      HY_TRY(store::UpdateScheduleNextRun(std::move(*claim), next));
      std::printf("CLAIMED %lld\n", static_cast<long long>(id));
      std::fflush(stdout);
    }
  }();
  if (!result) {
    std::printf("RESULT error: %s\n", result.error().Message().c_str());
    return 1;
  }
  std::printf("RESULT ok\n");
  return 0;
}
