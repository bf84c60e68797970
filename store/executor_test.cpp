/*
 * Runs the executor against the test backends and checks what callers rely on: rows read by column
 * name, transactions, driver errors and spans. ExecutorTest opens an executor on an empty database
 * and creates the widgets table, which most of its tests fill through Add and measure through
 * Count. Where SQLite and PostgreSQL differ in types or abilities, a test asks IsPostgres and
 * adapts its SQL or its expectation. TracingTest opens its own executors instead, because the
 * tracing options must be set before the open.
 */
#include "store/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "store/errors.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/store.h"
#include "store/storetypes/ids.h"
#include "store/testing/backend.h"
#include "zqlog/test_support.h"

namespace halyard::store {
namespace {

using testing::BackendTest;

// Matches the widgets table column for column, so SELECT * can be read into it. Note is the one
// field that can hold NULL, as note is the one column that allows it.
struct Widget {
  int64_t Id = 0;
  std::string Name;
  NullString Note;
  TimePoint Created{};
  bool Active = false;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &Widget::Id, "id", "id"), util::Column("Name", &Widget::Name, "name", "name"),
                      util::Column("Note", &Widget::Note, "note", "note").Secret(),
                      util::Column("Created", &Widget::Created, "created", "created"),
                      util::Column("Active", &Widget::Active, "active", "active")};
  }
};

// A record whose columns come partly from an embedded one.
struct Labelled {
  Widget W;
  std::string Label;
  static constexpr auto Fields() {
    // The embedded record adds its columns beside label, so a flat row with name, label and id
    // fills both levels.
    return std::tuple{util::Embedded("Widget", &Labelled::W), util::Column("Label", &Labelled::Label, "label")};
  }
};

// Each kind of field a row's value moves into.
struct Mixed {
  // The first column is a plain number that orders the rows; the other four take text or NULL in
  // different holders.
  int64_t N = 0;
  SqlValue V;
  NullString S;
  std::optional<std::string> O;
  storetypes::VariantKey K;
  static constexpr auto Fields() {
    return std::tuple{util::Column("N", &Mixed::N, "n"), util::Column("V", &Mixed::V, "v"),
                      util::Column("S", &Mixed::S, "s"), util::Column("O", &Mixed::O, "o"),
                      util::Column("K", &Mixed::K, "k")};
  }
};

class ExecutorTest : public BackendTest {
 protected:
  // Its tables are its own.
  bool EmptyDatabase() const override { return true; }
  // The base class has to be set up first, since OpenExecutor and IsPostgres depend on the backend
  // it prepares.
  void SetUp() override {
    BackendTest::SetUp();
    exec_ = OpenExecutor();
    ASSERT_NE(exec_, nullptr);
    // Both forms let the database assign the id, which the insert tests need.
    std::string id = IsPostgres() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    std::string time = IsPostgres() ? "TIMESTAMP" : "DATETIME";
    ASSERT_TRUE(exec_->ExecScript("CREATE TABLE widgets (id " + id +
                                  ", name TEXT NOT NULL UNIQUE, note TEXT, created " + time +
                                  " NOT NULL, active BOOLEAN NOT NULL DEFAULT FALSE);"));
  }
  void TearDown() override {
    // exec_ is null when SetUp failed at the open, and TearDown still runs then.
    if (exec_) (void)exec_->Close();
    BackendTest::TearDown();
  }

  int64_t Count(StatementRunner& r) {
    // Starts at -1 so that a failed read cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(r.Get(n, "SELECT COUNT(*) FROM widgets"));
    return n;
  }
  Status Add(StatementRunner& r, const std::string& name) {
    // The id 0 is not sent, because the statement below does not name that column; the database
    // picks one.
    Widget w{0, name, {}, std::chrono::system_clock::now(), false};
    HY_TRY(r.NamedExec("INSERT INTO widgets (name, note, created, active) VALUES (:name, :note, :created, :active)", w));
    return Ok();
  }

  std::shared_ptr<QueryExecutor> exec_;
};

