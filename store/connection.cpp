/*
 * Opens the database of a table set on SQLite or PostgreSQL and returns it ready for use.
 * createDbConn asks the table set for its connection string and hands it to the opener for the
 * provider. Each opener chooses the GUID form, builds a connection factory for the pool, attaches
 * tracing if it is on, pings, and applies the pool limits last. The PostgreSQL path also checks
 * the schemas and the server version before that. A failed check closes the database again. The
 * remaining functions build or adjust connection strings.
 */
#include "store/connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "project/project.h"
#include "store/bind.h"
#include "store/errors.h"
#include "store/guid.h"
#include "store/internal/pg_driver.h"
#include "store/internal/sqlite_driver.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/text_helpers.h"
#include "util/url.h"

namespace halyard::store {

namespace {

// Shared by the whole process and set by the first registration; it is not cleared here.
std::atomic<bool> sqliteCustomRegistered{false};

// Sets the process's file mode mask and puts the old one back on destruction, so early returns
// restore it too. The mask is process-wide: files that other threads create meanwhile get it as
// well. Copying is off because a copy would restore the mask a second time.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

void ApplyPoolLimits(DB& db, const DatabaseSettings& s) {
  db.SetMaxOpenConns(s.MaxOpenConnections);
  db.SetMaxIdleConns(s.MaxIdleConnections);
  db.SetConnMaxLifetime(s.ConnectionMaxLifetime);
}

// Needs both switches and a tracer, so the openers can use the tracer without a further check.
bool TracingOn(const StoreOptions& o) { return o.OpenTelemetryEnabled && o.OpenTelemetryDatabaseInstrumentation && o.Tracer; }

// Returns a hook that runs before each PostgreSQL connection. Without a token source it does
// nothing, so the opener can call it unconditionally. With one, it asks the source for a token at
// each connect and uses it as the password, since such tokens expire while the pool lives on.
Result<internal::BeforeConnect> maybeUpdateBeforeConnect(const StoreOptions& options) {
  auto source = options.Postgres.AzureTokenSource;
  if (!source) return internal::BeforeConnect([](internal::PgConfig&) { return Ok(); });
  return internal::BeforeConnect([source](internal::PgConfig& cfg) -> Status {
    auto token = source->Token();
    if (!token) return Unexpected(Errorf("Unable to acquire Azure credentials: %w", token.error()));
    cfg.SetPassword(token->token);
    return Ok();
  });
}

Result<std::shared_ptr<DB>> openSqlite(const StoreOptions& options, const std::string& path, const TableSet& set) {
  // Must come before GUIDs are written to this database, which keeps them as 16 bytes;
  // openPostgres makes the opposite choice.
  ForceBinaryGUID();
  // Files the open creates are readable by the owner only; the mask is the
  // process's again when this returns, whatever the outcome.
  UmaskScope mask(077);
  RegisterSqliteCustom();
  HY_TRY_ASSIGN(auto params, internal::ParseSqliteURI(sqliteDBURI(options.SQLite, path)));
  // Usage records: with the write-ahead log a commit is then written but
  // not synced, so a batch of hits costs no fdatasync. A crash of the
  // server loses nothing committed; a crash of the machine may lose the
  // batches since the last checkpoint, and the database stays sound.
  // Its checkpoints are not the writers' either: a writer that stalls for
  // one lets its queue fill, and requests that record hits wait.
  if (&set == &InstrumentationDB && params.journal == "WAL") {
    params.synchronous = "NORMAL";
    params.checkpointAside = internal::NewAsideCheckpointer(params.path);
    params.batchedLog = true;
  }
  // The factory holds its own copy of the parameters because the pool also calls it after this
  // function has returned.
  auto db = DB::Open(std::string(kSqliteDriverName),
                     [params]() { return internal::OpenSqliteConn(params); });
  if (TracingOn(options)) db->SetTracer(options.Tracer, SpanAttributes{"sqlite", set.Name()});
  // The ping needs a working connection, so a bad path or file is reported now and not at the
  // first query. It also runs while the mask above is in force, which covers the files it creates.
  if (Status ping = db->Ping(); !ping) {
    (void)db->Close();
    return Unexpected(ping.error());
  }
  ApplyPoolLimits(*db, options.Database);
  return db;
}

Result<std::shared_ptr<DB>> openPostgres(const StoreOptions& options, const std::string& url, const TableSet& set) {
  ForceTextGUID();
  HY_TRY_ASSIGN(auto config, internal::ParsePgConfig(url));
  HY_TRY_ASSIGN(auto hook, maybeUpdateBeforeConnect(options));
  auto db = DB::Open(std::string(kPostgresDriverName), [config, hook]() -> Result<std::unique_ptr<internal::DriverConn>> {
    // Each connection works on a fresh copy, as the hook writes a password into it and the
    // captured configuration must stay as parsed.
    internal::PgConfig c = config;
    HY_TRY(hook(c));
    return internal::OpenPgConn(std::move(c));
  });
  if (TracingOn(options)) db->SetTracer(options.Tracer, SpanAttributes{"postgresql", set.Name()});
  if (Status ping = db->Ping(); !ping) {
    (void)db->Close();
    return Unexpected(ping.error());
  }
  // Every schema named in a "-csearch_path=" option must exist.
  auto parsed = util::ParseURL(url);
  // A connection string that is not a URL gives an empty set of options, so there are no schemas
  // to check and opening goes on.
  auto query = parsed ? util::ParseQuery(parsed->RawQuery) : Result<util::QueryArgs>(util::QueryArgs{});
  if (query) {
    for (const auto& value : (*query)["options"]) {
      constexpr std::string_view kPrefix = "-csearch_path=";
      if (!std::string_view(value).starts_with(kPrefix)) continue;
      // The server reads option values with backslash escapes ("app,\ public").
      std::string unescaped;
      for (size_t i = kPrefix.size(); i < value.size(); i++) {
        if (value[i] == '\\' && i + 1 < value.size()) i++;
        unescaped.push_back(value[i]);
      }
      std::string_view rest = unescaped;
      while (true) {
        // Without a further comma, find returns npos and substr takes the whole rest; that last
        // item is checked before the loop ends.
        size_t comma = rest.find(',');
        std::string_view item = util::TrimSpace(rest.substr(0, comma));
        if (Status s = verifyDbSchema(*db, item); !s) {
          (void)db->Close();
          return Unexpected(s.error());
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
  }
  // The version is checked on the open connection, so an unsupported server fails here, before any
  // caller gets the database.
  if (Status s = verifyPgDbVersion(*db, getPgDbVersion); !s) {
    (void)db->Close();
    return Unexpected(s.error());
  }
  ApplyPoolLimits(*db, options.Database);
  return db;
}

}  // namespace

// For path "/d/a#b.db" with write-ahead logging and a timeout of 5000 the result is
// "file:/d/a%23b.db?_txlock=immediate&_journal=WAL&_busy_timeout=5000". A negative timeout leaves
// the option out, while 0 is passed on.
std::string sqliteDBURI(const SQLiteSettings& s, std::string_view path) {
  std::vector<std::string> params{"_txlock=immediate"};
  if (!s.Cache.empty()) params.push_back("cache=" + s.Cache);
  if (s.WriteAheadLogging) params.push_back("_journal=WAL");
  if (s.BusyTimeout >= 0) params.push_back(Sprintf("_busy_timeout=%d", s.BusyTimeout));
  if (s.ForeignKeyConstraints) params.push_back("_foreign_keys=on");
  std::string joined;
  for (const auto& p : params) {
    if (!joined.empty()) joined.push_back('&');
    joined += p;
  }
  // SQLite's URI rules: "?" starts the options, "#" a fragment and "%" an
  // escape, so a directory holding them would name another file.
  std::string escaped;
  for (char c : path) {
    if (c == '%') {
      escaped += "%25";
    } else if (c == '?') {
      escaped += "%3F";
    } else if (c == '#') {
      escaped += "%23";
    } else {
      escaped.push_back(c);
    }
  }
  return Sprintf("file:%s?%s", escaped, joined);
}

// True for the first caller only. The exchange reads and sets the flag in one step, so two threads
// cannot both be first.
bool RegisterSqliteCustom() { return !sqliteCustomRegistered.exchange(true); }

// Sets the time zone to UTC, replacing one given in the URL, and puts in the separate password if
// there is one, which then wins over the URL's. The warning appears only when the URL has a
// password and no separate one is set.
Result<std::string> ModifyConnectionURL(zqlog::Logger& logger, std::string_view urlSettingName,
                                        std::string_view passwordSettingName, std::string_view connectionURL,
                                        std::string_view password) {
  auto parsed = util::ParseURL(connectionURL);
  auto query = parsed ? util::ParseQuery(parsed->RawQuery) : Result<util::QueryArgs>(util::QueryArgs{});
  // Both failures give the same plain text, without the URL, which may contain a password.
  if (!parsed || !query) return Unexpected(errors::New("The URL cannot be parsed"));
  util::URL u = std::move(*parsed);
  (*query)["timezone"] = {"UTC"};
  u.RawQuery = util::EncodeQuery(*query);
  if (!password.empty()) {
    if (!u.User) u.User = util::Userinfo{};
    u.User->Password = std::string(password);
    u.User->PasswordSet = true;
  } else if (u.User && u.User->PasswordSet) {
    logger.Warnf(
        "A plain text password is potentially being used within the setting '%s'. We recommend providing the "
        "password as an encrypted value to the setting '%s'. The Configuration Appendix of the Orvane Halyard Admin "
        "Guide explains encrypted strings and how to use them to protect this value.",
        std::string(urlSettingName), std::string(passwordSettingName));
  }
  // In the case below the text has only a colon after the scheme. For "postgres" the slashes go in
  // at 8 + 1 = 9, right behind it.
  std::string text = u.String();
  // libpq needs the "//" even with neither host nor path ("postgres://?host=/run/pg").
  if (u.Host.empty() && !u.User && u.Path.empty() && u.Opaque.empty()) text.insert(u.Scheme.size() + 1, "//");
  return text;
}

Result<int64_t> getPgDbVersion(DB& db) {
  HY_TRY_ASSIGN(Rows rows, db.Query("SHOW server_version_num", {}));
  HY_TRY_ASSIGN(bool any, rows.Next());
  if (!any) return Unexpected(ErrNoRows);
  int64_t n = 0;
  HY_TRY(rows.Scan(n));
  return n;
}

// The version comes from a function argument, so the check can run with a chosen number and no
// server. The error wraps ErrUnsupportedPostgresVersion, which lets callers recognise it by cause.
Status verifyPgDbVersion(DB& db, const std::function<Result<int64_t>(DB&)>& getVersion) {
  HY_TRY_ASSIGN(int64_t version, getVersion(db));
  // The schema calls gen_random_uuid(), built in from version 13: an older
  // server would fail later with an unclear error.
  constexpr int64_t kMinimum = 130000;
  if (version < kMinimum) {
    return Unexpected(Errorf("%w %s: Orvane Halyard requires at least %s", ErrUnsupportedPostgresVersion,
                             formatPgDbVersion(version), formatPgDbVersion(kMinimum)));
  }
  return Ok();
}

// From version 10 on the number is major * 10000 + minor: 130004 gives "13.4". Older ones have two
// digits per part, and the third part is dropped: 90603 gives "9.6".
std::string formatPgDbVersion(int64_t n) {
  int64_t major = n / 10000;
  int64_t minor = n > 99999 ? n % 10000 : (n % 10000) / 100;
  return Sprintf("%d.%d", major, minor);
}

Status verifyDbSchema(DB& db, std::string_view schema) {
  // Accepted without asking the server. Other names are compared exactly as given, including case.
  if (schema == "public") return Ok();
  std::string query =
      Rebind(db.DriverName(), "SELECT EXISTS(SELECT 1 FROM information_schema.schemata WHERE schema_name = ?)");
  SqlValue arg = SqlValue::Text(std::string(schema));
  HY_TRY_ASSIGN(Rows rows, db.Query(query, std::span<const SqlValue>(&arg, 1)));
  bool exists = false;
  HY_TRY_ASSIGN(bool any, rows.Next());
  if (any) HY_TRY(rows.Scan(exists));
  if (!exists) return Unexpected(Errorf("schema '%s' does not exist", std::string(schema)));
  return Ok();
}

// The connection string is a file path for SQLite and a URL for PostgreSQL, so provider must be
// the same for building it and for choosing the opener.
Result<std::shared_ptr<DB>> createDbConn(const StoreOptions& options, std::string_view provider,
                                         const TableSet& tableSet) {
  HY_TRY_ASSIGN(std::string conn, tableSet.ConnectionString(options, provider));
  if (provider == "sqlite3") return openSqlite(options, conn, tableSet);
  if (provider == "postgres") return openPostgres(options, conn, tableSet);
  return Unexpected(Errorf("Unsupported database provider: '%s'", options.Database.Provider));
}

}  // namespace halyard::store
