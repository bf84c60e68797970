/*
 * Implements the core and the instrumentation store as thin layers over a QueryExecutor, plus the
 * functions that open them. An opener connects, runs configureStore on the handle and wraps the
 * resulting executor with an immutable copy of the options. Beginning a transaction makes a second
 * store around the transaction's executor, so the same methods work inside and outside one;
 * CompleteTransaction ends it. The settings operations are built on this, and the key signature
 * check is built on the settings. Two helpers stand apart: one probes the data directory for that
 * check, the other renders a statement as text.
 */
#include "store/store.h"

#include <mutex>

#include "store/bind.h"
#include "store/connection.h"
#include "store/errors.h"
#include "store/generation_watch.h"
#include "store/schema.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::store {

namespace {

// The server_settings name that holds the key signature. Signed databases carry this name, so
// changing it would make them look unsigned and get signed with whatever key is configured.
constexpr std::string_view kKeySourceSetting = "keysource";

// The statement operations of both stores, passed through to the executor.
template <class Base>
class dbConnBase : public Base {
 public:
  dbConnBase(std::shared_ptr<QueryExecutor> exec, std::shared_ptr<const StoreOptions> options)
      : exec_(std::move(exec)), options_(std::move(options)) {}

  std::string DriverName() const override { return exec_->DriverName(); }
  bool InTransaction() const override { return exec_->InTransaction(); }
  std::shared_ptr<DB> SqlDB() const override { return exec_->SqlDB(); }
  DB* Handle() const override { return exec_->Handle(); }
  Status Close() override { return exec_->Close(); }
  void CompleteTransaction(Status* err) override { exec_->CompleteTransaction(err); }
  Result<ExecResult> ExecArgs(std::string_view query, std::vector<SqlValue> args) override {
    return exec_->ExecArgs(query, std::move(args));
  }
  Result<ExecResult> ExecSpan(std::string_view query, std::span<const SqlValue> args) override {
    return exec_->ExecSpan(query, args);
  }
  Result<Rows> QueryArgs(std::string_view query, std::vector<SqlValue> args) override {
    return exec_->QueryArgs(query, std::move(args));
  }
  Status GetInto(RowSink& sink, std::string_view query, std::vector<SqlValue> args) override {
    return exec_->GetInto(sink, query, std::move(args));
  }
  Status SelectInto(RowSink& sink, std::string_view query, std::vector<SqlValue> args) override {
    return exec_->SelectInto(sink, query, std::move(args));
  }
  Status ExecScript(std::string_view script) override { return exec_->ExecScript(script); }