// The insert names neither id nor active, so their values can only come from the row the database
// returns.
TEST_P(ExecutorTest, InsertReadsGeneratedColumnsBack) {
  Widget w;
  w.Name = "first";
  w.Created = std::chrono::system_clock::now();
  ASSERT_TRUE(InsertReturning(*exec_, "INSERT INTO widgets (name, note, created) VALUES (:name, :note, :created)", w));
  EXPECT_GT(w.Id, 0);
  EXPECT_FALSE(w.Active);  // the column default came back
  Widget again;
  again.Name = "second";
  again.Created = w.Created;
  ASSERT_TRUE(InsertReturning(*exec_, "INSERT INTO widgets (name, note, created) VALUES (:name, :note, :created)", again));
  // Both id types count up by one here, as no other insert comes between the two.
  EXPECT_EQ(again.Id, w.Id + 1);

  Widget read;
  ASSERT_TRUE(exec_->Get(read, exec_->Rebind("SELECT * FROM widgets WHERE id = ?"), w.Id));
  EXPECT_EQ(read.Name, "first");
  EXPECT_FALSE(read.Note.Valid);
  // Microseconds survive on both databases.
  EXPECT_LT(std::chrono::abs(read.Created - w.Created), std::chrono::microseconds(1));
}

TEST_P(ExecutorTest, ScansByColumnNameAndRefusesUnmappedColumns) {
  ASSERT_TRUE(Add(*exec_, "a"));
  // The columns arrive in another order than the fields and some are absent, which shows that
  // names, not positions, decide where a value goes.
  Labelled l;
  ASSERT_TRUE(exec_->Get(l, "SELECT name, 'tag' AS label, id FROM widgets"));
  EXPECT_EQ(l.W.Name, "a");
  EXPECT_EQ(l.Label, "tag");

  Widget w;
  // The extra column has no field in Widget. It is an error and not skipped, so a query and its
  // record cannot drift apart unnoticed.
  Status s = exec_->Get(w, "SELECT id, name, 1 AS extra FROM widgets");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("missing destination name extra in *"));

  s = exec_->Get(w, exec_->Rebind("SELECT * FROM widgets WHERE name = ?"), "none");
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrNoRows));

  // Starts with one element, so the empty result also proves that Select clears the list.
  std::vector<Widget> all{Widget{}};
  ASSERT_TRUE(exec_->Select(all, "SELECT * FROM widgets WHERE 1 = 0"));
  EXPECT_TRUE(all.empty());

  // The unknown name is found while binding the record, so the statement does not reach the
  // database.
  auto missing = exec_->NamedExec("UPDATE widgets SET name = :nom", w);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("could not find name nom in "));
}

TEST_P(ExecutorTest, RowsReadInPlaceKeepNothingOfTheRowBefore) {
  // Long texts (past the inline size) next to NULLs and shorter texts; on
  // SQLite a column also changes its kind.
  const std::string third = IsPostgres() ? "'7'" : "7";
  // Row 1 has a long v and a short s, row 2 has NULL in v, s and o, and row 3 turns the lengths
  // round. A value left over from the row before would show up in one of the comparisons. ORDER BY
  // n fixes the row order, which UNION ALL does not promise.
  const std::string query =
      "SELECT 1 AS n, 'a long text that does not fit inline' AS v, 'x' AS s, 'a long optional text, too' AS o, "
      "'k1' AS k UNION ALL SELECT 2, NULL, NULL, NULL, 'a key longer than sixteen bytes' UNION ALL SELECT 3, " +
      third + ", 'a long note that does not fit inline', 'z', 'k3' ORDER BY n";
  // The second run reads with the size the first one saw.
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    // A fresh list for each run, so that nothing is left from the run before.
    std::vector<Mixed> rows;
    ASSERT_TRUE(exec_->Select(rows, query));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].V, SqlValue::Text("a long text that does not fit inline"));
    EXPECT_EQ(rows[0].S, NewNullString("x", true));
    EXPECT_EQ(rows[0].O, "a long optional text, too");
    EXPECT_EQ(rows[0].K.String(), "k1");
    EXPECT_TRUE(rows[1].V.IsNull());
    EXPECT_FALSE(rows[1].S.Valid);
    EXPECT_EQ(rows[1].O, std::nullopt);
    EXPECT_EQ(rows[1].K.String(), "a key longer than sixteen bytes");
    // PostgreSQL needs one type for a column across the whole UNION, so its 7 is quoted and comes
    // back as text. SQLite types each value by itself and returns an integer.
    EXPECT_EQ(rows[2].V, IsPostgres() ? SqlValue::Text("7") : SqlValue::Int(7));
    EXPECT_EQ(rows[2].S, NewNullString("a long note that does not fit inline", true));
    EXPECT_EQ(rows[2].O, "z");
    EXPECT_EQ(rows[2].K.String(), "k3");
  }
  // A row that fails to scan leaves no half-read record behind.
  std::vector<Widget> widgets;
  // The table needs a row, or the select below would return nothing and succeed.
  ASSERT_TRUE(Add(*exec_, "kept"));
  // The text "no time" cannot be read as a time. By then the sink has already appended a record
  // for the row, and it must take that record off again.
  Status bad = exec_->Select(widgets, "SELECT id, name, 'no time' AS created FROM widgets");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(widgets.empty());
}

