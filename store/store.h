// Store and InstrumentationStore: the single interface of the database layer
// that every component receives by injection, and the constructors that open
// a database, bring its schema to the program's version and wrap it.
// Record families add their operations to Store as their issues land.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/executor.h"
#include "store/options.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

// One foreign-key relation of the PostgreSQL schema.
struct ForeignKey {
  std::string Table;
  std::string Foreign;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Table", &ForeignKey::Table, "table_name"),
                      util::Column("Foreign", &ForeignKey::Foreign, "foreign_table_name")};
  }
};

// One row of server_settings.
struct ServerSetting {
  std::string Name;
  std::string Value;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Name", &ServerSetting::Name, "name", "name"),
                      util::Column("Value", &ServerSetting::Value, "value", "value")};
  }
};

// Appends " RETURNING *" to an INSERT with ":name" parameters, runs it with
// record's fields and scans the stored row back into record, so generated
// ids and defaults reach the caller. Errors (constraint violations too)
// come back unmapped.
template <Record Rec>
[[nodiscard]] Status InsertReturning(StatementRunner& runner, std::string_view statement, Rec& record) {
  HY_TRY_ASSIGN(auto stmt, runner.PrepareNamed(std::string(statement) + " RETURNING *"));
  Status s = stmt.Get(record, record);
  stmt.Close();
  return s;
}

// The users-exist flag a store caches beside its executor: false in every
// new store (one over a transaction too), set once a count finds a user,
// cleared by user removal. Read and written only under mu.
struct HaveUsers {
  std::mutex mu;
  bool hasUsers = false;
};

class Store : public StatementRunner {
 public:
  // This store's users-exist flag.
  virtual HaveUsers& haveUsers() = 0;
  // The options the store was made with (a transaction's store shares them).
  virtual const StoreOptions& Options() const = 0;
  // A store of the same kind over a new transaction, with fresh per-store
  // state; "nested transactions are not supported." inside one.
  [[nodiscard]] virtual Result<std::shared_ptr<Store>> BeginTransaction() = 0;
  template <Record Rec>
  [[nodiscard]] Status Insert(std::string_view statement, Rec& record) {
    return InsertReturning(*this, statement, record);
  }
  // PostgreSQL only: every sequence continues above its column's highest
  // value. "UpdateSequences() only works in PostgreSQL" elsewhere.
  [[nodiscard]] virtual Status UpdateSequences() = 0;
  // PostgreSQL only: "ListForeignKeys() only works in PostgreSQL" elsewhere.
  [[nodiscard]] virtual Result<std::vector<ForeignKey>> ListForeignKeys() = 0;

  // Signs an unsigned database with the server key, or checks the stored
  // signature against it; reset wipes the signature and signs again. Runs
  // under the upgrade lock on PostgreSQL, so hosts starting together on a
  // fresh database sign once.
  [[nodiscard]] virtual Status VerifyKeySourceSignature(bool reset) = 0;

  // Server settings: a name is set when exactly one row carries it.
  [[nodiscard]] virtual Result<std::optional<std::string>> ReadSettingsString(std::string_view name) = 0;
  // Adds a row; earlier rows of the name stay.
  [[nodiscard]] virtual Status WriteSettingsString(std::string_view name, std::string_view value) = 0;
  [[nodiscard]] virtual Status DeleteSettings(std::string_view name) = 0;
  // Replaces every row of the name by one, in a transaction of its own.
  [[nodiscard]] virtual Status ClearAndWriteSettingsString(std::string_view name, std::string_view value) = 0;
  // The stored value, or def written and returned when the name is unset.
  [[nodiscard]] virtual Result<std::string> ReadOrWriteSettingsString(std::string_view name, std::string_view def) = 0;
  // The value as JSON, decoded into dest (a type with UnmarshalJSON);
  // false and dest untouched when unset.
  template <class T>
  [[nodiscard]] Result<bool> ReadSettings(std::string_view name, T& dest) {
    HY_TRY_ASSIGN(auto value, ReadSettingsString(name));
    if (!value) return false;
    HY_TRY(dest.UnmarshalJSON(*value));
    return true;
  }
  // value (a type with MarshalJSON) as JSON, replacing the name's rows.
  template <class T>
  [[nodiscard]] Status WriteSettings(std::string_view name, const T& value) {
    Result<std::string> json = value.MarshalJSON();
    if (!json) return Unexpected(json.error());
    return ClearAndWriteSettingsString(name, *json);
  }
};

class InstrumentationStore : public StatementRunner {
 public:
  [[nodiscard]] virtual Result<std::shared_ptr<InstrumentationStore>> BeginTransaction() = 0;
  template <Record Rec>
  [[nodiscard]] Status Insert(std::string_view statement, Rec& record) {
    return InsertReturning(*this, statement, record);
  }
  [[nodiscard]] virtual Status UpdateSequences() = 0;
  [[nodiscard]] virtual Result<std::vector<ForeignKey>> ListForeignKeys() = 0;
  // The row of the current server run; 0 in a new store.
  virtual int64_t ServerUptimeId() const = 0;
  // Set once at start-up, when the run's row has been written.
  virtual void SetServerUptimeId(int64_t id) = 0;
};

// Runs work (callable with Db&) on a new transaction of db, committed when
// work succeeds and rolled back otherwise. Db is Store or
// InstrumentationStore; inside a transaction the begin fails with
// "nested transactions are not supported.".
template <class Db, class Work>
[[nodiscard]] Status InNewTransaction(Db& db, Work&& work) {
  HY_TRY_ASSIGN(auto tx, db.BeginTransaction());
  Status err = std::forward<Work>(work)(*tx);
  tx->CompleteTransaction(&err);
  return err;
}

// Runs work on db's open transaction, or else as InNewTransaction does.
template <class Db, class Work>
[[nodiscard]] Status InTransaction(Db& db, Work&& work) {
  if (db.InTransaction()) return std::forward<Work>(work)(db);
  return InNewTransaction(db, std::forward<Work>(work));
}

// Opens the core database for provider ("sqlite3" or "postgres"), creates
// or upgrades its schema and returns the store. An open failure reads
// "Unable to connect to core DB: %s"; schema failures come back unchanged.
[[nodiscard]] Result<std::shared_ptr<Store>> HalyardStore(std::string_view provider, const StoreOptions& options);
// The same with the provider of options.Database.Provider.
[[nodiscard]] Result<std::shared_ptr<Store>> HalyardStore(const StoreOptions& options);

// The instrumentation store, or none (and no error) when
// Metrics.Instrumentation is off. With Database.ResetInstrumentation every
// table of the set is dropped first.
[[nodiscard]] Result<std::shared_ptr<InstrumentationStore>> CreateInstrumentationStore(std::string_view provider,
                                                                                       const StoreOptions& options);

// Stores over an executor.
std::shared_ptr<Store> CreateHalyardDbConn(std::shared_ptr<QueryExecutor> exec, StoreOptions options);
std::shared_ptr<InstrumentationStore> CreateInstrumentationDbConn(std::shared_ptr<QueryExecutor> exec,
                                                                  StoreOptions options);

// Whether <dataDir>/apps and <dataDir>/bundles are both missing, unreadable
// or empty.
bool dataDirAppearsEmpty(std::string_view dataDir);

// A statement with its arguments in place of "?" and "$n", for reading only.
std::string replaceArgs(std::string_view statement, const std::vector<SqlValue>& arguments);

}  // namespace halyard::store
