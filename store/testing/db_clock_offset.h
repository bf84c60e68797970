// A database clock that differs from this process's, for tests of rules that
// must go by the database's clock (times several hosts write and judge):
// stores opened while an offset is set see their database's now that far
// from the process's.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "store/executor.h"
#include "store/testing/backend.h"
#include "util/errors.h"

namespace halyard::store::testing {

// Moves the database's clock by offset for the stores opened from now on:
// on SQLite through the default VFS, whose current time is shifted until
// the object ends; on PostgreSQL through a now() that the search path of
// db's database puts before the built-in one (the database is the test's
// own, so it stays until the database goes). Column defaults keep the
// true time on PostgreSQL.
class DatabaseClockOffset {
 public:
  [[nodiscard]] static Result<DatabaseClockOffset> Set(StatementRunner& db, std::chrono::seconds offset);
  DatabaseClockOffset(DatabaseClockOffset&& other) noexcept : active_(other.active_) { other.active_ = false; }
  DatabaseClockOffset& operator=(DatabaseClockOffset&&) = delete;
  ~DatabaseClockOffset();

 private:
  explicit DatabaseClockOffset(bool sqlite) : active_(sqlite) {}
  bool active_;
};

// A store test whose database's clock runs kDatabaseAhead ahead of the
// process's: a rule that goes by the process's clock fails its checks.
class ShiftedClockTest : public BackendTest {
 protected:
  static constexpr std::chrono::hours kDatabaseAhead{2};
  void SetUp() override;

  std::optional<DatabaseClockOffset> offset_;
  // Opened after the clock moved.
  std::shared_ptr<Store> store_;
};

}  // namespace halyard::store::testing
