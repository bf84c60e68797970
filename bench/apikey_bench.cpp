// What verifying a presented API key costs: a pair not yet verified costs
// one bcrypt at the configured cost (10 by default), and a pair found in
// the cache of verified pairs still waits the bcrypt time measured at
// start, so that response times tell nothing about the cache. The
// end-to-end lookup adds the identity query on a SQLite store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/apikeys.h"
#include "store/identity_config.h"
#include "store/store.h"
#include "store/users.h"
#include "util/random.h"
#include "zqlog/logger.h"

namespace {

namespace store = halyard::store;

void UseCost(int cost) {
  store::SetIdentitySettingsSource([cost] {
    store::IdentitySettings s;
    s.APIKeyBcryptCost = cost;
    return s;
  });
}

// A key verified for the first time: each iteration checks a pair made
// outside the timing.
void BM_VerifyUncached(benchmark::State& state) {
  UseCost(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::string key = halyard::util::RandomString(32);
    std::string stored = store::HashAPIKey(key).value();
    state.ResumeTiming();
    benchmark::DoNotOptimize(store::CheckAPIKeyHash(key, stored));
  }
}
BENCHMARK(BM_VerifyUncached)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond)->Iterations(20);

// The same pair again: answered from the cache after the measured wait.
void BM_VerifyCached(benchmark::State& state) {
  int cost = static_cast<int>(state.range(0));
  UseCost(cost);
  if (!store::InitAPIKeyCache(cost, *halyard::zqlog::DefaultLogger())) state.SkipWithError("cache set-up failed");
  std::string key = halyard::util::RandomString(32);
  std::string stored = store::HashAPIKey(key).value();
  (void)store::CheckAPIKeyHash(key, stored);
  for (auto _ : state) benchmark::DoNotOptimize(store::CheckAPIKeyHash(key, stored));
}
BENCHMARK(BM_VerifyCached)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond)->Iterations(20);

// GetKeyByKey on a SQLite store holding 1,000 keys, 10 of which share the
// presented key's last four characters (so the identity narrows the bcrypt
// work to those).
void BM_GetKeyByKeyCached(benchmark::State& state) {
  UseCost(4);
  std::string dir = std::filesystem::temp_directory_path() / "halyard-apikey-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return state.SkipWithError("no temp dir");
  store::StoreOptions options;
  options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  options.SQLite.Dir = dir;
  options.DataDir = dir;
  auto db = store::HalyardStore("sqlite3", options).value();
  store::UserRecord user;
  user.ProviderKey = store::ProviderKey("bench");
  (void)store::CreateUserRecord(*db, user);
  std::string presented;
  for (int i = 0; i < 1000; i++) {
    store::APIKeyRecord k;
    k.Name = "k";
    k.UserId = user.Id;
    k.UserRole = "viewer";
    k.Key = halyard::util::RandomString(28) + (i % 100 == 0 ? "SAME" : halyard::util::RandomString(4));
    (void)store::CreateKey(*db, k);
    if (i == 900) presented = k.Key;
  }
  UseCost(10);
  (void)store::InitAPIKeyCache(10, *halyard::zqlog::DefaultLogger());
  (void)store::GetKeyByKey(*db, presented);
  for (auto _ : state) benchmark::DoNotOptimize(store::GetKeyByKey(*db, presented));
  (void)db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GetKeyByKeyCached)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
