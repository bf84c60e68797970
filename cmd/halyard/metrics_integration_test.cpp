// Usage records and server metrics on the real server: visits of deployed
// content in the instrumentation database, the record of each run on the
// node, and the closing of a run that was killed.
#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

class UsageRecords : public ResolvedServer {
 protected:
  std::string instrumentationDB() const { return (root_ / "data/db/halyard-instrumentation.db").string(); }
  // One value from the instrumentation database.
  std::string query(const std::string& sql) const {
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + instrumentationDB() + " \"" + sql + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string staticSite() {
    const fs::path dir = root_ / "site";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
    std::ofstream(dir / "index.html") << "<p>counted</p>";
    const std::string out = (root_ / "site.tar.gz").string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json index.html"), 0);
    return out;
  }
};

TEST_F(UsageRecords, ViewerVisitsOfAStaticSiteAreStoredAndTheRunClosedAtTerminate) {
  // Nothing is written before the stop: the writer loops flush only then.
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Metrics]\nInstrumentationInterval = 1h\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"counted-site","access_type":"logged_in"})", staticSite());
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output;
  const std::string page = s->base + "/content/" + d.guid + "/";
  for (int i = 0; i < 3; i++) {
    const std::string reply = capture("curl -s -i -A probe/1 -b " + s->viewerJar + " '" + page + "?n=" +
                                      std::to_string(i) + "'");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
  EXPECT_EQ(query("SELECT count(*) FROM xdm_and_static_hits"), "0");

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  const std::string guidHex = [&] {
    std::string h;
    for (char c : d.guid) {
      if (c != '-') h += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return h;
  }();
  EXPECT_EQ(query("SELECT count(*) FROM xdm_and_static_hits WHERE hex(app_guid) = '" + guidHex +
                  "' AND path = '/' AND user_agent = 'probe/1' AND user_guid IS NOT NULL"),
            "3");
  EXPECT_EQ(query("SELECT count(*) FROM content_hits WHERE hex(content_guid) = '" + guidHex + "'"), "3");
  EXPECT_EQ(query("SELECT json_extract(raw_data, '$.query') FROM content_hits ORDER BY id"), "n=0\nn=1\nn=2");
  EXPECT_EQ(query("SELECT count(*), sum(exited_normally), sum(active) FROM server_uptime"), "1|1|0");
}

TEST_F(UsageRecords, TheNextStartClosesAKilledRunAndEndsItsSessionsAtItsLastHeartbeat) {
  const std::string config = writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Metrics]\nInstrumentationServerHeartbeat = 0\n");
  {
    ServerProcess p({"--config", config});
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(query("SELECT count(*), sum(active), sum(exited_normally) FROM server_uptime"), "1|1|0");
  // A session the killed run left open.
  ASSERT_EQ(query("INSERT INTO brisca_app_usage (app_id, started, server_uptime_id, app_guid) "
                  "SELECT 7, start, id, randomblob(16) FROM server_uptime"),
            "");

  ServerProcess p({"--config", config});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  EXPECT_TRUE(p.WaitFor(std::regex("Records for 1 brisca apps were forced as ended for host '[^']+'\\.")));
  EXPECT_EQ(query("SELECT count(*) FROM brisca_app_usage b JOIN server_uptime s ON b.server_uptime_id = s.id "
                  "WHERE b.ended = s.last_heartbeat AND s.active = 0 AND s.exited_normally = 0"),
            "1");
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  // Heartbeat 0 records none, but the clean stop is still recorded.
  EXPECT_EQ(query("SELECT count(*), sum(active), sum(exited_normally) FROM server_uptime"), "2|0|1");
  EXPECT_TRUE(p.WaitFor(std::regex("Session finished successfully\\.")));
}

}  // namespace
}  // namespace hyit
