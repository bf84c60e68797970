// usagereport: which key features the server has ever recorded a use of,
// one "name = true|false" line each, as the diagnostics read them.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/halyard/database.h"
#include "cmd/migrate/tool.h"
#include "config/configuration.h"
#include "flag/cmdset.h"
#include "store/feature_usage.h"
#include "store/store.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::usagereport {
namespace {

// The configuration's messages are dropped: the report is read by a
// program. A fatal one still ends the process, silently.
class discardLogger final : public zqlog::Logger {
 public:
  discardLogger() : zqlog::Logger(&zqlog::internal::admitAll) {}
  void Logv(zqlog::Level, std::string_view, std::span<const Value>) override {}
  void LogvCtx(const Context&, zqlog::Level, std::string_view, std::span<const Value>) override {}
  // The fatal calls are declared not to return, so they must end the process even with nothing to
  // print. _Exit does so with status 1, skipping exit handlers and static destructors.
  [[noreturn]] void Fatalv(std::string_view, std::span<const Value>) override { std::_Exit(1); }
  [[noreturn]] void FatalValues(std::span<const Value>) override { std::_Exit(1); }
  [[noreturn]] void Panicv(std::string_view, std::span<const Value>) override { std::_Exit(1); }
  void SetFormatter(const zqlog::OutputFormat&) override {}
  void SetLevel(const zqlog::LogLevel&) override {}
  void SetOutput(std::vector<std::shared_ptr<io::Writer>>) override {}
  // A derived logger must discard too, or messages logged with fields would reach the report's
  // reader. The fields are dropped, as nothing would show them.
  std::shared_ptr<zqlog::Logger> WithField(std::string, Value) const override {
    return std::make_shared<discardLogger>();
  }
  std::shared_ptr<zqlog::Logger> WithFields(const zqlog::Fields&) const override {
    return std::make_shared<discardLogger>();
  }
};

// Parses the options and loads the configuration. location is the default of -config, so the help
// text shows the path that would really be used. Bad options do not come back as a Status: the
// process exits here, with 0 for a help request and 2 otherwise.
Status setup(int argc, char** argv, const std::string& location) {
  const std::string program = argv[0];
  flag::CmdSet set("usagereport", flag::ErrorHandling::kContinueOnError);
  std::string configFile;
  set.StringVar(&configFile, "config", location, "Location of a Halyard configuration file.");
  // set is captured by reference, which holds because the callback is used during Parse, while set
  // is alive.
  set.Flags().SetUsage([&set, program](const flag::FlagSet&) {
    migrate::Print(Sprintf("Usage: %s [OPTIONS]\n\nPrint known Orvane Halyard feature usage to stdout, as expected by "
                           "diagnostics.\n\n",
                           program));
    // The heading above is printed directly, while the option list is handed back to the flag set.
    return set.DefaultsIgnoringHidden();
  });
  if (Status st = set.Flags().Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    std::exit(errors::Is(st.error(), flag::ErrHelp) ? 0 : 2);
  }
  ::setenv("KELBROOK_HALYARD_CONFIG", configFile.c_str(), 1);
  // The texts are matched by position to missingDefault, defaults, load and apply. All are
  // strings, so a swapped pair would still compile.
  return migrate::InitializeConfiguration(std::make_shared<discardLogger>(), configFile,
                                          {"", "Unable to initialize default configuration: %s",
                                           "Unable to load configuration: %s", "Unable to apply the configuration: %s"});
}

int run(int argc, char** argv) {
  // Taken before anything may set it.
  const char* env = std::getenv("KELBROOK_HALYARD_CONFIG");
  // Copied into a string at once, because the setenv calls during setup may invalidate the pointer
  // getenv returned.
  const std::string location =
      env != nullptr && *env != '\0' ? std::string(env) : std::string("/etc/kelbrook-halyard/kelbrook-halyard.gcfg");
  config::SetProcessArguments(std::vector<std::string>(argv, argv + argc));
  if (Status st = setup(argc, argv, location); !st) util::stdlog::Fatalf("Failed to setup: %v", st.error());
  auto cfg = config::Config();
  cmd::UseConfigurationForIdentity();
  // Only the exact provider name "SQLite" selects sqlite3; every other value opens PostgreSQL.
  auto opened = store::HalyardStore(cfg->Database.Provider.String() == "SQLite" ? "sqlite3" : "postgres",
                                    cmd::StoreOptionsFrom(*cfg));
  if (!opened) util::stdlog::Fatalf("Unable to get database connection: %s", opened.error());
  // A failed signature check is reported with the same words as a failed open, so the cause at the
  // end is what tells them apart.
  if (Status st = (*opened)->VerifyKeySourceSignature(false); !st) {
    util::stdlog::Fatalf("Unable to get database connection: %s", st.error());
  }
  // The whole list is fetched before the first line is printed, so a failing query leaves no
  // partial report on standard output.
  auto rows = store::ListFeatureUsage(**opened);
  if (!rows) util::stdlog::Fatalf("Unable to get feature usage: %s", rows.error());
  for (const auto& r : *rows) {
    // A default-constructed time stands for "never used": such a feature prints "= false", any
    // other time prints "= true".
    migrate::Print(Sprintf("%s = %v\n", r.Name, r.LastUsedTime != store::TimePoint{}));
  }
  (void)(*opened)->Close();
  return 0;
}

}  // namespace
}  // namespace halyard::usagereport

int main(int argc, char** argv) { return halyard::usagereport::run(argc, argv); }
