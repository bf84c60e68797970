// The mail-send and custom-documentation tables as the real server's
// schema step creates them on both databases: a send goes with its
// rendering, recipients with their send and with nothing else.
#define HALYARD_SOURCE_DIR HALYARD_SOURCE_ROOT
#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"

namespace hyit {
namespace {

using namespace std::chrono_literals;

// The output of a query, trimmed.
std::string ask(const std::string& command) {
  // Only trailing newlines and blanks go. The newlines between rows stay, so a two-row answer
  // compares as "a\nb", and empty output gives an empty string.
  std::string out = capture(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class ReportMailSchema : public ResolvedServer {
 protected:
  // The process must exit with 0 within a minute and print its closing message. These are EXPECT
  // checks, so after a failure the caller still runs its queries and reports what the database
  // holds.
  void initialize(const std::string& config) {
    ServerProcess p({"--config", config, "--initialize-schema"});
    EXPECT_EQ(p.Wait(60s), 0) << p.Output();
    EXPECT_NE(p.Output().find("Orvane Halyard can be restarted now."), std::string::npos) << p.Output();
  }
};

TEST_F(ReportMailSchema, InitializeSchemaCreatesTheMailTablesOnSQLite) {
  initialize(writeConfig());
  // The prefix ends in an opening double quote which each query closes, so SQL text in between
  // uses single quotes.
  const std::string sqlite = "sqlite3 " + (root_ / "data" / "db" / "halyard.db").string() + " \"";
  EXPECT_EQ(ask(sqlite + "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('email_sends', "
                         "'email_send_recipients', 'custom_documentation') ORDER BY name\""),
            "custom_documentation\nemail_send_recipients\nemail_sends");
  // The shell turns the escaped quotes into plain ones, and SQL needs them because table is a
  // keyword. The comparison is with the whole output, so a second foreign key would add a row and
  // fail the test.
  EXPECT_EQ(ask(sqlite + "SELECT \\\"table\\\", on_delete FROM pragma_foreign_key_list('email_sends')\""),
            "renderings|CASCADE");
  EXPECT_EQ(ask(sqlite + "SELECT \\\"table\\\", on_delete FROM pragma_foreign_key_list('email_send_recipients')\""),
            "email_sends|CASCADE");
}

class PostgresOnlyReportMailSchema : public ReportMailSchema {};

TEST_F(PostgresOnlyReportMailSchema, InitializeSchemaCreatesTheMailTablesOnPostgres) {
  // Without a cluster the test is skipped, but a running cluster that cannot create a database is
  // a failure.
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  initialize(writeConfig("[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n"));
  // Unaligned, tuples-only output separates columns with a bar as sqlite3 does, so both tests
  // expect rows of the same form.
  const std::string psql = "psql -At '" + *url + "' -c \"";
  EXPECT_EQ(ask(psql + "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND "
                       "table_name IN ('email_sends', 'email_send_recipients', 'custom_documentation') ORDER BY "
                       "table_name\""),
            "custom_documentation\nemail_send_recipients\nemail_sends");
  // The constraint's own name leads to the table holding the key, and the name of the unique
  // constraint it refers to leads to the table pointed at. The row for email_sends thus reads
  // email_sends, renderings, CASCADE.
  EXPECT_EQ(ask(psql + "SELECT tc.table_name, ccu.table_name, rc.delete_rule FROM "
                       "information_schema.referential_constraints rc JOIN information_schema.table_constraints tc "
                       "ON tc.constraint_name = rc.constraint_name JOIN information_schema.constraint_column_usage "
                       "ccu ON ccu.constraint_name = rc.unique_constraint_name WHERE tc.table_name IN "
                       "('email_sends', 'email_send_recipients') ORDER BY tc.table_name\""),
            "email_send_recipients|email_sends|CASCADE\nemail_sends|renderings|CASCADE");
  // The one row of custom documentation has the fixed id.
  EXPECT_NE(ask(psql + "INSERT INTO custom_documentation (id, content, created_time) VALUES (2, 'x', now())\" 2>&1")
                .find("custom_documentation_id_check"),
            std::string::npos);
}

}  // namespace
}  // namespace hyit
