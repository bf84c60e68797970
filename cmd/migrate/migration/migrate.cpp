/*
 * Moves the rows of one Halyard database into another, table by table, with SQL built here as
 * text. GetConnections or GetInstrumentationConnections opens both stores, DropAll can empty the
 * target, and InsertData fills it. Both of these build a map of waitTable entries, link them
 * through setDependencies and hand them to runTables; a worker waits for its dependencies, does
 * its work, records its status and then sets its promise. Foreign keys thus decide the order
 * toward PostgreSQL, while a SQLite target has them switched off. The first failure is returned
 * once the workers have ended.
 */
#include "cmd/migrate/migration/migrate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "cmd/halyard/database.h"
#include "cmd/accountctl/command.h"
#include "config/configuration.h"
#include "util/fd_closer.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::migration {
namespace {

store::StoreOptions optionsFromConfig() { return cmd::StoreOptionsFrom(*config::Config()); }

// One table of a copy or a drop; done is set when its work ends, whether it
// succeeded or not.
struct waitTable {
  std::string name;
  std::promise<void> finished;
  // Shared, since several tables may wait for this one. It is made from finished, so it must stay
  // declared after it: members are initialised in the order of their declaration.
  std::shared_future<void> done = finished.get_future().share();
  // Points at entries owned by the TableMap, which must outlive the workers; runTables joins its
  // threads before the map goes away.
  std::vector<waitTable*> deps;
  // Set by InsertData, as is rows; DropAll shows no progress and leaves it null.
  Progress::Bar* bar = nullptr;
  int64_t rows = 0;
};

using TableMap = std::map<std::string, std::unique_ptr<waitTable>>;

// Whole lines, one write each, from several tables at once.
class lineWriter {
 public:
  // The descriptor stays the caller's to close. With the default of -1 Line writes nothing, which
  // lets DropAll use waitForDependencies without a log.
  explicit lineWriter(int fd = -1) : fd_(fd) {}
  void Line(const std::string& text) const {
    if (fd_ < 0) return;
    (void)!::write(fd_, text.data(), text.size());
  }

