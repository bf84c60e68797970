/*
 * Turns a resolved configuration into store options and opens the core and instrumentation
 * databases with them. StoreOptionsFrom gathers the settings into one StoreOptions, which the
 * opening and watching functions then take in place of the configuration. Opening the core
 * database first installs process-wide settings sources; these ask config::Config() for the
 * published configuration each time the store calls them, so they don't depend on the options. A
 * step that fails ends its function at once with an error that names the step and wraps the cause
 * through %w.
 */
#include "cmd/halyard/database.h"

#include "config/accessors.h"
#include "config/configuration.h"
#include "store/content_config.h"
#include "store/identity_config.h"
#include "store/nameservice.h"
#include "store/statement_log.h"
#include "store/table_set.h"
#include "store/watch.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::cmd {

store::StoreOptions StoreOptionsFrom(const config::Configuration& cfg) {
  auto log = cfg.Logger();
  // Borrowed from the configuration for the two TryDecrypt calls below. It can be null, since the
  // crypter is optional, and is passed on even then.
  const keysmith::crypt::Decrypter* decrypter = cfg.Crypter().get();
  store::StoreOptions o;
  o.Database.Provider = cfg.Database.Provider.String();
  o.Database.MaxIdleConnections = static_cast<int>(cfg.Database.MaxIdleConnections);
  o.Database.MaxOpenConnections = static_cast<int>(cfg.Database.MaxOpenConnections);
  o.Database.ConnectionMaxLifetime = cfg.Database.ConnectionMaxLifetime.Get();
  o.Database.IgnoreSchemaDowngrade = cfg.Database.IgnoreSchemaDowngrade;
  o.Database.ResetInstrumentation = cfg.Database.ResetInstrumentation;
  // The SQLite section's own directory wins and the Database section's is the fallback: an empty
  // SQLite.Dir with Database.Dir set to "/srv/db" gives "/srv/db".
  o.SQLite.Dir = cfg.SQLite.Dir.empty() ? cfg.Database.Dir : cfg.SQLite.Dir;
  o.SQLite.Name = cfg.SQLite.Name;
  o.SQLite.Cache = cfg.SQLite.Cache.String();
  o.SQLite.BusyTimeout = static_cast<int>(cfg.SQLite.BusyTimeout);
  o.SQLite.WriteAheadLogging = cfg.SQLite.WriteAheadLogging;
  o.SQLite.ForeignKeyConstraints = cfg.SQLite.ForeignKeyConstraints;
  o.Postgres.URL = cfg.Postgres.URL;
  o.Postgres.InstrumentationURL = cfg.Postgres.InstrumentationURL;
  // This function has no error result, so TryDecrypt gets the log and whatever it returns becomes
  // the password.
  o.Postgres.Password = cfg.Postgres.Password.TryDecrypt(*log, decrypter);
  o.Postgres.InstrumentationPassword = cfg.Postgres.InstrumentationPassword.TryDecrypt(*log, decrypter);
  o.Postgres.AdvisoryLockId = cfg.Postgres.AdvisoryLockId;
  o.Postgres.UpgradeLockTimeout = cfg.Postgres.UpgradeLockTimeout.Get();
  o.Postgres.MigrationSlowDown = cfg.Postgres.MigrationSlowDown.Get();
  o.Metrics.Instrumentation = cfg.Metrics.Instrumentation;
  o.Metrics.InstrumentationDataRetention = cfg.Metrics.InstrumentationDataRetention.Get();
  o.Metrics.InstrumentationDataRetentionBatchSize = static_cast<int>(cfg.Metrics.InstrumentationDataRetentionBatchSize);
  o.Metrics.InstrumentationDataRetentionVacuumInterval =
      static_cast<int>(cfg.Metrics.InstrumentationDataRetentionVacuumInterval);
  o.OpenTelemetryEnabled = cfg.OpenTelemetry.Enabled;
  o.OpenTelemetryDatabaseInstrumentation = cfg.OpenTelemetry.DatabaseInstrumentation;
  o.DataDir = cfg.Server.DataDir;
  if (!cfg.Database.QueryLogFile.empty()) o.WrapExecutor = store::StatementLogWrapper(cfg.Database.QueryLogFile);
  if (auto crypter = cfg.Crypter()) {
    // The lambda holds its own shared_ptr, so the crypter lives as long as any copy of these
    // options, and the key id is asked for at each call. Without a crypter both KeyId and Crypter
    // keep their defaults.
    o.KeyId = [crypter] { return crypter->KeyId(); };
    o.Crypter = crypter;
  }
  return o;
}