// Three stages on one table: a commit leaves one row, a rollback leaves it at one, and a write
// through the finished executor makes it two.
TEST_P(ExecutorTest, TransactionsCommitOrRollBackAndNeverNest) {
  auto tx = exec_->BeginTransaction();
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_TRUE((*tx)->InTransaction());
  // The transaction's executor shares the pool with the one it came from.
  EXPECT_EQ((*tx)->SqlDB(), exec_->SqlDB());
  auto nested = (*tx)->BeginTransaction();
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "nested transactions are not supported.");
  // The outer transaction is still usable.
  ASSERT_TRUE(Add(**tx, "kept"));
  Status ok = Ok();
  (*tx)->CompleteTransaction(&ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE((*tx)->InTransaction());
  // Counted through the outer executor, which sees the row only once it is committed.
  EXPECT_EQ(Count(*exec_), 1);

  auto tx2 = exec_->BeginTransaction();
  ASSERT_TRUE(tx2);
  ASSERT_TRUE(Add(**tx2, "dropped"));
  // Any error set here makes CompleteTransaction roll back; the insert itself succeeded.
  Status failed = Unexpected(errors::New("work failed"));
  (*tx2)->CompleteTransaction(&failed);
  ASSERT_FALSE(failed);
  // The caller's own error must survive the rollback unchanged.
  EXPECT_EQ(failed.error().Message(), "work failed");
  EXPECT_EQ(Count(*exec_), 1);

  // After completion the same executor runs outside any transaction: its
  // writes are visible to others at once.
  ASSERT_TRUE(Add(**tx2, "direct"));
  EXPECT_EQ(Count(*exec_), 2);
}

