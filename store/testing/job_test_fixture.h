// Shared fixture of the job, kill-order and queue tests: a store on each
// back end, jobs made from a few fields, times set against the database's
// own clock, and a store whose every statement fails (to show that an
// operation ran none).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/app_record.h"
#include "store/content_config.h"
#include "store/internal/db_clock.h"
#include "store/jobs.h"
#include "store/testing/backend.h"
#include "store/testing/identity_test_fixture.h"
#include "util/fmt.h"

namespace halyard::store::testing {

class JobStoreTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The server's default; several processes share the file below.
    options_.SQLite.WriteAheadLogging = true;
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    UseSettings("node-a", true);
  }
  void TearDown() override {
    SetContentSettingsSource(nullptr);
    BackendTest::TearDown();
  }

  static void UseSettings(const std::string& node, bool preventDuplicates) {
    SetContentSettingsSource([node, preventDuplicates] {
      ContentSettings s;
      s.NodeName = node;
      s.PreventDuplicateTasks = preventDuplicates;
      return s;
    });
  }

  // A content item, for the tables that refer to apps.
  int64_t MakeApp(const std::string& name) {
    AppRecord app;
    Status s = store_->Get(app, store_->Rebind("INSERT INTO apps (name, principal_id) VALUES (?, 1) RETURNING *"),
                           name);
    EXPECT_TRUE(s) << s.error().Message();
    return app.Id;
  }

  // A stored job of the content item in the status, with the rest defaulted.
  JobRecord MakeJob(int64_t app, JobStatus status, const std::string& host = "node-a") {
    JobRecord job;
    job.AppId = app;
    job.Status = status;
    job.HostName = NullString{host, true};
    Status s = CreateJobRecord(*store_, job);
    EXPECT_TRUE(s) << s.error().Message();
    return job;
  }

  // Sets column of the table's row id to the database's now plus seconds.
  void SetDbTime(const std::string& table, const std::string& column, int64_t id, double seconds) {
    std::string q = Sprintf("UPDATE %s SET %s = %s WHERE id = ?", table, column,
                            internal::DbNowPlus(store_->DriverName()));
    auto r = store_->Exec(store_->Rebind(q), internal::DbOffset(store_->DriverName(), Duration(int64_t(seconds * 1e9))),
                          id);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->RowsAffected, 1);
  }

  // Seconds from the database's now to column of the row (negative: past).
  double DbSecondsUntil(const std::string& table, const std::string& column, int64_t id) {
    std::string q = IsPostgres()
                        ? Sprintf("SELECT EXTRACT(EPOCH FROM (%s - (now() AT TIME ZONE 'UTC')))::float8 FROM %s "
                                  "WHERE id = ?",
                                  column, table)
                        : Sprintf("SELECT (julianday(%s) - julianday('now')) * 86400.0 FROM %s WHERE id = ?", column,
                                  table);
    double d = 0;
    Status s = store_->Get(d, store_->Rebind(q), id);
    EXPECT_TRUE(s) << s.error().Message();
    return d;
  }

  int64_t Count(const std::string& query) {
    int64_t n = -1;
    Status s = store_->Get(n, query);
    EXPECT_TRUE(s) << s.error().Message();
    return n;
  }

  // A store over this database whose every statement fails.
  std::shared_ptr<Store> BrokenStore() {
    auto db = OpenFaultyDB(options_, Provider(), [](std::string_view) -> std::optional<Error> {
      return errors::New("no statement expected");
    });
    return CreateHalyardDbConn(NewBaseConn(db), options_);
  }

  std::shared_ptr<Store> store_;
};

}  // namespace halyard::store::testing

#define HALYARD_INSTANTIATE_POSTGRES_ONLY(Suite)                                                                \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(::halyard::store::testing::Backend::Postgres), \
                           ::halyard::store::testing::BackendName)