void UseConfigurationForIdentity() {
  // Read on every call so that a reload's values apply to the next record.
  store::SetIdentitySettingsSource([] {
    store::IdentitySettings s;
    // With no configuration published the caller gets a default-constructed IdentitySettings, not
    // an error.
    if (auto cfg = config::Config()) {
      s.APIKeyBcryptCost = static_cast<int>(cfg->Authentication.APIKeyBcryptCost);
      s.InsecureDefaultUserAPIKey = cfg->Authentication.InsecureDefaultUserAPIKey;
    }
    return s;
  });
  store::SetContentSettingsSource([] {
    store::ContentSettings s;
    if (auto cfg = config::Config()) {
      s.NodeName = cfg->Server.NodeName;
      // An unset option counts as true; only an explicit false turns the check off.
      s.PreventDuplicateTasks = cfg->Server.PreventDuplicateTasks.value_or(true);
      s.DataDir = cfg->Server.DataDir;
      s.ExecutionEnvironmentsVolumeMounts = cfg->EarlyAccess.ExecutionEnvironmentsVolumeMounts;
      s.DashboardPath = cfg->Server.DashboardPath;
    }
    return s;
  });
  // The POSIX account lookups answer with the shared run-as group that
  // resolution found.
  store::SetSharedRunAsGroupIdSource([] {
    auto cfg = config::Config();
    // Answers group 0 while no configuration is published.
    return cfg ? static_cast<uint32_t>(config::GetSharedRunAsUnixGroupId(cfg->Applications)) : 0u;
  });
}

Result<std::shared_ptr<store::Store>> OpenCoreDatabase(const store::StoreOptions& options) {
  // Comes before the store is opened, so that the sources are in place for any record that the
  // opening or the key check touches.
  UseConfigurationForIdentity();
  auto core = store::HalyardStore(options.ProviderName(), options);
  if (!core) return Unexpected(Errorf("Error: Unable to initialize a connection to the core database: %w", core.error()));
  // If the check fails, the reference held in core is dropped on return and the caller gets the
  // error without a store.
  if (Status s = (*core)->VerifyKeySourceSignature(false); !s) {
    return Unexpected(Errorf("Error: Unable to initialize the database: %w", s.error()));
  }
  return *core;
}

// Kept apart from OpenCoreDatabase, so the caller picks when the watch starts and which context
// ends it. The instrumentation watch, by contrast, starts inside OpenInstrumentation.
Status WatchCoreSchema(const Context& ctx, const store::StoreOptions& options) {
  if (Status s = store::WatchSchema(ctx, options, options.ProviderName(), store::CoreDB,
                                    options.Database.IgnoreSchemaDowngrade);
      !s) {
    return Unexpected(Errorf("Error: Unable to start schema watcher for core db: %w", s.error()));
  }
  return Ok();
}

Result<std::shared_ptr<store::InstrumentationStore>> OpenInstrumentation(const Context& ctx,
                                                                        const store::StoreOptions& options) {
  const std::string provider = options.ProviderName();
  auto instrumentation = store::CreateInstrumentationStore(provider, options);
  if (!instrumentation) {
    return Unexpected(Errorf("Error: Unable to initialize a connection to the instrumentation database: %w",
                             instrumentation.error()));
  }
  // Success with a null pointer means that instrumentation is off: there is no schema to watch and
  // the null is returned as it is. Callers must test the Result first and then the pointer.
  if (*instrumentation) {
    if (Status s = store::WatchSchema(ctx, options, provider, store::InstrumentationDB,
                                      options.Database.IgnoreSchemaDowngrade);
        !s) {
      return Unexpected(Errorf("Error: Unable to start schema watcher for instrumentation db: %w", s.error()));
    }
  }
  return *instrumentation;
}

}  // namespace halyard::cmd
