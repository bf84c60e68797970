// accountctl: the administrator's tool for the users, groups, tokens and
// audit log of the server's own database. Reads as its start-up: the
// plain-line logger, the top-level options, the command's choice, then the
// command's four steps.

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/accountctl/align.h"
#include "cmd/accountctl/alter.h"
#include "cmd/accountctl/audit.h"
#include "cmd/accountctl/command.h"
#include "cmd/accountctl/delete.h"
#include "cmd/accountctl/list.h"
#include "cmd/accountctl/tokens.h"
#include "cmd/accountctl/transfer.h"
#include "config/configuration.h"
#include "flag/flag.h"
#include "logger/legacy_logger.h"
#include "util/stdlog.h"
#include "zqlog/logger.h"

namespace halyard::accountctl {
namespace {

using Factory = std::function<std::unique_ptr<Command>(GenericCmd)>;

template <class C>
Factory make() {
  return [](GenericCmd shared) { return std::make_unique<C>(std::move(shared)); };
}

// The commands by name; help has no record.
const std::map<std::string, Factory>& commandMap() {
  static const std::map<std::string, Factory> table{
      {"list", make<ListCmd>()},
      {"alter", make<AlterCmd>()},
      {"tokens", make<ListTokensCmd>()},
      {"deactivate", make<DeactivateTokensCmd>()},
      {"check", make<RunChecksCmd>()},
      {"audit", make<ListAuditsCmd>()},
      {"transfer", make<TransferCmd>()},
      {"delete", make<DeleteCmd>()},
      {"align-ldap-groups", nullptr},
      {"help", nullptr},
  };
  return table;
}

int run(int argc, char** argv) {
  auto lgr = logger::NewLegacyLogger();
  zqlog::ReplaceDefaultLogger(lgr);
  config::SetProcessArguments(std::vector<std::string>(argv, argv + argc));

  flag::FlagSet top("Orvane Halyard User Utilities", flag::ErrorHandling::kContinueOnError);
  std::string configFile;
  std::string migrationConfig;
  top.StringVar(&configFile, "config", "", "Location of Orvane Halyard configuration file");
  top.StringVar(&migrationConfig, "migration-config", "",
                "Location of Orvane Halyard migration file. Use this flag if halyard also uses it");
  // A refused option has been reported; the run goes on with the words
  // after it.
  (void)top.Parse(std::vector<std::string>(argv + 1, argv + argc));
  std::vector<std::string> words = top.Args();

  const std::string name = words.empty() ? "help" : words.front();
  auto found = commandMap().find(name);
  if (found == commandMap().end()) zqlog::Fatalf("Error: %s", "Invalid command");
  if (name == "help") {
    help();
    return 0;
  }

  GenericCmd shared;
  shared.configFile = configFile;
  shared.out = NewFdWriter(STDOUT_FILENO);
  shared.args.assign(words.begin() + 1, words.end());
  shared.lgr = lgr;
  std::unique_ptr<Command> command;
  std::shared_ptr<io::WriteCloser> alignLog;
  if (name == "align-ldap-groups") {
    // The dialogue goes to standard output and the log alike; the answers
    // to the log alone.
    std::string logName;
    auto opened = openAlignLog(&logName);
    if (!opened) util::stdlog::Fatalf("Error: %s", opened.error());
    alignLog = *opened;
    shared.out = NewTeeWriter({shared.out, alignLog});
    command = std::make_unique<AlignCmd>(std::move(shared), nullptr, alignLog, logName);
  } else {
    command = found->second(std::move(shared));
  }

  if (Status st = command->ParseFlags(); !st) util::stdlog::Fatalf("Error Parsing Flags: %s", st.error());
  if (Status st = command->Authorize(configFile); !st) util::stdlog::Fatalf("Error Authorizing: %s", st.error());
  if (Status st = command->InitStore(); !st) util::stdlog::Fatalf("Error Initializing Store: %s", st.error());
  if (Status st = command->Run(); !st) util::stdlog::Fatalf("Error Running Command: %s", st.error());
  if (alignLog) (void)alignLog->Close();
  return 0;
}

}  // namespace
}  // namespace halyard::accountctl

int main(int argc, char** argv) { return halyard::accountctl::run(argc, argv); }
