// The settings the store reads, as one plain struct that the server's entry
// point and the tools fill from their configuration. Defaults are those of
// the configuration catalogue. Secrets arrive decrypted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "keysmith/crypt/crypter.h"
#include "store/tracing.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::store {

class QueryExecutor;

// An access token for a database password (a cloud identity provider's
// client-credentials grant) and when it stops being valid.
struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expiry;
};

// Hands out access tokens; must be safe for concurrent use.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  [[nodiscard]] virtual Result<AccessToken> Token() = 0;
};

// A source that asks source only when the last token has expired.
std::shared_ptr<TokenSource> NewReuseTokenSource(std::shared_ptr<TokenSource> source);

struct DatabaseSettings {
  std::string Provider = "SQLite";  // "SQLite" or "Postgres"
  int MaxIdleConnections = 5;
  int MaxOpenConnections = 10;
  Duration ConnectionMaxLifetime = std::chrono::seconds(60);
  bool IgnoreSchemaDowngrade = false;
  bool ResetInstrumentation = false;
};

struct SQLiteSettings {
  std::string Dir;
  std::string Name = "halyard";
  std::string Cache;      // "", "shared" or "private"
  int BusyTimeout = 5000;  // milliseconds; below 0 leaves SQLite's default
  bool WriteAheadLogging = false;
  bool ForeignKeyConstraints = true;

  // <Dir>/<Name>.db and <Dir>/<Name>-instrumentation.db.
  std::string DbPath() const;
  std::string InstrumentationDbPath() const;
};

struct PostgresSettings {
  std::string URL;
  std::string InstrumentationURL;
  // Postgres.Password and Postgres.InstrumentationPassword, decrypted.
  std::string Password;
  std::string InstrumentationPassword;
  int64_t AdvisoryLockId = 18374646469317;
  Duration UpgradeLockTimeout = std::chrono::minutes(5);
  Duration MigrationSlowDown;
  // Set when Postgres.AzureClientId is: each new connection's password is
  // a token from it (wrap it with NewReuseTokenSource).
  std::shared_ptr<TokenSource> AzureTokenSource;
};

struct MetricsSettings {
  bool Instrumentation = true;
  Duration InstrumentationDataRetention;  // 0 keeps everything
  int InstrumentationDataRetentionBatchSize = 50000;
  int InstrumentationDataRetentionVacuumInterval = 10;
};

struct StoreOptions {
  DatabaseSettings Database;
  SQLiteSettings SQLite;
  PostgresSettings Postgres;
  MetricsSettings Metrics;
  // OpenTelemetry.Enabled and OpenTelemetry.DatabaseInstrumentation: spans
  // are recorded through Tracer only when both are on.
  bool OpenTelemetryEnabled = false;
  bool OpenTelemetryDatabaseInstrumentation = true;
  std::shared_ptr<SqlTracer> Tracer;
  // Server.DataDir.
  std::string DataDir;
  // The installation root holding db/; empty means project::Path.
  std::string InstallRoot;
  // The server key's identifier (KeyId of the configuration's crypter).
  std::function<keysmith::crypt::KeyIdentifier()> KeyId;
  // The configuration's crypter: secrets kept in content tables (the
  // environment values) are sealed with it before they reach SQL.
  std::shared_ptr<keysmith::crypt::Crypter> Crypter;
  // Wraps the executor each store is built on (the statement log hooks in
  // here); its failure fails the store's construction.
  std::function<Result<std::shared_ptr<QueryExecutor>>(std::shared_ptr<QueryExecutor>)> WrapExecutor;

  // "sqlite3" when Database.Provider is SQLite, "postgres" otherwise.
  std::string ProviderName() const;
  // A path under the installation root (absolute paths unchanged).
  std::string InstallPath(std::string_view relative) const;
};

}  // namespace halyard::store