TEST_P(ExecutorTest, FailedCommitBecomesTheOperationsError) {
  std::string id = IsPostgres() ? "BIGINT" : "INTEGER";
  // The constraint is deferred, so the bad insert passes and the commit is the first step that can
  // fail.
  ASSERT_TRUE(exec_->ExecScript("CREATE TABLE parents (id " + id + " PRIMARY KEY); CREATE TABLE children (parent " + id +
                                " REFERENCES parents (id) DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = exec_->BeginTransaction();
  ASSERT_TRUE(tx);
  // A deferred foreign key is only checked by the commit.
  ASSERT_TRUE((*tx)->Exec("INSERT INTO children (parent) VALUES (42)"));
  // Has to be in place before the commit, since the failure is logged inside CompleteTransaction.
  zqlog::testing::DefaultLoggerCapture log;
  Status err = Ok();
  (*tx)->CompleteTransaction(&err);
  ASSERT_FALSE(err);
  // The commit's error is handed over without a wrapper, which is why the driver test still
  // recognises it.
  EXPECT_TRUE(isForeignKeyConstraintError(err.error())) << err.error().Message();
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("Error completing transaction: "));
  int64_t n = -1;
  ASSERT_TRUE(exec_->Get(n, "SELECT COUNT(*) FROM children"));
  // The failed commit keeps nothing of the insert, and the executor can still be used for the
  // count.
  EXPECT_EQ(n, 0);
}

// Covers both the failures that must be recognised and the near ones that must not. On SQLite all
// five share the primary code 19, so this fails if the extended code is ignored.
TEST_P(ExecutorTest, DriverErrorsMapToStoreErrors) {
  std::string id = IsPostgres() ? "BIGINT" : "INTEGER";
  ASSERT_TRUE(exec_->ExecScript("CREATE TABLE parents (id " + id + " PRIMARY KEY, code TEXT UNIQUE, n " + id +
                                " NOT NULL CHECK (n > 0)); CREATE TABLE children (parent " + id +
                                " REFERENCES parents (id));"));
  // The row the first two cases collide with. The first repeats only the id and the second only
  // the code, so each breaks a single constraint.
  ASSERT_TRUE(exec_->Exec("INSERT INTO parents (id, code, n) VALUES (1, 'a', 1)"));
  struct Case {
    const char* statement;
    bool unique;
    bool foreign;
  } cases[] = {
      {"INSERT INTO parents (id, code, n) VALUES (1, 'b', 1)", true, false},  // primary key
      {"INSERT INTO parents (id, code, n) VALUES (2, 'a', 1)", true, false},  // unique
      {"INSERT INTO children (parent) VALUES (9)", false, true},
      {"INSERT INTO parents (id, code) VALUES (3, 'c')", false, false},        // NOT NULL
      {"INSERT INTO parents (id, code, n) VALUES (4, 'd', 0)", false, false},  // CHECK
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto r = exec_->Exec(c.statement);
    ASSERT_FALSE(r);
    EXPECT_EQ(isUniqueConstraintError(r.error()), c.unique) << r.error().Message();
    EXPECT_EQ(isForeignKeyConstraintError(r.error()), c.foreign) << r.error().Message();
    // Only the driver's own error is recognised, not one that wraps it.
    EXPECT_FALSE(isUniqueConstraintError(Errorf("insert: %w", r.error())));
  }
}

// Times are written by the client but compared by the server, so the stored form has to agree with
// CURRENT_TIMESTAMP. With one row an hour behind and one an hour ahead, small clock differences do
// not matter.
TEST_P(ExecutorTest, StoredTimesCompareWithTheDatabaseClock) {
  auto now = std::chrono::system_clock::now();
  for (auto [name, at] : {std::pair{"past", now - std::chrono::hours(1)}, std::pair{"future", now + std::chrono::hours(1)}}) {
    Widget w{0, name, {}, at, true};
    ASSERT_TRUE(exec_->NamedExec("INSERT INTO widgets (name, created, active) VALUES (:name, :created, :active)", w));
  }
  // Select also reads a single column straight into plain values, without a record.
  std::vector<std::string> names;
  ASSERT_TRUE(exec_->Select(names, "SELECT name FROM widgets WHERE created < CURRENT_TIMESTAMP"));
  EXPECT_THAT(names, ::testing::ElementsAre("past"));
  // Reused for the second read, which must turn Valid from true back to false.
  NullBool active;
  ASSERT_TRUE(exec_->Get(active, "SELECT active FROM widgets WHERE name = 'past'"));
  EXPECT_TRUE(active.Valid && active.Bool);
  // An integer is not a boolean: it reads as NULL.
  ASSERT_TRUE(exec_->Get(active, "SELECT 1"));
  EXPECT_FALSE(active.Valid);
}

TEST_P(ExecutorTest, SequencesAndForeignKeysArePostgresOnly) {
  if (!IsPostgres()) {
    // SQLite has to refuse both calls with an error that names the function, and the test ends
    // there.
    auto st = CreateHalyardDbConn(exec_, options_);
    Status s = st->UpdateSequences();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "UpdateSequences() only works in PostgreSQL");
    auto fk = st->ListForeignKeys();
    ASSERT_FALSE(fk);
    EXPECT_EQ(fk.error().Message(), "ListForeignKeys() only works in PostgreSQL");
    return;
  }
  // The explicit ids 10 and 20 do not move the sequence behind BIGSERIAL, so without a correction
  // the next generated id would be 1.
  ASSERT_TRUE(exec_->ExecScript("CREATE TABLE owners (id BIGSERIAL PRIMARY KEY); "
                                "CREATE TABLE pets (id BIGSERIAL PRIMARY KEY, owner BIGINT REFERENCES owners (id));"
                                "INSERT INTO owners (id) VALUES (10), (20);"));
  auto st = CreateHalyardDbConn(exec_, options_);
  zqlog::testing::DefaultLoggerCapture log;
  ASSERT_TRUE(st->UpdateSequences());
  // MAX(id) is 20 here, so the sequence is set to 20. For an empty table such as pets MAX gives
  // NULL, and COALESCE makes it 1.
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("SELECT SETVAL('public.owners_id_seq', COALESCE(MAX(id), 1)) FROM public.owners;"));
  int64_t next = 0;
  ASSERT_TRUE(st->Get(next, "INSERT INTO owners DEFAULT VALUES RETURNING id"));
  // SETVAL marks 20 as used, so the next value is 21.
  EXPECT_EQ(next, 21);
  auto keys = st->ListForeignKeys();
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Table, "pets");
  EXPECT_EQ((*keys)[0].Foreign, "owners");
}