 private:
  int fd_;
};

// Blocks until each dependency has set its promise. Tables that refer to each other in a circle
// would wait forever, so the lists must form no cycle.
void waitForDependencies(const waitTable& t, const lineWriter& w) {
  if (t.deps.empty()) {
    w.Line(Sprintf("Table %s has no dependencies\n", t.name));
    return;
  }
  w.Line(Sprintf("Table %s is waiting for %d dependencies\n", t.name, t.deps.size()));
  for (const waitTable* d : t.deps) w.Line(Sprintf("Table %s is waiting for %s to complete\n", t.name, d->name));
  for (const waitTable* d : t.deps) {
    d->done.wait();
    w.Line(Sprintf("Table %s dependency %s is complete\n", t.name, d->name));
  }
  w.Line(Sprintf("Table %s dependencies are complete\n", t.name));
}

// The first failure recorded wins; the others are dropped.
class results {
 public:
  // Workers call this before they set their promise, so a failure is recorded ahead of those it
  // causes in the tables waiting for it.
  void Record(Status s) {
    std::lock_guard lock(mu_);
    if (!s && !first_) first_ = s.error();
  }
  std::optional<Error> First() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> first_;
};

Status setDependencies(MigrationStore& source, MigrationStore& target, bool toSQLite, TableMap& tables,
                       bool reverse) {
  HY_TRY_ASSIGN(auto fkMap, ForeignKeyMap(source, target, toSQLite, reverse));
  // The lists stay empty for SQLite: its tables run in one thread in name order, where waiting for
  // a later table would never end. The keys have still been read, so a failure to list them stops
  // the caller here too.
  if (toSQLite) return Ok();
  for (auto& [name, deps] : fkMap) {
    auto t = tables.find(name);
    if (t == tables.end()) continue;
    for (const std::string& d : deps) {
      auto dep = tables.find(d);
      // A table not being copied or emptied is nothing to wait for.
      if (dep == tables.end()) continue;
      t->second->deps.push_back(dep->second.get());
    }
  }
  return Ok();
}

// Runs work for every table: on a SQLite target one after another, on
// PostgreSQL all at once, each waiting for its dependencies first.
template <class Work>
void runTables(TableMap& tables, bool toSQLite, Work work) {
  if (toSQLite) {
    for (auto& [name, t] : tables) work(*t);
    return;
  }
  std::vector<std::thread> threads;
  // The entry's pointer is captured by value because the loop variable changes; work can go by
  // reference because the joins come before this function returns.
  for (auto& [name, t] : tables) threads.emplace_back([&work, t = t.get()] { work(*t); });
  for (auto& th : threads) th.join();
}

// PostgreSQL folds unquoted names to lower case, and a column may be named like a reserved word,
// so the names go in quotes.
std::string quoted(const std::string& column) { return "\"" + column + "\""; }

// Writes one ? per value: table t with columns a and b and two rows gives INSERT INTO t ("a","b")
// VALUES (?, ?), (?, ?). The arguments must follow row by row, in the same column order.
std::string insertStatement(const std::string& table, const std::vector<std::string>& columns, size_t rows) {
  std::string cols;
  std::string one = "(";
  for (size_t i = 0; i < columns.size(); i++) {
    if (i > 0) {
      cols += ",";
      one += ", ";
    }
    cols += quoted(columns[i]);
    one += "?";
  }
  one += ")";
  std::string q = Sprintf("INSERT INTO %s (%s) VALUES ", table, cols);
  for (size_t r = 0; r < rows; r++) {
    if (r > 0) q += ", ";
    q += one;
  }
  return q;
}

// Copies one table inside a transaction of the target; the rows stream from
// the source's cursor, at most one statement's worth held at a time.
Status copyTable(MigrationStore& source, MigrationStore& target, waitTable& t) {
  HY_TRY_ASSIGN(auto rows, source.Runner().QueryArgs(Sprintf("SELECT * from %s", t.name), {}));
  const std::vector<std::string> columns = rows.Columns();
  std::vector<bool> guidColumn;
  for (const auto& c : columns) guidColumn.push_back(isGUIDColumn(c));
  const size_t per = rowsPerStatement(columns.size());
  // Built once and reused for full batches; a shorter last batch gets its own text in flush.
  const std::string full = target.Runner().Rebind(insertStatement(t.name, columns, per));
  HY_TRY_ASSIGN(auto tx, target.Begin());
  // A lambda, so that HY_TRY and the early returns leave just the copying: the cursor is still
  // closed and the transaction still completed below.
  Status err = [&]() -> Status {
    if (IsReferenceTable(t.name)) HY_TRY(tx->ExecArgs(Sprintf("DELETE FROM %s", t.name), {}));
    std::vector<store::SqlValue> args;
    args.reserve(per * columns.size());
    int64_t number = 0;
    // Records are counted from 1. With 500 rows per statement the second batch starts at 501, and
    // its error names that number, whichever of its rows was refused.
    int64_t batchFirst = 1;
    size_t inBatch = 0;
    auto flush = [&]() -> Status {
      // Nothing is pending when the table had no rows or their number is a multiple of per; an
      // INSERT without rows would be invalid SQL.
      if (inBatch == 0) return Ok();
      const std::string q =
          inBatch == per ? full : target.Runner().Rebind(insertStatement(t.name, columns, inBatch));
      auto r = tx->ExecArgs(q, std::move(args));
      // A moved-from vector may hold anything; clear makes it surely empty for the next batch.
      args.clear();
      if (!r) {
        return Unexpected(Errorf("while attempting to save record %d/%d in table %s: %s", batchFirst, t.rows, t.name,
                                 r.error()));
      }
      t.bar->Add(static_cast<int64_t>(inBatch));
      inBatch = 0;
      batchFirst = number + 1;
      return Ok();
    };
    while (true) {
      auto more = rows.Next();
      if (!more) {
        return Unexpected(Errorf("while attempting to scan record %d/%d in table %s: %s", number + 1, t.rows, t.name,
                                 more.error()));
      }
      if (!*more) break;
      number++;
      for (size_t i = 0; i < columns.size(); i++) {
        const store::SqlValue& v = rows.At(i);
        if (!guidColumn[i] || v.IsNull()) {
          args.push_back(v);
          continue;
        }
        bool convertFailed = false;
        // Gives the GUID in the form of the database opened last, here the target. convertFailed
        // just picks the wording of the error; the copy of this table ends either way.
        auto g = GUIDDatabaseValue(v, convertFailed);
        if (!g) {
          return Unexpected(Errorf(convertFailed ? "while attempting to convert GUID in record %d/%d in table %s: %s"
                                                 : "while attempting to obtain a GUID value in record %d/%d in table "
                                                   "%s: %s",
                                   number, t.rows, t.name, g.error()));
        }
        args.push_back(std::move(*g));
      }
      if (++inBatch == per) HY_TRY(flush());
    }
    // Writes what is left over: 1203 rows at 500 per statement go out as 500, 500 and 203.
    return flush();
  }();
  rows.Close();
  // The call gets the address of err, and err is returned afterwards, so what the call leaves
  // there is what the caller sees.
  tx->CompleteTransaction(&err);
  return err;
}

int createLogFile(std::string& path) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (int attempt = 0; attempt < 100; attempt++) {
    const std::string name = Sprintf("migration-%d.log", gen() % 1000000000);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A name already taken leads to another try with a new number. Any other error, such as a
    // directory without write permission, ends the search at once with -1.
    if (fd >= 0 || errno != EEXIST) {
      path = "./" + name;
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

size_t rowsPerStatement(size_t columns) {
  // PostgreSQL takes at most 65535 parameters, SQLite 32766.
  constexpr size_t kMaxParams = 32000;
  if (columns == 0) return 1;
  // Division rounds down, so the parameters stay within the limit: 10 columns would allow 3200
  // rows, cut to 500, while 100 columns give 320. The lower bound keeps a quotient of 0 from
  // asking for empty statements.
  return std::clamp<size_t>(kMaxParams / columns, 1, 500);
}

// Both databases must be configured whichever way the migration goes. If the target cannot be
// opened, the source is closed again before the error is returned.
Result<Connections> GetConnections(const std::string& from, const std::string& to) {
  store::StoreOptions options = optionsFromConfig();
  if (options.SQLite.Dir.empty()) return Unexpected(errors::New("SQLite.Dir must be defined in configuration file"));
  if (options.Postgres.URL.empty()) {
    return Unexpected(errors::New("Postgres.URL must be defined in configuration file"));
  }
  cmd::UseConfigurationForIdentity();
  HY_TRY_ASSIGN(auto source, store::HalyardStore(from, options));
  // Rows arrive in foreign-key order only toward PostgreSQL: a SQLite
  // target takes them with its constraints off on every connection.
  if (to == "sqlite3") options.SQLite.ForeignKeyConstraints = false;
  auto target = store::HalyardStore(to, options);
  if (!target) {
    (void)source->Close();
    return Unexpected(target.error());
  }
  return Connections{Adapt(source), Adapt(*target)};
}

Result<Connections> GetInstrumentationConnections(const std::string& from, const std::string& to,
                                                  zqlog::Logger& logger) {
  store::StoreOptions options = optionsFromConfig();
  if (!options.Metrics.Instrumentation) {
    return Unexpected(
        errors::New("Metrics.Instrumentation must be enabled in order for instrumentation data to be migrated"));
  }
  if (options.SQLite.Dir.empty()) return Unexpected(errors::New("SQLite.Dir must be defined in configuration file"));
  if (options.Postgres.InstrumentationURL.empty()) {
    if (options.Postgres.URL.empty()) {
      return Unexpected(
          errors::New("Postgres.URL or Postgres.InstrumentationURL must be defined in configuration file"));
    }
    // URL and password are taken over together, since the password belongs to the server that the
    // URL names.
    options.Postgres.InstrumentationURL = options.Postgres.URL;
    options.Postgres.InstrumentationPassword = options.Postgres.Password;
    logger.Infof(
        "Postgres.InstrumentationURL not defined in configuration file, using Postgres.URL value for instrumentation "
        "database");
  }
  const auto none = [] {
    return Unexpected(
        errors::New("Metrics.Instrumentation must be enabled in order to connect to the instrumentation database"));
  };
  HY_TRY_ASSIGN(auto source, store::CreateInstrumentationStore(from, options));
  if (!source) return none();
  if (to == "sqlite3") options.SQLite.ForeignKeyConstraints = false;
  auto target = store::CreateInstrumentationStore(to, options);
  // There are two ways to get no store: an error, or success with a null pointer. The error is
  // tested first because *target may be read only on success.
  if (!target || !*target) {
    (void)source->Close();
    if (!target) return Unexpected(target.error());
    return none();
  }
  return Connections{Adapt(source), Adapt(*target)};
}

Result<std::vector<std::pair<std::string, std::vector<std::string>>>> ForeignKeyMap(MigrationStore& source,
                                                                                     MigrationStore& target,
                                                                                     bool toSQLite, bool reverse) {
  HY_TRY_ASSIGN(auto keys, toSQLite ? source.ListForeignKeys() : target.ListForeignKeys());
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // Finds or adds a table's list, keeping the order of first appearance. The reference points into
  // out and may dangle once another entry is added, so it is used within one step of the loop.
  auto entry = [&](const std::string& name) -> std::vector<std::string>& {
    for (auto& [n, list] : out) {
      if (n == name) return list;
    }
    out.emplace_back(name, std::vector<std::string>{});
    return out.back().second;
  };
  for (const auto& k : keys) {
    // A table listed as its own dependency would wait for itself and never start.
    if (k.Table == k.Foreign) continue;
    // For a key from table b to table a, the plain map says b: [a], so a is filled before b; the
    // reverse map says a: [b], so b is emptied before a.
    auto& list = reverse ? entry(k.Foreign) : entry(k.Table);
    const std::string& other = reverse ? k.Table : k.Foreign;
    if (std::find(list.begin(), list.end(), other) == list.end()) list.push_back(other);
  }
  return out;
}

// Each DELETE stands alone, with no transaction around the set, so after an error some tables may
// be empty and others not.
Status DropAll(MigrationStore& source, MigrationStore& target, bool toSQLite, const std::vector<std::string>& tables) {
  if (toSQLite) HY_TRY(target.Runner().ExecArgs("PRAGMA foreign_keys = OFF", {}));
  TableMap set;
  for (const auto& name : tables) {
    // Replaced by the copy itself, in one transaction with their new rows.
    if (IsReferenceTable(name)) continue;
    auto t = std::make_unique<waitTable>();
    t->name = name;
    set.emplace(name, std::move(t));
  }
  // Each table waits for the tables that reference it.
  HY_TRY(setDependencies(source, target, toSQLite, set, true));
  util::stdlog::Println("Dropping all data...");
  results res;
  runTables(set, toSQLite, [&](waitTable& t) {
    waitForDependencies(t, lineWriter());
    auto r = target.Runner().ExecArgs(Sprintf("DELETE FROM %s", t.name), {});
    res.Record(r ? Ok() : Status(Unexpected(r.error())));
    // Set after a failed DELETE too, or the tables waiting for this one would block and the join
    // in runTables with them.
    t.finished.set_value();
  });
  if (auto first = res.First()) return Unexpected(*first);
  return Ok();
}

Status InsertData(MigrationStore& source, MigrationStore& target, const std::vector<std::string>& tables,
                  bool toSQLite) {
  util::stdlog::Printf("Migrating %s data to %s. This may take a few minutes...", source.DriverName(),
                       target.DriverName());
  std::string logPath;
  util::FdCloser logFd(createLogFile(logPath));
  if (logFd.get() < 0) return Unexpected(Errorf("create migration log: %s", std::strerror(errno)));
  util::stdlog::Printf("Some migration logs will be written to %s. See this file for more details.", logPath);
  if (toSQLite) HY_TRY(target.Runner().ExecArgs("PRAGMA foreign_keys = OFF", {}));

  TableMap set;
  int64_t widest = 0;
  // Counting comes first because widest must be known before the first bar is added.
  std::vector<std::pair<std::string, int64_t>> counted;
  for (const auto& name : tables) {
    HY_TRY_ASSIGN(int64_t n, CountRows(source.Runner(), name));
    // A reference table is replaced even by no rows.
    if (n == 0 && !IsReferenceTable(name)) continue;
    counted.emplace_back(name, n);
    widest = std::max(widest, n);
  }
  Progress progress(accountctl::NewFdWriter(STDOUT_FILENO), ::isatty(STDOUT_FILENO) == 1);
  for (const auto& [name, n] : counted) {
    auto t = std::make_unique<waitTable>();
    t->name = name;
    t->rows = n;
    t->bar = progress.AddBar(name, n, widest);
    set.emplace(name, std::move(t));
  }
  if (Status s = setDependencies(source, target, toSQLite, set, false); !s) {
    // The bars are filled although nothing was copied, so that the display can end before the
    // error is returned.
    for (auto& [name, t] : set) t->bar->Set(t->rows);
    return s;
  }
  const lineWriter log(logFd.get());
  results res;
  runTables(set, toSQLite, [&](waitTable& t) {
    waitForDependencies(t, log);
    log.Line(Sprintf("Starting migration for table %s\n", t.name));
    Status s = copyTable(source, target, t);
    // Written on success alone, so a table with a starting line and no finishing line in the log
    // did not complete.
    if (s) log.Line(Sprintf("Finished migration for table %s\n", t.name));
    res.Record(s);
    // Brings the bar to its end after a failure as well, since progress.Wait below waits for the
    // display.
    t.bar->Set(t.rows);
    t.finished.set_value();
  });
  progress.Wait();
  if (auto first = res.First()) return Unexpected(Errorf("data copy failed: %w", *first));
  if (!toSQLite) {
    util::stdlog::Println("Resetting primary key sequences...");
    // PostgreSQL does not advance a sequence when a row arrives with its id already set, so
    // without this step new rows could be given ids that copied rows hold.
    HY_TRY(target.UpdateSequences());
    util::stdlog::Println("Done resetting sequences.");
  }
  return Ok();
}

}  // namespace halyard::migration
