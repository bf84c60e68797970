// The fixture that runs a store test on both databases: a value-parameterised
// test whose parameter is the back end. Each test gets its own SQLite
// directory or its own PostgreSQL database, and store options pointing at
// it with the repository's share/ as the installation root.
//
//   class SettingsTest : public store::testing::BackendTest {};
//   TEST_P(SettingsTest, ...) { auto s = OpenStore(); ... }
//   HALYARD_INSTANTIATE_BACKENDS(SettingsTest);
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/executor.h"
#include "store/internal/driver.h"
#include "store/options.h"
#include "store/store.h"

namespace halyard::store::testing {

enum class Backend { SQLite, Postgres };

// "lite" or "pg": the suffix of the test names (the CTest labels key on it).
std::string BackendName(const ::testing::TestParamInfo<Backend>& info);
void PrintTo(Backend b, std::ostream* os);

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  // Removes the scratch directory once the derived fixtures' stores are
  // gone: a store alive at TearDown still opens its files (the change
  // watch's polls), making them again under a removal.
  ~BackendTest() override;

  bool IsPostgres() const { return GetParam() == Backend::Postgres; }
  // On PostgreSQL a test gets a database with the core schema in place, a
  // copy of one migrated once; a suite about the schema's own making says
  // it needs an empty one.
  virtual bool EmptyDatabase() const { return false; }
  // "sqlite3" or "postgres".
  const std::string& Provider() const { return provider_; }
  // A scratch directory removed after the test.
  const std::string& TempDir() const { return tmp_; }

  // The core database opened (no schema work).
  std::shared_ptr<DB> OpenDB();
  // The executor over OpenDB().
  std::shared_ptr<QueryExecutor> OpenExecutor();
  // The core store with its schema.
  std::shared_ptr<Store> OpenStore();

  StoreOptions options_;

 private:
  std::string provider_;
  std::string tmp_;
};

// A real connection that fails the queries inject picks with the error it
// gives: failures a test cannot cause on demand (a disk error, a server
// shutdown in the middle of a check).
class FaultInjectingConn final : public internal::DriverConn {
 public:
  using Inject = std::function<std::optional<Error>(std::string_view query)>;
  FaultInjectingConn(std::unique_ptr<internal::DriverConn> real, Inject inject)
      : real_(std::move(real)), inject_(std::move(inject)) {}
  Result<internal::DriverResult> Exec(std::string_view q, std::span<const SqlValue> a) override {
    if (auto e = inject_(q)) return Unexpected(*e);
    return real_->Exec(q, a);
  }
  Result<internal::RowsHandle> Query(std::string_view q, std::span<const SqlValue> a,
                                                      const Context* ctx) override {
    if (auto e = inject_(q)) return Unexpected(*e);
    return real_->Query(q, a, ctx);
  }
  Status ExecScript(std::string_view s) override { return real_->ExecScript(s); }
  Status Begin() override { return real_->Begin(); }
  Status Commit() override { return real_->Commit(); }
  Status Rollback() override { return real_->Rollback(); }
  Status Ping() override { return real_->Ping(); }
  bool Bad() const override { return real_->Bad(); }

 private:
  std::unique_ptr<internal::DriverConn> real_;
  Inject inject_;
};

// A handle like createDbConn's for the core set of options, whose
// connections pass through inject.
std::shared_ptr<DB> OpenFaultyDB(const StoreOptions& options, std::string_view provider,
                                 FaultInjectingConn::Inject inject);

// The value of r, or a failure of the test and T's zero value.
template <class T>
T ValueOf(const Result<T>& r) {
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return T{};
  }
  return *r;
}

// Starts argv (argv[0] a path) with standard output and error going to
// outFile; a failed start fails the test and gives -1.
pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::string& outFile);
// Waits for pid: its exit status, or -1 when it did not exit normally.
int WaitExit(pid_t pid);

// For PostgreSQL-only suites (name them PostgresOnly...): the URL of a
// fresh database, or a skipped test when no cluster can start.
std::string FreshPostgresURL();
// The URL of a fresh database holding what HalyardStore makes of an empty
// one under options (copied from a template made once), or a failure.
std::string MigratedPostgresURL(const StoreOptions& options);

}  // namespace halyard::store::testing

#define HALYARD_INSTANTIATE_BACKENDS(Suite)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                                                  \
                           ::testing::Values(::halyard::store::testing::Backend::SQLite,                     \
                                             ::halyard::store::testing::Backend::Postgres),                  \
                           ::halyard::store::testing::BackendName)

// For suites about SQLite alone.
#define HALYARD_INSTANTIATE_SQLITE_ONLY(Suite)                                                                \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(::halyard::store::testing::Backend::SQLite), \
                           ::halyard::store::testing::BackendName)
