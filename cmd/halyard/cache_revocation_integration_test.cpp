// Revocations while a client keeps asking: a change made through the
// server itself refuses the very next request, one made by another process
// or another server within 100 ms, whatever the server keeps in memory.
#include <atomic>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"

namespace hyit {
namespace {

using Clock = std::chrono::steady_clock;

// The bound for another writer's change, and slack for a loaded machine's
// scheduling of the client and the server.
constexpr auto kOtherWriterBound = 100ms;
constexpr auto kSlack = 50ms;

// Asks for url with curl's extra arguments, one request after the other on
// a thread of its own, and keeps when each started and its status.
class Loop {
 public:
  struct Try {
    Clock::time_point start, end;
    std::string status;
  };
  Loop(std::string args, std::string url)
      : thread_([this, cmd = "curl -s -o /dev/null -w '%{http_code}' " + args + " '" + url + "'"] {
          while (!stop_.load()) {
            Try t{Clock::now(), {}, {}};
            t.status = capture(cmd);
            t.end = Clock::now();
            std::lock_guard lock(mu_);
            tries_.push_back(std::move(t));
          }
        }) {}
  ~Loop() { Stop(); }
  // Waits (up to 15 s) until two requests have begun at or after t.
  void WaitPast(Clock::time_point t) {
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      std::lock_guard lock(mu_);
      int n = 0;
      for (const Try& x : tries_) n += x.start >= t;
      if (n >= 2) return;
    }
  }
  // Ends the loop; every request it made.
  std::vector<Try> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return tries_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Try> tries_;
  std::thread thread_;
};

// What the tries show about a change made between changing and changed:
// every request over before it was let in (allowed), and every one begun
// bound or more after it refused, as was every one after the first refusal.
// A request under way across the change may go either way: on a loaded
// machine curl can take a while to reach the server.
void expectRevokedWithin(const std::vector<Loop::Try>& tries, Clock::time_point changing, Clock::time_point changed,
                         const std::string& allowed, Clock::duration bound) {
  int before = 0, past = 0;
  bool refused = false;
  std::optional<Clock::duration> firstRefused;
  std::string seen;
  for (const auto& t : tries) {
    seen += t.status + " ";
    if (t.end < changing) {
      EXPECT_EQ(t.status, allowed) << "a request before the change: " << seen;
      before++;
      continue;
    }
    if (t.start < changed) continue;
    if (t.status != allowed && !refused) firstRefused = t.start - changed;
    if (refused || t.start >= changed + bound) {
      EXPECT_NE(t.status, allowed) << seen;
    }
    refused = refused || t.status != allowed;
    past += t.start >= changed + bound;
  }
  EXPECT_GT(before, 3) << seen;
  ASSERT_GT(past, 0) << seen;
  ASSERT_TRUE(firstRefused) << seen;
  ::testing::Test::RecordProperty(
      "first_refused_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(*firstRefused).count()));
}

class CacheRevocation : public ResolvedServer {
 protected:
  // The settings of a publishing server with cheap key checks, so that the
  // client's loop asks often.
  std::string config(const std::string& extra = "", const std::string& name = "halyard.gcfg") {
    return writeConfig(kPublishingConfig + "[Authentication]\nAPIKeyBcryptCost = 4\n" + extra, name);
  }

  // curl arguments for a web-sudo request as the user of jar.
  static std::string sudo(const std::string& jar) {
    std::ifstream in(jar);
    const std::string cookies((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch xsrf;
    EXPECT_TRUE(std::regex_search(cookies, xsrf, std::regex("HLX-XSRF\\s+([^\\s]+)"))) << cookies;
    return " -b " + jar + " -H 'X-Hlx-Xsrf: " + xsrf[1].str() + "' ";
  }

  // A second key of the administrator, made on base as the user of jar:
  // its text and id.
  static std::pair<std::string, std::string> newKey(const std::string& base, const Publishing& s,
                                                    const std::string& jar) {
    const std::string made = capture("curl -s -i" + sudo(jar) + "-X POST -H 'Content-Type: application/json' "
                                     "--data '{\"name\":\"looping\"}' " + base + "/__api__/v1/users/" + s.adminGuid +
                                     "/keys");
    const std::string key = jsonField(bodyOf(made), "key");
    EXPECT_EQ(key.size(), 32u) << made;
    return {key, jsonField(bodyOf(made), "id")};
  }

  static void removeKey(const std::string& base, const Publishing& s, const std::string& jar, const std::string& id) {
    const std::string removed = capture("curl -s -i" + sudo(jar) + "-X DELETE " + base + "/__api__/v1/users/" +
                                        s.adminGuid + "/keys/" + id);
    EXPECT_TRUE(removed.starts_with("HTTP/1.1 204 ")) << removed;
  }

  // A static page only listed users may see.
  std::string deployListedSite(const Publishing& s) {
    const fs::path dir = root_ / "site";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
    std::ofstream(dir / "index.html") << "<p>listed only</p>";
    const std::string archive = (root_ / "site.tar.gz").string();
    EXPECT_EQ(run("tar czf " + archive + " -C " + dir.string() + " manifest.json index.html"), 0);
    const auto d = s.Deploy(R"({"name":"listed","access_type":"acl"})", archive);
    EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output;
    return d.guid;
  }

  // Lists the viewer on a new item with sql (a command line taking one
  // statement), then takes the listing away with it while the viewer keeps
  // asking for the item.
  void revokeListing(const Publishing& s, const std::string& sql) {
    const std::string guid = deployListedSite(s);
    ASSERT_EQ(run(sql + "\"INSERT INTO permissions (app_id, principal_id, app_role) SELECT apps.id, "
                        "users.principal_id, 'viewer' FROM apps, users WHERE apps.name = 'listed' AND "
                        "users.username = 'vic'\""),
              0);
    std::this_thread::sleep_for(kOtherWriterBound + kSlack);
    Loop loop("-b " + s.viewerJar, s.base + "/content/" + guid + "/");
    std::this_thread::sleep_for(300ms);
    const auto changing = Clock::now();
    ASSERT_EQ(run(sql + "\"DELETE FROM permissions WHERE app_id = (SELECT id FROM apps WHERE name = 'listed')\""), 0);
    const auto changed = Clock::now();
    loop.WaitPast(changed + kOtherWriterBound + kSlack);
    expectRevokedWithin(loop.Stop(), changing, changed, "200", kOtherWriterBound + kSlack);
  }
};

TEST_F(CacheRevocation, KeyRemovedThroughTheServerRefusesTheNextRequest) {
  ServerProcess p({"--config", config()});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  auto [key, id] = newKey(s->base, *s, s->adminJar);
  Loop loop("-H 'Authorization: Key " + key + "'", s->base + "/__api__/v1/users/" + s->adminGuid + "/keys");
  std::this_thread::sleep_for(300ms);
  const auto changing = Clock::now();
  removeKey(s->base, *s, s->adminJar, id);
  const auto changed = Clock::now();
  loop.WaitPast(changed);
  expectRevokedWithin(loop.Stop(), changing, changed, "200", Clock::duration::zero());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(CacheRevocation, AccessListChangedByAnotherProcessArrivesWithinTheBound) {
  ServerProcess p({"--config", config()});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  revokeListing(*s, "sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " ");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Two servers over one PostgreSQL database: the suite name gives the case
// the postgres label.
class PostgresOnlyCacheRevocation : public CacheRevocation {};

TEST_F(PostgresOnlyCacheRevocation, ChangesByAnotherProcessOrServerArriveWithinTheBound) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  const std::string db = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n";
  ServerProcess a({"--config", config(db)});
  auto s = SetUpPublishing(a, root_);
  ASSERT_TRUE(s);
  // The second server signs with the same key, in a data directory of its
  // own.
  fs::create_directories(root_ / "data2/db");
  fs::copy_file(root_ / "data/db/secret.key", root_ / "data2/db/secret.key");
  ServerProcess b({"--config", config(db + "[Server]\nDataDir = " + (root_ / "data2").string() +
                                          "\n[HTTP]\nUnixDomainSocket = " + (root_ / "run/b.sock").string() + "\n",
                                      "b.gcfg")});
  const std::string portB = httpPort(b);
  ASSERT_FALSE(portB.empty()) << b.Output();
  ASSERT_TRUE(b.WaitFor(kReachedTheEnd)) << b.Output();
  const std::string baseB = "http://127.0.0.1:" + portB;
  const std::string jarB = (root_ / "boss-cookies-b").string();
  Publishing onB = *s;
  onB.base = baseB;
  ASSERT_NE(onB.Login("boss", jarB).find("Set-Cookie: dockhand="), std::string::npos);

  // An access list changed by a third process.
  revokeListing(*s, "psql -q -At '" + *url + "' -c ");

  // A key removed through the other server. A refused key is answered
  // only after the failed-authentication delay, so the request in flight
  // during the removal is the one refused.
  auto [key, id] = newKey(s->base, *s, s->adminJar);
  Loop loop("-H 'Authorization: Key " + key + "'", s->base + "/__api__/v1/users/" + s->adminGuid + "/keys");
  std::this_thread::sleep_for(300ms);
  const auto changing = Clock::now();
  removeKey(baseB, *s, jarB, id);
  const auto changed = Clock::now();
  loop.WaitPast(changed + kOtherWriterBound + kSlack);
  expectRevokedWithin(loop.Stop(), changing, changed, "200", kOtherWriterBound + kSlack);
  for (ServerProcess* p : {&a, &b}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
  }
}

}  // namespace
}  // namespace hyit
