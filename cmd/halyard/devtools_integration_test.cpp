// The developer tools against real databases: loadprobe fills and drains
// the work queue of an empty SQLite or PostgreSQL database, and refuses a
// database that holds queued work or that a live server shares.
#include <regex>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"

namespace hyit {
namespace {

// The path is fixed when the test is compiled, so the tool must have been built in that same build
// directory.
const std::string kLoadprobe = HALYARD_BUILD_DIR "/cmd/loadprobe/loadprobe";

struct ProbeRun {
  int status = -1;
  std::string err;
};

class Loadprobe : public ResolvedServer {
 protected:
  // The directory must stay the one that sqlite() below opens, or the queue counts would come from
  // another database.
  std::string sqliteConfig() { return writeConfig("[SQLite]\nDir = " + (root_ / "db").string() + "\n", "lite.gcfg"); }

  // A hang fails by timeout's status 124, not by the test's own limit.
  ProbeRun probe(const std::string& config) {
    const std::string err = (root_ / "probe.err").string();
    // Only the tool's own stdout is discarded, so the captured text is just what echo prints:
    // "0\n" becomes status 0. The stderr file is overwritten by each run, which keeps the counts
    // of a second run apart from the first.
    std::string out = capture("cd " + root_.string() + " && timeout 60 " + kLoadprobe + " -config " + config +
                              " 2>" + err + " >/dev/null; echo $?");
    return {std::stoi(out), capture("cat " + err)};
  }

  static int count(const std::string& text, const std::regex& line) {
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
  }

  // The query stands in double quotes for the shell, so it may hold single quotes but no double
  // ones. Errors join the output and so fail a comparison with the expected rows.
  std::string sqlite(const std::string& query) {
    return capture("sqlite3 " + (root_ / "db/halyard.db").string() + " \"" + query + "\" 2>&1");
  }

  // The query is passed in as a function so that one check serves both databases; it must return
  // the bare value and a newline. A failure prints the last 3000 characters of the log: 5000 are
  // cut from position 2000.
  void expectDrained(const ProbeRun& r, const std::function<std::string(const std::string&)>& query) {
    EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(count(r.err, std::regex("Producer: enqueued item [0-9]+")), 1000);
    EXPECT_EQ(count(r.err, std::regex("Received work: ")), 1000);
    EXPECT_EQ(query("SELECT count(*) FROM queue"), "0\n");
  }
};

TEST_F(Loadprobe, FillsAndDrainsTheQueueOfAnEmptySQLiteDatabase) {
  const std::string config = sqliteConfig();
  expectDrained(probe(config), [this](const std::string& q) { return sqlite(q); });
  // A second run over the now-empty queue works the same way.
  expectDrained(probe(config), [this](const std::string& q) { return sqlite(q); });
}

TEST_F(Loadprobe, FillsAndDrainsTheQueueOfAnEmptyPostgresDatabase) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  // A cluster that can't be had skips the test, while a database that can't be created in it fails
  // the test.
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  const std::string config =
      writeConfig("[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n", "pg.gcfg");
  // The -A and -t flags drop psql's alignment and headings, which leaves the same "0\n" that
  // sqlite3 prints.
  expectDrained(probe(config), [&](const std::string& q) { return capture("psql -qAt '" + *url + "' -c \"" + q + "\""); });
}

TEST_F(Loadprobe, RefusesADatabaseWithQueuedWorkOrALiveServer) {
  const std::string config = sqliteConfig();
  // This run also drains what it enqueues, so the row inserted next is the only one in the queue.
  ASSERT_EQ(probe(config).status, 0);  // makes the schema

  sqlite("INSERT INTO queue (name, priority, type, item) VALUES ('default', 100, 1, X'7B7D')");
  ProbeRun queued = probe(config);
  EXPECT_EQ(queued.status, 1);
  // The log line carries the message in escaped form, so a backslash is expected before each of
  // its quotes.
  EXPECT_NE(queued.err.find("loadprobe: the queue \\\"default\\\" holds 1 items; use a test database"),
            std::string::npos)
      << queued.err;
  EXPECT_EQ(queued.err.find("Producer: enqueued item"), std::string::npos);
  // Still one row: the refused run neither added work nor consumed what was there.
  EXPECT_EQ(sqlite("SELECT count(*) FROM queue"), "1\n");
  // Without this the next refusal could come from the leftover row rather than from the live
  // server.
  sqlite("DELETE FROM queue");

  ServerProcess server({"--config", writeConfig(kPublishingConfig + "[SQLite]\nDir = " + (root_ / "db").string() + "\n")});
  // The probe has to find a running server, so it waits until start-up is complete.
  ASSERT_TRUE(server.WaitFor(kReachedTheEnd)) << server.Output();
  ProbeRun shared = probe(config);
  EXPECT_EQ(shared.status, 1);
  EXPECT_NE(shared.err.find("loadprobe: active Halyard hosts share this database: "), std::string::npos) << shared.err;
  EXPECT_EQ(shared.err.find("Producer: enqueued item"), std::string::npos);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(sqlite("SELECT count(*) FROM queue"), "0\n");
}

}  // namespace
}  // namespace hyit
