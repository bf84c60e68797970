// hlxadmin: two tasks done beside a stopped server or without one: make
// the database accept the server's current key, and encrypt a value for
// the configuration files.
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cmd/accountctl/command.h"
#include "cmd/halyard/database.h"
#include "cmd/migrate/tool.h"
#include "config/configuration.h"
#include "config/resolve.h"
#include "flag/flag.h"
#include "logger/legacy_logger.h"
#include "store/store.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::hlxadmin {
namespace {

using migrate::ConfigTexts;

const ConfigTexts kTexts{
    "The %s configuration file does not exist. Please specify a valid configuration file with the -config parameter.",
    "Unable to initialize default configuration: %w", "Unable to load configuration: %w",
    "Unable to apply the configuration: %w"};

// The options text comes from the flag set, but the commands are typed out here and must be kept
// in step with the names run compares.
std::string usage(const std::string& program, const flag::FlagSet& f) {
  return Sprintf("Usage: %s [<options>] <command>\n\nOrvane Halyard Administrative Utilities\n\nOptions:\n%s\n"
                 "Commands:\n"
                 "    reset-secret-key     Creates secret key on disk if it doesn't exist and ensures the database key "
                 "matches.\n"
                 "    encrypt-config-value Encrypts sensitive values to be used for configuration settings.\n",
                 program, f.DefaultsText());
}

// Both commands call this first, because they read config::Config() afterwards. Errors end in
// Fatalf, and the code that follows relies on it not returning.
void configure(std::shared_ptr<zqlog::Logger> lgr, const std::string& configFile) {
  if (Status st = config::LogCurrentUser(*lgr); !st) lgr->Fatalf("Error: Cannot determine the current user: %s", st.error());
  if (Status st = migrate::InitializeConfiguration(lgr, configFile, kTexts); !st) {
    lgr->Fatalf("Error checking Halyard configuration file: %s", st.error());
  }
}

Status resetSecretKey(std::shared_ptr<zqlog::Logger> lgr, const std::string& configFile) {
  configure(lgr, configFile);
  {
    // Released before the database opens: the check proves the server
    // stopped, whatever the provider.
    auto held = migrate::CheckServerDown(*lgr, "Checking to make sure Halyard isn't running...",
                                         "Error: Could not listen on %s; please stop Halyard if it is running: %s");
    if (!held) lgr->Fatalf("Error checking for running Halyard: %s", held.error());
  }
  auto cfg = config::Config();
  cmd::UseConfigurationForIdentity();
  // Any provider whose name is not exactly "SQLite" is opened as postgres.
  auto opened = store::HalyardStore(cfg->Database.Provider.String() == "SQLite" ? "sqlite3" : "postgres",
                                    cmd::StoreOptionsFrom(*cfg));
  if (!opened) lgr->Fatalf("Error: Unable to initialize a connection to the database: %s", opened.error());
  // Asked after the database has been opened, so a connection that cannot be made ends the command
  // before the question appears.
  auto yes = migrate::Confirm("Do you want to proceed?");
  if (!yes) lgr->Fatalf("Error: Unable to confirm whether or not to proceed: %s", yes.error());
  if (!*yes) lgr->Fatalf("Reset secret key request cancelled.");
  // Reached only after a yes: a failed prompt and a no have both ended the command above.
  if (Status st = (*opened)->VerifyKeySourceSignature(true); !st) {
    lgr->Fatalf("Error: Unable to initialize the database: %s", st.error());
  }
  (void)(*opened)->Close();
  lgr->Infof("Orvane Halyard can be started now.");
  return Ok();
}

// One line from the terminal, not echoed.
Result<std::string> readHidden() {
  // Kept unchanged so that the terminal can be put back as it was.
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return Unexpected(Errorf("tcgetattr: %s", std::strerror(errno)));
  termios quiet = saved;
  // Only echo is turned off. Line editing stays with the terminal, so backspace still works and
  // the input arrives when Enter is pressed.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also discards anything typed before the prompt that has not been read yet.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return Unexpected(Errorf("tcsetattr: %s", std::strerror(errno)));
  std::string line;
  char c = 0;
  ssize_t n = 0;
  while ((n = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') line.push_back(c);
  // Saved at once, because restoring the terminal and printing may overwrite errno before the
  // failed read is reported.
  const int readErr = errno;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The user's Enter was not echoed, so the cursor has to be moved to a new line here.
  migrate::PrintUsageError("\n");
  // Checked only after the settings are restored, so a failed read does not leave the terminal
  // without echo.
  if (n < 0) return Unexpected(Errorf("read: %s", std::strerror(readErr)));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The first line of a pipe or file; the end of input ends it too.
Result<std::string> readFirstLine(zqlog::Logger& lgr) {
  std::string line;
  std::array<char, 4096> buf{};
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errorf("read: %s", std::strerror(errno)));
    // A last line without a newline still counts. Input with no bytes at all gives an empty
    // string, which encryptValue treats as nothing to encrypt.
    if (n == 0) {
      lgr.Infof("Encryption: Found end of file.");
      return line;
    }
    const std::string_view got(buf.data(), static_cast<size_t>(n));
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl));
      return line;
    }
    line.append(got);
  }
}