  Status UpdateSequences() override {
    if (this->DriverName() != kPostgresDriverName) {
      return Unexpected(errors::New("UpdateSequences() only works in PostgreSQL"));
    }
    std::vector<std::string> statements;
    // Each result row is itself a statement, such as SELECT SETVAL('public.jobs_id_seq',
    // COALESCE(MAX(id), 1)) FROM public.jobs; built from the catalog link between a sequence and
    // its column. With a highest id of 41 the next value drawn is 42. An empty table has no MAX,
    // so 1 is set and the next value is 2.
    HY_TRY(this->Select(statements, R"(SELECT 'SELECT SETVAL(' ||
       quote_literal(quote_ident(sn.nspname) || '.' || quote_ident(s.relname)) ||
       ', COALESCE(MAX(' || quote_ident(a.attname) || '), 1)) FROM ' ||
       quote_ident(tn.nspname) || '.' || quote_ident(t.relname) || ';'
  FROM pg_class s
  JOIN pg_namespace sn ON sn.oid = s.relnamespace
  JOIN pg_depend d ON d.objid = s.oid AND d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass
  JOIN pg_class t ON t.oid = d.refobjid
  JOIN pg_namespace tn ON tn.oid = t.relnamespace
  JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = d.refobjsubid
  JOIN pg_tables pt ON pt.schemaname = tn.nspname AND pt.tablename = t.relname
 WHERE s.relkind = 'S'
 ORDER BY s.relname)"));
    for (const auto& statement : statements) {
      auto r = this->Exec(statement);
      // Logged before the result is checked, so a statement that failed appears in the log too.
      // The first failure ends the loop and leaves the remaining sequences as they were.
      zqlog::Infof("%s", statement);
      if (!r) return Unexpected(r.error());
    }
    return Ok();
  }

  Result<std::vector<ForeignKey>> ListForeignKeys() override {
    if (this->DriverName() != kPostgresDriverName) {
      return Unexpected(errors::New("ListForeignKeys() only works in PostgreSQL"));
    }
    std::vector<ForeignKey> keys;
    // Keys that point back at their own table are left out. Rows are not made distinct: a key over
    // two columns joins two column rows with two referenced rows and yields the same pair four
    // times.
    HY_TRY(this->Select(keys, R"(SELECT tc.table_name AS table_name, ccu.table_name AS foreign_table_name
  FROM information_schema.table_constraints AS tc
  JOIN information_schema.key_column_usage AS kcu ON tc.constraint_name = kcu.constraint_name
  JOIN information_schema.constraint_column_usage AS ccu ON ccu.constraint_name = tc.constraint_name
 WHERE tc.constraint_type = 'FOREIGN KEY' AND tc.table_name != ccu.table_name)"));
    return keys;
  }

 protected:
  // In a store made by BeginTransaction this is the transaction's executor, which is what places
  // that store's statements in the transaction.
  std::shared_ptr<QueryExecutor> exec_;
  // Const and shared, so a transaction's store points at the same options without copying them.
  std::shared_ptr<const StoreOptions> options_;
};

// ClearAndWriteSettingsString, ReadOrWriteSettingsString and VerifyKeySourceSignature begin a
// transaction themselves, so they fail on a store that already runs in one. There, use the plain
// read, write and delete instead.
class storeDbConn final : public dbConnBase<Store> {
 public:
  using dbConnBase::dbConnBase;

  const StoreOptions& Options() const override { return *options_; }

  Result<std::shared_ptr<Store>> BeginTransaction() override {
    HY_TRY_ASSIGN(auto tx, exec_->BeginTransaction());
    return std::shared_ptr<Store>(std::make_shared<storeDbConn>(std::move(tx), options_));
  }

  Result<std::optional<std::string>> ReadSettingsString(std::string_view name) override {
    std::vector<ServerSetting> rows;
    HY_TRY(Select(rows, Rebind("SELECT * FROM server_settings WHERE name = ?"), std::string(name)));
    // Two rows of a name count as unset just as none do. ReadOrWriteSettingsString therefore
    // replaces duplicates with its default.
    if (rows.size() != 1) return std::optional<std::string>();
    return std::optional<std::string>(std::move(rows.front().Value));
  }

  Status WriteSettingsString(std::string_view name, std::string_view value) override {
    ServerSetting s{std::string(name), std::string(value)};
    HY_TRY(NamedExec("INSERT INTO server_settings (name, value) VALUES (:name, :value)", s));
    return Ok();
  }

  Status DeleteSettings(std::string_view name) override {
    HY_TRY(Exec(Rebind("DELETE FROM server_settings WHERE name = ?"), std::string(name)));
    return Ok();
  }

  Status ClearAndWriteSettingsString(std::string_view name, std::string_view value) override {
    HY_TRY_ASSIGN(auto tx, BeginTransaction());
    Status err = tx->DeleteSettings(name);
    // A Status is true on success: the write runs only when the delete succeeded, and otherwise
    // the delete's error decides the outcome.
    if (err) err = tx->WriteSettingsString(name, value);
    // Takes err by pointer, so err is returned only after this call and carries whatever the
    // completion left in it.
    tx->CompleteTransaction(&err);
    return err;
  }

  Result<std::string> ReadOrWriteSettingsString(std::string_view name, std::string_view def) override {
    auto tx = BeginTransaction();
    if (!tx) return Unexpected(Errorf("error beginning transaction: %s", tx.error().Message()));
    std::string result;
    // The steps run in a lambda so that each early return ends up in err and still passes through
    // CompleteTransaction. Returning straight from the method would skip it.
    Status err = [&]() -> Status {
      auto current = (*tx)->ReadSettingsString(name);
      if (!current) return Unexpected(Errorf("error reading settings string: %s", current.error().Message()));
      if (*current) {
        result = **current;
        return Ok();
      }
      // Needed although the name reads as unset: it may have several rows, and adding one more
      // would leave it unset for the next reader.
      if (Status s = (*tx)->DeleteSettings(name); !s) {
        return Unexpected(Errorf("error deleting setting, if exists: %s", s.error().Message()));
      }
      if (Status s = (*tx)->WriteSettingsString(name, def); !s) {
        return Unexpected(Errorf("error writing new setting: %s", s.error().Message()));
      }
      result = std::string(def);
      return Ok();
    }();
    (*tx)->CompleteTransaction(&err);
    // result may already be filled here, but it is handed out only when the transaction completed
    // without error.
    if (!err) return Unexpected(err.error());
    return result;
  }

  Status VerifyKeySourceSignature(bool reset) override;
  HaveUsers& haveUsers() override { return hasUsers_; }

 private:
  HaveUsers hasUsers_;
};

Status storeDbConn::VerifyKeySourceSignature(bool reset) {
  if (!options_->KeyId) return Unexpected(errors::New("no server key to verify the database signature with"));
  keysmith::crypt::KeyIdentifier key = options_->KeyId();
  // Hosts starting together on a fresh database take turns: the first one
  // signs, the others then find its signature.
  std::unique_ptr<UpgradeLock> lock;
  // Taken before the wipe and held until the method returns, so no other host can sign between
  // this host's wipe and its own signing.
  if (DriverName() == kPostgresDriverName) {
    HY_TRY_ASSIGN(lock, AcquireUpgradeLock(*options_, *SqlDB(), CoreDB.Name()));
  }
  if (reset) {
    zqlog::Infof(
        "Secret key reset requested; wiping key signature from database. All encrypted configuration values and "
        "environment variables will no longer work.");
    // Leaves a row with an empty value, which the check below treats like a missing row. It
    // commits a transaction of its own and so has to come before tx is opened.
    HY_TRY(ClearAndWriteSettingsString(kKeySourceSetting, ""));
  }
  // The read and the signing form one transaction: on SQLite it holds the
  // write lock from its start, so a second signer waits and then reads.
  HY_TRY_ASSIGN(auto tx, BeginTransaction());
  // Holds what was found before any signing and is judged after the transaction has ended. Signing
  // does not update it, so an empty value afterwards means that this call signed.
  std::optional<std::string> stored;
  Status err = [&]() -> Status {
    HY_TRY_ASSIGN(stored, tx->ReadSettingsString(kKeySourceSetting));
    if (stored && !stored->empty()) return Ok();
    zqlog::Infof("Database does not have a secret key signature; signing DB with current secret key (fingerprint: %.8s...)",
                 key.Fingerprint);
    // Replaces the row a reset left, so the name keeps exactly one row.
    HY_TRY(tx->DeleteSettings(kKeySourceSetting));
    return tx->WriteSettingsString(kKeySourceSetting, key.KeySourceSig);
  }();
  tx->CompleteTransaction(&err);
  // A failed read, write or completion is reported as itself and never reaches the mismatch
  // messages below.
  HY_TRY(err);
  if (!stored || stored->empty()) return Ok();
  if (*stored == key.KeySourceSig) return Ok();
  const std::string& dataDir = options_->DataDir;
  // From here on the result is an error either way; the directory and the row count only choose
  // which message explains it.
  if (dataDirAppearsEmpty(dataDir)) {
    int64_t count = 0;
    Status counted = Get(count, "SELECT COUNT(*) FROM apps");
    // A failed count must not hide the mismatch: it is logged, and the general message below is
    // returned.
    if (!counted) {
      zqlog::Warnf("Unable to count applications while diagnosing secret key mismatch: %s", counted.error().Message());
    } else if (count > 0) {
      return Unexpected(Errorf(
          "Secret key mismatch between database and configuration. The DataDir content directories (%s/apps, "
          "%s/bundles) appear empty, but the database contains %d application(s). This may indicate the DataDir "
          "filesystem is not properly mounted. Verify your mount before taking other action. If the mount is correct, "
          "replace the previous key or run `hlxadmin reset-secret-key` (WARNING: this will invalidate all encrypted "
          "environment variables).",
          dataDir, dataDir, count));
    }
  }
  return Unexpected(errors::New(
      "Secret key mismatch between database and configuration. The database was previously used with a different "
      "secret key. Replace previous key or run `hlxadmin reset-secret-key` (WARNING: this will invalidate all "
      "encrypted environment variables)."));
}

class instrumentationDbConn final : public dbConnBase<InstrumentationStore> {
 public:
  using dbConnBase::dbConnBase;

  Result<std::shared_ptr<InstrumentationStore>> BeginTransaction() override {
    HY_TRY_ASSIGN(auto tx, exec_->BeginTransaction());
    return std::shared_ptr<InstrumentationStore>(std::make_shared<instrumentationDbConn>(std::move(tx), options_));
  }
  int64_t ServerUptimeId() const override { return serverUptimeId_; }
  void SetServerUptimeId(int64_t id) override { serverUptimeId_ = id; }

 private:
  // Not passed on by BeginTransaction: a transaction's store reports 0 even when the store it came
  // from has an id.
  int64_t serverUptimeId_ = 0;
};

// A path that cannot be listed, because it is missing or is a plain file, counts as having no
// entry rather than as an error.
bool DirHasEntry(const std::string& path) {
  auto names = util::ReadDirNames(path);
  return names && !names->empty();
}

}  // namespace

std::shared_ptr<Store> CreateHalyardDbConn(std::shared_ptr<QueryExecutor> exec, StoreOptions options) {
  return std::make_shared<storeDbConn>(std::move(exec), std::make_shared<const StoreOptions>(std::move(options)));
}

std::shared_ptr<InstrumentationStore> CreateInstrumentationDbConn(std::shared_ptr<QueryExecutor> exec,
                                                                  StoreOptions options) {
  return std::make_shared<instrumentationDbConn>(std::move(exec),
                                                 std::make_shared<const StoreOptions>(std::move(options)));
}

Result<std::shared_ptr<Store>> HalyardStore(std::string_view provider, const StoreOptions& options) {
  auto db = createDbConn(options, provider, CoreDB);
  if (!db) return Unexpected(Errorf("Unable to connect to core DB: %s", db.error().Message()));
  HY_TRY_ASSIGN(auto exec, configureStore(options, *db, CoreDB));
  // Comes after configureStore, once the schema is in place. A failure here means no store is
  // returned.
  if (exec->DriverName() == kPostgresDriverName) HY_TRY(InstallCacheTriggers(*exec));
  return CreateHalyardDbConn(std::move(exec), options);
}

Result<std::shared_ptr<Store>> HalyardStore(const StoreOptions& options) {
  return HalyardStore(options.ProviderName(), options);
}

Result<std::shared_ptr<InstrumentationStore>> CreateInstrumentationStore(std::string_view provider,
                                                                         const StoreOptions& options) {
  // Returns before anything is opened. The result is then a success holding a null pointer, so
  // callers must test the pointer as well as the status.
  if (!options.Metrics.Instrumentation) return std::shared_ptr<InstrumentationStore>();
  HY_TRY_ASSIGN(auto db, createDbConn(options, provider, InstrumentationDB));
  // The drop has to precede configureStore, which then builds the schema anew. It uses a temporary
  // executor on the same handle, and a failure closes the handle because no store will take it
  // over.
  if (options.Database.ResetInstrumentation) {
    auto exec = NewBaseConn(db);
    if (Status s = dropSchema(*exec, InstrumentationDB); !s) {
      (void)db->Close();
      return Unexpected(s.error());
    }
  }
  auto exec = configureStore(options, db, InstrumentationDB);
  if (!exec) {
    (void)db->Close();
    return Unexpected(exec.error());
  }
  return CreateInstrumentationDbConn(std::move(*exec), options);
}

bool dataDirAppearsEmpty(std::string_view dataDir) {
  std::string dir(dataDir);
  if (DirHasEntry(dir + "/apps")) return false;
  if (DirHasEntry(dir + "/bundles")) return false;
  return true;
}

std::string replaceArgs(std::string_view statement, const std::vector<SqlValue>& arguments) {
  std::string out;
  // Only a size hint, guessing 16 characters per argument; longer values make the string grow.
  out.reserve(statement.size() + 16 * arguments.size());
  size_t counter = 0;
  auto print = [&](size_t pos) {
    // Keeps a statement with too few arguments printable: "a = ? AND b = ?" with the single
    // argument 5 becomes "a = 5 AND b = [unknown]".
    if (pos >= arguments.size()) {
      out += "[unknown]";
      return;
    }
    const SqlValue& a = arguments[pos];
    if (a.kind() == SqlValue::Kind::Text) {
      out += "'" + a.AsText() + "'";
    } else {
      out += a.String();
    }
  };
  for (size_t i = 0; i < statement.size(); i++) {
    char c = statement[i];
    if (c == '?') {
      print(counter++);
      continue;
    }
    // A "$" without a digit after it is ordinary text and is copied.
    if (c == '$' && i + 1 < statement.size() && std::isdigit(static_cast<unsigned char>(statement[i + 1]))) {
      size_t j = i + 1;
      size_t n = 0;
      bool overflow = false;
      while (j < statement.size() && std::isdigit(static_cast<unsigned char>(statement[j]))) {
        // Tested before the multiplication and never cleared, so it does not matter what n becomes
        // once the number is too long.
        if (n > 1'000'000'000) overflow = true;
        n = n * 10 + static_cast<size_t>(statement[j] - '0');
        j++;
      }
      // Placeholders count from 1 and arguments from 0, so $2 prints arguments[1]. $0 and overlong
      // numbers are sent to the first position past the end and print [unknown].
      print(overflow || n == 0 ? arguments.size() : n - 1);
      // A numbered placeholder also moves the position for "?": in "$2 ?" the "?" prints
      // arguments[1].
      counter++;
      // Stops on the last digit because the loop's i++ steps past it; in "$12," the comma is read
      // next.
      i = j - 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace halyard::store