HALYARD_INSTANTIATE_BACKENDS(ExecutorTest);

// Records the spans the store starts.
class RecordingTracer final : public SqlTracer {
 public:
  // Notes a span when it starts, as operation, system and pool, for example "exec sqlite core".
  // The returned callback ignores the status, so neither the end of a span nor its outcome is
  // recorded.
  std::function<void(const Status&)> Start(std::string_view op, std::string_view, const SpanAttributes& a) override {
    // Guards the list in case statements start on more than one thread.
    std::lock_guard lock(mu);
    spans.push_back(std::string(op) + " " + a.system + " " + a.pool);
    return [](const Status&) {};
  }
  std::mutex mu;
  std::vector<std::string> spans;
};

class TracingTest : public BackendTest {};

TEST_P(TracingTest, SpansForStatementsAndTransactionsOnly) {
  auto tracer = std::make_shared<RecordingTracer>();
  // Options are read by OpenExecutor, so they are set before it.
  options_.OpenTelemetryEnabled = true;
  options_.Tracer = tracer;
  auto exec = OpenExecutor();
  ASSERT_NE(exec, nullptr);
  std::string system = IsPostgres() ? "postgresql" : "sqlite";
  tracer->spans.clear();  // the open's ping is not traced anyway
  ASSERT_TRUE(exec->SqlDB()->Ping());
  ASSERT_TRUE(exec->Exec("CREATE TABLE t (x INTEGER)"));
  int64_t n = 0;
  ASSERT_TRUE(exec->Get(n, "SELECT COUNT(*) FROM t"));
  auto tx = exec->BeginTransaction();
  ASSERT_TRUE(tx);
  Status err = Ok();
  (*tx)->CompleteTransaction(&err);
  // Four calls give four spans in call order. Ping ran as well but has no entry, and ElementsAre
  // would fail on an extra one.
  EXPECT_THAT(tracer->spans, ::testing::ElementsAre("exec " + system + " core", "query " + system + " core",
                                                    "begin " + system + " core", "commit " + system + " core"));
  // Tracing as a whole stays enabled and the tracer stays set; this option alone must silence the
  // database spans.
  options_.OpenTelemetryDatabaseInstrumentation = false;
  auto untraced = OpenExecutor();
  // Drops the earlier spans and whatever the second open may have added, so only the next
  // statement counts.
  tracer->spans.clear();
  ASSERT_TRUE(untraced->Exec("SELECT 1"));
  EXPECT_TRUE(tracer->spans.empty());
}

HALYARD_INSTANTIATE_BACKENDS(TracingTest);

}  // namespace
}  // namespace halyard::store
