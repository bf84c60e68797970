// migrate: copies the server's data between SQLite and PostgreSQL and
// checks the copy, or repairs the owners and modes of the content
// directories. Runs as root beside a stopped server.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/runas/owners.h"
#include "bundles/permission_fixer.h"
#include "cmd/accountctl/command.h"
#include "cmd/halyard/database.h"
#include "cmd/migrate/migration/migrate.h"
#include "cmd/migrate/migration/verify.h"
#include "cmd/migrate/tool.h"
#include "config/configuration.h"
#include "flag/cmdset.h"
#include "flag/flag.h"
#include "logger/debug/regions.h"
#include "logger/legacy_logger.h"
#include "store/table_set.h"
#include "util/fd_reader.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"

namespace halyard::migrate {
namespace {

const std::string kTopUsage =
    "Usage: %s [<options>] <command> [<command-options>]\n"
    "\n"
    "This utility performs tasks related to changes in infrastructure.\n"
    "\n"
    "Options:\n"
    "%s"
    "\n"
    "Commands:\n"
    "  db\n"
    "        Migrates from one database type to another.\n"
    "  repair\n"
    "        Iterate over each content directory and ensure file permissions are\n"
    "        correct. (alias: repair-content-permissions)\n"
    "\n"
    "See 'migrate <command> -h' for details about a specific subcommand.\n";

const std::string kDbUsage =
    "Usage: %s [<options>]\n"
    "\n"
    "This command migrates Halyard data from a source to target database. It is\n"
    "commonly used when transitioning from a single-host installation using the\n"
    "SQLite database to a configuration using multiple Halyard hosts together with\n"
    "a PostgreSQL database.\n"
    "\n"
    "A consistency check is automatically performed after the migration is\n"
    "complete. Use the '-verify' option to run only the consistency check.\n"
    "\n"
    "The Halyard service must be stopped while running this tool.\n"
    "\n"
    "Options:\n"
    "%s";

const std::string kRepairUsage =
    "Usage: %s\n"
    "\n"
    "Iterates over the data directory containing the active bundle for each content\n"
    "item and ensures that file permissions and ownership are correct. The\n"
    "Applications.RunAs and Applications.SharedRunAsUnixGroup configurations are\n"
    "taken into account, as is any content-specific RunAs override.\n"
    "\n"
    "When Halyard uses SQLite as its database provider, the Halyard service must be\n"
    "stopped while running this tool.\n";

struct dbOptions {
  bool verifyOnly = false;
  bool dropAll = false;
  std::string data;
  std::string from;
  std::string to;
  bool yes = false;
};

Error dataError(const Error& cause) {
  return Errorf("The database migration failed; do not use the target database: %w", cause);
}
Error verificationError(const Error& cause) {
  return Errorf("The source and target databases are inconsistent; do not use the target database: %w", cause);
}

Result<dbOptions> parseDbOptions(const std::string& program, const std::string& command,
                                 const std::vector<std::string>& args) {
  dbOptions o;
  flag::CmdSet set(program + " " + command, flag::ErrorHandling::kContinueOnError, {"from", "to"});
  set.StringVar(&o.data, "data", "all", "Data to migrate; 'all', 'core', or 'instrumentation'.");
  set.StringVar(&o.from, "from", "sqlite", "Source database provider; either 'sqlite' or 'postgres'.");
  set.StringVar(&o.to, "to", "postgres", "Target database provider; either 'postgres' or 'sqlite'.");
  set.BoolVar(&o.verifyOnly, "verify", false,
              "Verify the consistency of a previously performed migration without making changes.");
  set.BoolVar(&o.dropAll, "drop-all", false, "Drop all existing data in target database before migrating.");
  set.BoolVar(&o.yes, "yes", false, "Alter without asking for confirmation. Use with caution!");
  set.Flags().SetUsage([&set, program](const flag::FlagSet&) {
    return Sprintf(kDbUsage, program, set.DefaultsIgnoringHidden());
  });
  if (Status s = set.Flags().Parse(args); !s) {
    if (errors::Is(s.error(), flag::ErrHelp)) return Unexpected(ErrHelpShown);
    return Unexpected(ErrSilent);
  }
  const auto usage = [&] { return set.Flags().UsageText(); };
  if (!set.Flags().Args().empty()) {
    PrintUsageError(Sprintf("unexpected arguments: %v\n", set.Flags().Args()) + usage());
    return Unexpected(ErrSilent);
  }
  if (Status s = migration::ValidateDataType(o.data); !s) {
    PrintUsageError(Sprintf("unexpected data argument: %s\n", s.error()));
    return Unexpected(ErrSilent);
  }
  auto targets = migration::ValidateDatabaseTargets(o.from, o.to);
  if (!targets) {
    PrintUsageError(Sprintf("unexpected database targets: %s\n", targets.error()));
    return Unexpected(ErrSilent);
  }
  o.from = targets->first;
  o.to = targets->second;
  return o;
}

Status runTableSet(zqlog::Logger& lgr, const dbOptions& o, bool core) {
  const bool toSQLite = o.to == "sqlite3";
  lgr.Infof(core ? "Beginning core database migration..." : "Beginning instrumentation database migration...");
  auto conns = core ? migration::GetConnections(o.from, o.to)
                    : migration::GetInstrumentationConnections(o.from, o.to, lgr);
  if (!conns) return Unexpected(dataError(conns.error()));
  struct closer {
    migration::Connections& c;
    ~closer() {
      (void)c.target->Close();
      (void)c.source->Close();
    }
  } closing{*conns};
  migration::MigrationStore& source = *conns->source;
  migration::MigrationStore& target = *conns->target;
  const std::vector<std::string>& tables =
      core ? store::CoreDB.TableNames() : store::InstrumentationDB.TableNames();
  if (!o.verifyOnly) {
    if (o.dropAll) {
      if (Status s = migration::DropAll(source, target, toSQLite, tables); !s) return Unexpected(dataError(s.error()));
    }
    if (Status s = migration::Prep(target, core ? "users" : "user_logins", tables); !s) {
      return Unexpected(dataError(s.error()));
    }
    if (Status s = migration::InsertData(source, target, tables, toSQLite); !s) {
      return Unexpected(dataError(s.error()));
    }
  }
  lgr.Infof("Verifying row counts...");
  if (Status s = migration::VerifyDBRows(source, target, tables); !s) return Unexpected(verificationError(s.error()));
  lgr.Infof("Verifying data integrity...");
  if (Status s = migration::VerifyDBIntegrity(source, target, tables, toSQLite); !s) {
    return Unexpected(verificationError(s.error()));
  }
  lgr.Infof("Data migration complete.");
  return Ok();
}

Status runDb(zqlog::Logger& lgr, const std::string& program, const std::string& configFile,
             const std::string& command, const std::vector<std::string>& args) {
  HY_TRY_ASSIGN(dbOptions o, parseDbOptions(program, command, args));
  HY_TRY(EnforceRoot());
  if (Status s = InitializeConfiguration(lgr, configFile); !s) {
    return Unexpected(Errorf("Unable to initialize the configuration: %w", s.error()));
  }
  HY_TRY_ASSIGN(Listeners held, CheckServerDown(lgr));
  Print("\n");
  if (!o.verifyOnly) {
    Print(Sprintf("Migrating %s data from %s to %s.\n", o.data, o.from, o.to));
    if (o.dropAll) {
      Print(Sprintf(" ==> %s data in %s will be dropped prior to migration.\n", o.data, o.to));
    } else {
      Print(Sprintf(" ==> No data is expected in the %s location.\n", o.to));
    }
    Print("\n");
    if (!o.yes) {
      HY_TRY_ASSIGN(bool yes, Confirm("Do you wish to continue?"));
      if (!yes) return Unexpected(errors::New("migration canceled"));
    }
  }
  if (o.data == "core" || o.data == "all") HY_TRY(runTableSet(lgr, o, true));
  if (o.data == "instrumentation" || o.data == "all") HY_TRY(runTableSet(lgr, o, false));
  return Ok();
}

Status runRepair(std::shared_ptr<zqlog::Logger> lgr, const std::string& program, const std::string& configFile,
                 const std::string& command, const std::vector<std::string>& args) {
  flag::FlagSet set(program + " " + command, flag::ErrorHandling::kContinueOnError);
  set.SetUsage([program](const flag::FlagSet&) { return Sprintf(kRepairUsage, program); });
  if (Status s = set.Parse(args); !s) {
    if (errors::Is(s.error(), flag::ErrHelp)) return Unexpected(ErrHelpShown);
    return Unexpected(ErrSilent);
  }
  if (!set.Args().empty()) {
    PrintUsageError(Sprintf("unexpected arguments: %v\n", set.Args()) + set.UsageText());
    return Unexpected(ErrSilent);
  }
  HY_TRY(EnforceRoot());
  if (Status s = InitializeConfiguration(*lgr, configFile); !s) {
    return Unexpected(Errorf("Unable to initialize the configuration: %w", s.error()));
  }
  auto cfg = config::Config();
  const bool sqlite = cfg->Database.Provider.String() == "SQLite";
  Listeners held;
  if (sqlite) {
    HY_TRY_ASSIGN(held, CheckServerDown(*lgr));
  }
  store::StoreOptions options = cmd::StoreOptionsFrom(*cfg);
  cmd::UseConfigurationForIdentity();
  auto opened = store::HalyardStore(sqlite ? "sqlite3" : "postgres", options);
  if (!opened) return Unexpected(Errorf("Unable to initialize a connection to the database: %s", opened.error()));
  std::shared_ptr<store::Store> st = *opened;
  apps::runas::ConfigGetter current = [cfg] { return cfg; };
  auto fixer = bundles::NewPermissionFixer(lgr, zqlog::NewDebugLogger(logger::debug::Permissions),
                                           bundles::NewPermissionFixerStore(st), apps::runas::NewOwnersService(current),
                                           bundles::NewPermissionFixingArchivistFactory());
  Status fixed = fixer->FixupPermissions(Context::Background(), cfg->Applications.RunAs, cfg->Applications.SharedRunAsUnixGroup);
  (void)st->Close();
  if (!fixed) return Unexpected(Errorf("Unable to repair content permissions: %s", fixed.error()));
  return Ok();
}

Status runMigrate(std::shared_ptr<zqlog::Logger> lgr, const std::string& program,
                  const std::vector<std::string>& args) {
  flag::FlagSet top(program, flag::ErrorHandling::kContinueOnError);
  std::string configFile;
  std::string migrationConfig;
  top.StringVar(&configFile, "config", "", "Location of Orvane Halyard configuration file.");
  top.StringVar(&migrationConfig, "migration-config", "", "Location of Orvane Halyard configuration migration file.");
  top.SetUsage([program](const flag::FlagSet& f) { return Sprintf(kTopUsage, program, f.DefaultsText()); });
  if (Status s = top.Parse(args); !s) {
    if (errors::Is(s.error(), flag::ErrHelp)) return Unexpected(ErrHelpShown);
    return Unexpected(ErrSilent);
  }
  const std::vector<std::string>& rest = top.Args();
  const std::string command = rest.empty() ? "help" : rest.front();
  const std::vector<std::string> after = rest.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>(rest.begin() + 1, rest.end());
  if (command == "db") return runDb(*lgr, program, configFile, command, after);
  if (command == "repair" || command == "repair-content-permissions") {
    return runRepair(lgr, program, configFile, command, after);
  }
  if (command != "help") PrintUsageError(Sprintf("unrecognized command: %s\n", command));
  PrintUsageError(top.UsageText());
  return Ok();
}

}  // namespace
}  // namespace halyard::migrate

int main(int argc, char** argv) {
  using namespace halyard;
  auto lgr = logger::NewLegacyLogger();
  zqlog::ReplaceDefaultLogger(lgr);
  config::SetProcessArguments(std::vector<std::string>(argv, argv + argc));
  Status s = migrate::runMigrate(lgr, argv[0], std::vector<std::string>(argv + 1, argv + argc));
  return migrate::ExitStatus(*lgr, s);
}
