// Configures the core schema of one PostgreSQL database in a process of its
// own, so that tests can race two servers for the upgrade lock.
//   store_lock_helper URL INSTALL_ROOT LOCK_TIMEOUT_MS SLOWDOWN_MS
// Logs go to standard output; the last line is "RESULT ok" or
// "RESULT error: <message>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/connection.h"
#include "store/schema.h"
#include "zqlog/logger.h"

int main(int argc, char** argv) {
  using namespace halyard;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL INSTALL_ROOT LOCK_TIMEOUT_MS SLOWDOWN_MS\n", argv[0]);
    return 2;
  }
  store::StoreOptions options;
  options.Database.Provider = "Postgres";
  options.Postgres.URL = argv[1];
  options.InstallRoot = argv[2];
  options.Postgres.UpgradeLockTimeout = std::chrono::milliseconds(std::atoll(argv[3]));
  options.Postgres.MigrationSlowDown = std::chrono::milliseconds(std::atoll(argv[4]));
  Status result = [&]() -> Status {
    HY_TRY_ASSIGN(auto db, store::createDbConn(options, "postgres", store::CoreDB));
    HY_TRY(store::configureStore(options, db, store::CoreDB));
    return Ok();
  }();
  std::fflush(stdout);
  if (!result) {
    std::printf("RESULT error: %s\n", result.error().Message().c_str());
    return 1;
  }
  std::printf("RESULT ok\n");
  return 0;
}
