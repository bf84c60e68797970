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
// work to those). Only those 10 are hashed at the measured cost: the
// others are never checked, and hashing 990 more at cost 10 would take
// over a minute of set-up.
void BM_GetKeyByKeyCached(benchmark::State& state) {
  constexpr int kCost = 10;
  std::string dir = std::filesystem::temp_directory_path() / "halyard-apikey-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return state.SkipWithError("no temp dir");
  store::StoreOptions options;
  options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  options.SQLite.Dir = dir;
  options.DataDir = dir;
  auto opened = store::HalyardStore("sqlite3", options);
  if (!opened) {
    std::filesystem::remove_all(dir);
    return state.SkipWithError(("store: " + opened.error().Message()).c_str());
  }
  auto db = *opened;
  auto fail = [&](const std::string& what, const halyard::Error& err) {
    state.SkipWithError((what + ": " + err.Message()).c_str());
    (void)db->Close();
    std::filesystem::remove_all(dir);
  };
  store::UserRecord user;
  user.ProviderKey = store::ProviderKey("bench");
  if (auto s = store::CreateUserRecord(*db, user); !s) return fail("create user", s.error());
  std::string presented;
  for (int i = 0; i < 1000; i++) {
    bool colliding = i % 100 == 0;
    UseCost(colliding ? kCost : 4);
    store::APIKeyRecord k;
    k.Name = "k";
    k.UserId = user.Id;
    k.UserRole = "viewer";
    k.Key = halyard::util::RandomString(28) + (colliding ? "SAME" : halyard::util::RandomString(4));
    if (auto s = store::CreateKey(*db, k); !s) return fail("create key", s.error());
    if (i == 900) presented = k.Key;
  }
  UseCost(kCost);
  if (auto s = store::InitAPIKeyCache(kCost, *halyard::zqlog::DefaultLogger()); !s) {
    return fail("cache set-up", s.error());
  }
  if (auto r = store::GetKeyByKey(*db, presented); !r) return fail("first lookup", r.error());
  for (auto _ : state) benchmark::DoNotOptimize(store::GetKeyByKey(*db, presented));
  (void)db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GetKeyByKeyCached)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