Status encryptValue(zqlog::Logger& lgr) {
  struct stat st{};
  if (::fstat(STDIN_FILENO, &st) != 0) return Unexpected(Errorf("stat stdin: %s", std::strerror(errno)));
  Result<std::string> value = std::string();
  // The character device test alone would also accept /dev/null, which has no echo to turn off;
  // isatty sends it to the other branch, where it reads as empty input.
  if (S_ISCHR(st.st_mode) && ::isatty(STDIN_FILENO) == 1) {
    lgr.Infof("Encryption: Enter the plain text value below.");
    value = readHidden();
  } else {
    lgr.Infof("Encryption: Reading plain text value from stdin.");
    value = readFirstLine(lgr);
  }
  if (!value) return Unexpected(value.error());
  // Empty input is a warning and not an error: nothing goes to stdout and the command succeeds.
  if (value->empty()) {
    lgr.Warnf("Encryption: No input detected. Nothing to encrypt.");
    return Ok();
  }
  // The crypter comes from the configuration that configure has loaded; without one the command
  // fails before it writes anything.
  auto crypter = config::Config()->Crypter();
  if (!crypter) return Unexpected(errors::New("no server key is loaded"));
  HY_TRY_ASSIGN(std::string cipher, crypter->Encrypt(*value));
  auto out = accountctl::NewFdWriter(STDOUT_FILENO);
  io::IOResult w = out->Write(cipher + "\n");
  // The extra one is the newline: a cipher of 40 characters should write 41 bytes. A short count
  // only warns, while the writer's error decides the returned status.
  if (w.n < cipher.size() + 1) lgr.Warnf("Encryption: Unexpected length. The output may be incomplete");
  lgr.Infof("Encryption: Encrypted value printed to stdout");
  if (w.err) return Unexpected(*w.err);
  return Ok();
}

Status encryptConfigValue(std::shared_ptr<zqlog::Logger> lgr, const std::string& configFile) {
  configure(lgr, configFile);
  lgr->Infof("Configuration value encryption requested");
  if (Status st = encryptValue(*lgr); !st) {
    lgr->Errorf("Error: Unable to encrypt configuration value: %s", st.error());
    return st;
  }
  return Ok();
}

int run(int argc, char** argv) {
  auto lgr = logger::NewLegacyLogger();
  zqlog::ReplaceDefaultLogger(lgr);
  config::SetProcessArguments(std::vector<std::string>(argv, argv + argc));
  const std::string program = argv[0];
  flag::FlagSet top(program, flag::ErrorHandling::kContinueOnError);
  std::string configFile;
  top.StringVar(&configFile, "config", "", "Location of Orvane Halyard configuration file.");
  top.SetUsage([program](const flag::FlagSet& f) { return usage(program, f); });
  // Parsing gets the arguments without the program name. With kContinueOnError the error comes
  // back here, so the exit code is chosen on the next line: 0 when help was asked for, 2 for a bad
  // option.
  if (Status st = top.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    return errors::Is(st.error(), flag::ErrHelp) ? 0 : 2;
  }
  // Running the program with no command behaves like help and exits with 0.
  const std::string command = top.Args().empty() ? "help" : top.Args().front();
  if (command == "reset-secret-key") {
    if (Status st = resetSecretKey(lgr, configFile); !st) util::stdlog::Fatalf("Unable to reset secret key: %s", st.error());
  } else if (command == "encrypt-config-value") {
    if (Status st = encryptConfigValue(lgr, configFile); !st) {
      util::stdlog::Fatalf("Unable to encrypt config value: %s", st.error());
    }
  } else if (command == "help") {
    migrate::PrintUsageError(top.UsageText());
  } else {
    util::stdlog::Fatalf("Unknown command: %s", command);
  }
  return 0;
}

}  // namespace
}  // namespace halyard::hlxadmin

int main(int argc, char** argv) { return halyard::hlxadmin::run(argc, argv); }
