// What a password login costs beyond its bcrypt check: the whole login step
// of the session-cookie filter (attempt parsing, user lookup, bcrypt, the
// cookie record, both cookies and the audit entry) on a SQLite store,
// against CompareHashAndPassword of the same hash, one at a time and four
// at once. bcrypt is meant to be the limit. In-process: the HTTP layer's
// share is left out until it exists.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/providers/password/password.h"
#include "auth/session/filters.h"
#include "config/configuration.h"
#include "store/store.h"
#include "store/users.h"
#include "users/enforcers.h"
#include "util/password_hash.h"

namespace {

namespace hy = halyard;
using namespace std::chrono_literals;

constexpr int kCost = 10;

class NullWriter final : public hy::project::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  hy::io::IOResult Write(std::string_view p) override { return {p.size(), std::nullopt}; }
};

struct Fixture {
  std::string dir;
  std::shared_ptr<hy::store::Store> db;
  std::unique_ptr<hy::auth::session::CookieFilter> filter;
  std::string hash;

  Fixture() {
    auto cfg = hy::config::NewDefaultConfiguration().value();
    cfg->Password.BcryptCost = kCost;
    hy::config::SetConfig(cfg);
    dir = std::filesystem::temp_directory_path() / "halyard-login-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    hy::store::StoreOptions options;
    options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
    options.SQLite.Dir = dir;
    options.DataDir = dir;
    db = hy::store::HalyardStore("sqlite3", options).value();
    hash = hy::util::GenerateFromPassword("bench-password", kCost).value();
    hy::store::UserRecord user;
    user.ProviderKey = hy::store::ProviderKey("bench");
    user.Username = "bench";
    user.UserRole = "viewer";
    user.PasswordHash = hash;
    if (!hy::store::CreateUserRecord(*db, user) || !hy::store::ConfirmUser(*db, user.Id)) std::abort();
    // The same login at bcrypt's lowest cost shows the rest of the work.
    hy::store::UserRecord cheap = user;
    cheap.Id = 0;
    cheap.Guid = {};
    cheap.ProviderKey = hy::store::ProviderKey("cheap");
    cheap.Username = "cheap";
    cheap.PasswordHash = hy::util::GenerateFromPassword("bench-password", 4).value();
    if (!hy::store::CreateUserRecord(*db, cheap) || !hy::store::ConfirmUser(*db, cheap.Id)) std::abort();
    auto provider = std::make_shared<hy::auth::providers::password::AuthProvider>(
        db, hy::users::NewLockedUserEnforcer(), std::make_shared<hy::auth::challenge::PassingEnforcer>());
    hy::auth::session::CookieFilterDeps d;
    d.provider = provider;
    d.store = db;
    d.cookieStore = std::make_shared<hy::auth::session::CookieStore>(
        std::string(64, 'b'), hy::auth::session::LoginCookieOptions(24h, false, "None"));
    d.sessionEnforcer = hy::users::NewSessionLockedUserEnforcer();
    d.options = hy::auth::session::CookieFilterOptions{true, hy::Duration(24h), hy::Duration(8h)};
    filter = std::make_unique<hy::auth::session::CookieFilter>(std::move(d));
  }
  ~Fixture() {
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void login(benchmark::State& state, const std::string& user) {
  Fixture& f = fixture();
  hy::auth::authcontext::Request r;
  r.Method = "POST";
  r.Target = "/__login__";
  r.Host = "127.0.0.1:3939";
  r.Body = R"({"username":")" + user + R"(","password":"bench-password"})";
  NullWriter w;
  for (auto _ : state) {
    hy::services::RequestEnv env;
    auto o = f.filter->Run(w, r, env);
    if (o.Status != 200) state.SkipWithError("login failed");
  }
}

void BM_Login(benchmark::State& state) { login(state, "bench"); }
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(4);

void BM_LoginAtLowestCost(benchmark::State& state) { login(state, "cheap"); }
BENCHMARK(BM_LoginAtLowestCost)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Threads(1);

void BM_Bcrypt(benchmark::State& state) {
  const std::string hash = fixture().hash;
  for (auto _ : state) benchmark::DoNotOptimize(hy::util::CompareHashAndPassword(hash, "bench-password"));
}
BENCHMARK(BM_Bcrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
