// Every content table holds exactly the columns of its record: whole-row
// reads map each result column to a field and fail on any other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "store/app_environment.h"
#include "store/app_record.h"
#include "store/bundle_record.h"
#include "store/environment_permissions.h"
#include "store/environment_record.h"
#include "store/git_records.h"
#include "store/job_metrics.h"
#include "store/job_record.h"
#include "store/packages.h"
#include "store/permissions.h"
#include "store/queue.h"
#include "store/testing/backend.h"

namespace halyard::store {
namespace {

// Collects the column names a record binds, as a set because the order of columns in a table does
// not matter here. Two fields bound to the same column would count once.
template <Record Rec>
std::set<std::string> RecordColumns() {
  std::set<std::string> out;
  for (const auto& b : ColumnBindings<Rec>()) out.insert(std::string(b.column));
  return out;
}

class ContentSchemaTest : public testing::BackendTest {
 protected:
  std::set<std::string> TableColumns(Store& db, const std::string& table) {
    // LIMIT 0 fetches no rows but still describes the result, so the check works on empty tables
    // and reads the real column names from the backend.
    auto rows = db.Query("SELECT * FROM " + table + " LIMIT 0");
    EXPECT_TRUE(rows) << rows.error().Message();
    // EXPECT_TRUE lets the function go on after a failure, so this return keeps the failed result
    // from being used. The empty set then fails the caller's comparison too.
    if (!rows) return {};
    // Copied before Close, since a closed result reports no columns.
    std::set<std::string> out(rows->Columns().begin(), rows->Columns().end());
    rows->Close();
    return out;
  }
};

TEST_P(ContentSchemaTest, TablesHoldExactlyTheirRecordsColumns) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  // Tables without a record type in this list have their columns written out by hand, so a schema
  // change to them must be repeated here.
  struct Case {
    std::string table;
    std::set<std::string> columns;
  } cases[] = {
      {"apps", RecordColumns<AppRecord>()},
      {"bundles", RecordColumns<BundleRecord>()},
      {"bundle_metadata", RecordColumns<BundleMetadataRecord>()},
      {"packages", RecordColumns<PackageRecord>()},
      {"environments", RecordColumns<EnvironmentRecord>()},
      {"installations", RecordColumns<InstallationRecord>()},
      {"volumes", RecordColumns<VolumeRecord>()},
      {"environment_permissions", RecordColumns<EnvironmentPermissionRecord>()},
      {"git", RecordColumns<GitRecord>()},
      {"permissions", RecordColumns<PermissionRecord>()},
      {"permission_requests", RecordColumns<PermissionRequest>()},
      {"app_environment", {"app_id", "version"}},
      {"app_environment_variables", {"id", "app_id", "name", "value"}},
      {"jobs", RecordColumns<JobRecord>()},
      {"job_secrets", RecordColumns<JobSecretRecord>()},
      {"job_metrics", RecordColumns<JobMetricsRecord>()},
      {"job_killorders", RecordColumns<JobKillOrderRecord>()},
      {"queue", RecordColumns<QueueItem>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Set equality fails in both directions, for a column without a field and for a field without
    // a column. EXPECT rather than ASSERT lets one run report every table that differs.
    EXPECT_EQ(TableColumns(*store, c.table), c.columns);
  }
  // The loop passes when a column and its field are added or dropped together. These fixed sizes
  // still fail then, so such a change has to be made here as well.
  EXPECT_EQ(RecordColumns<BundleRecord>().size(), 17u);
  EXPECT_EQ(RecordColumns<EnvironmentRecord>().size(), 12u);
  EXPECT_EQ(RecordColumns<GitRecord>().size(), 9u);
  EXPECT_EQ(RecordColumns<JobRecord>().size(), 23u);
}

HALYARD_INSTANTIATE_BACKENDS(ContentSchemaTest);

}  // namespace
}  // namespace halyard::store
