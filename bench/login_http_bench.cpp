// Logins over HTTP on loopback: the real listener with the session-cookie
// filter in front, a keep-alive client per thread, against
// CompareHashAndPassword of a hash of the same cost, singly and four at
// once. With LOGIN_BENCH_PORT the logins go to a running server instead
// (bench/login.sh starts the real one), as LOGIN_BENCH_USER (default
// "bench") with the password "bench-password".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/httpauth/httpauth.h"
#include "auth/providers/password/password.h"
#include "config/configuration.h"
#include "http/server.h"
#include "store/store.h"
#include "store/users.h"
#include "users/enforcers.h"
#include "util/password_hash.h"

namespace {

namespace hy = halyard;
using namespace std::chrono_literals;

// The configuration, the stored user's hash and the hash BM_Bcrypt checks share this cost, so both
// benchmarks do the same bcrypt work: 2^10 = 1,024 rounds. With LOGIN_BENCH_PORT the comparison
// holds only if the server's user has a hash of cost 10 too.
constexpr int kCost = 10;

struct Fixture {
  std::string dir;
  std::shared_ptr<hy::store::Store> db;
  std::shared_ptr<hy::http::Runtime> runtime;
  std::shared_ptr<hy::http::Server> server;
  std::string hash;
  int port = 0;

  Fixture() {
    auto cfg = hy::config::NewDefaultConfiguration().value();
    cfg->Password.BcryptCost = kCost;
    hy::config::SetConfig(cfg);
    dir = std::filesystem::temp_directory_path() / "halyard-login-http-bench-XXXXXX";
    // mkdtemp writes the final name over the six X's in place, so from here dir is the real path
    // that the store uses and the destructor removes.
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
    auto provider = std::make_shared<hy::auth::providers::password::AuthProvider>(
        db, hy::users::NewLockedUserEnforcer(), std::make_shared<hy::auth::challenge::PassingEnforcer>());
    hy::auth::session::CookieFilterDeps d;
    d.provider = provider;
    d.store = db;
    d.cookieStore = std::make_shared<hy::auth::session::CookieStore>(
        std::string(64, 'b'), hy::auth::session::LoginCookieOptions(24h, false, "None"));
    d.sessionEnforcer = hy::users::NewSessionLockedUserEnforcer();
    d.options = hy::auth::session::CookieFilterOptions{true, hy::Duration(24h), hy::Duration(8h)};
    auto cookie = std::make_shared<hy::auth::session::CookieFilter>(std::move(d));
    runtime = hy::http::NewRuntime(2);
    auto listener = hy::http::ListenTCP("127.0.0.1:0").value();
    // The handler holds the filter by shared_ptr, which keeps it alive after this constructor
    // ends. A request that gives no view is answered with 400, and one for which Apply returns
    // true with 404, as no further handler follows.
    server = hy::http::Serve(runtime, std::move(listener), [cookie](hy::http::ResponseWriter& w, hy::http::Request& r) {
               auto view = hy::auth::httpauth::FromHTTP(r, hy::auth::httpauth::NeedsBody(r));
               if (!view) return w.WriteHeader(400);
               hy::services::RequestEnv env;
               if (hy::auth::httpauth::Apply(cookie->Run(w, *view, env), r, w)) w.WriteHeader(404);
             }).value();
    port = std::stoi(server->Address().substr(server->Address().rfind(':') + 1));
  }
  // The server stops before the store closes, because its handler logs in through that store; the
  // files go last.
  ~Fixture() {
    (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  // Built on the first call, once even when four benchmark threads arrive together: the others
  // wait for the constructor to finish.
  static Fixture f;
  return f;
}

// With the variable set, fixture() is not called, so this process opens no store or listener of
// its own.
int serverPort() {
  if (const char* p = std::getenv("LOGIN_BENCH_PORT")) return std::atoi(p);
  return fixture().port;
}

const std::string& benchHash() {
  static const std::string hash = std::getenv("LOGIN_BENCH_PORT") != nullptr
                                      ? hy::util::GenerateFromPassword("bench-password", kCost).value()
                                      : fixture().hash;
  return hash;
}

// A keep-alive connection that posts one login and reads the reply.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~Client() { ::close(fd_); }
  int Login() {
    // Built once and shared by all clients. The user name goes into the JSON unescaped, so it must
    // contain no quote or backslash.
    static const std::string body = [] {
      const char* user = std::getenv("LOGIN_BENCH_USER");
      return std::string(R"({"username":")") + (user ? user : "bench") + R"(","password":"bench-password"})";
    }();
    std::string req = "POST /__login__ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL makes a connection closed by the server an error return here instead of a
    // SIGPIPE that ends the process.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
    std::string in;
    char buf[8192];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in.append(buf, static_cast<size_t>(n));
    }
    auto cl = in.find("Content-Length: ");
    // "Content-Length: " is 16 characters long, so the number starts at cl + 16; without the
    // header the body counts as empty.
    size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
    // The whole body has to be read, or its rest would be taken for the start of the next reply.
    // With headEnd 120 and length 35 the reply ends at byte 159.
    while (in.size() < headEnd + 4 + length) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in.append(buf, static_cast<size_t>(n));
    }
    // "HTTP/1.1 " takes 9 characters, so the three digits of the status start at index 9.
    return std::stoi(in.substr(9, 3));
  }

 private:
  int fd_ = -1;
};

void BM_LoginOverHTTP(benchmark::State& state) {
  // Each benchmark thread runs this function and so has its own connection, opened before the
  // timed loop.
  Client client(serverPort());
  for (auto _ : state) {
    if (client.Login() != 200) state.SkipWithError("login failed");
  }
}
// The client thread mostly waits for the reply, so wall time is the measure; its CPU time would
// miss the bcrypt work done on the server's side.
BENCHMARK(BM_LoginOverHTTP)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(4);

void BM_Bcrypt(benchmark::State& state) {
  const std::string hash = benchHash();
  for (auto _ : state) benchmark::DoNotOptimize(hy::util::CompareHashAndPassword(hash, "bench-password"));
}
BENCHMARK(BM_Bcrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
