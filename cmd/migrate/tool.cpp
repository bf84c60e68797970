/*
 * Implements the steps a database tool goes through between its start and its exit status.
 * InitializeConfiguration publishes the configuration process-wide and CheckServerDown reads it
 * from there, so the first must have succeeded before the second is called. Failures travel as
 * Status values, which ExitStatus turns into a log line and a number.
 */
#include "cmd/migrate/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmd/accountctl/command.h"
#include "cmd/migrate/migration/common.h"
#include "config/configuration.h"
#include "config/git_settings.h"
#include "util/fd_reader.h"
#include "util/fmt.h"
#include "util/listen_probe.h"

namespace halyard::migrate {

// ExitStatus tests for these two before it logs, so their texts do not appear there.
const Error ErrSilent = errors::New("use when commands have already produced on-exit output");
const Error ErrHelpShown = errors::New("flag: help requested");

namespace {

// Repeats until everything is written, as one write may take only part: if 60 of 100 bytes go out,
// the remaining 40 are tried next. An interrupted call is repeated; any other failure drops the
// rest without a report.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr std::string_view kDefaultConfig = "/etc/kelbrook-halyard/kelbrook-halyard.gcfg";

}  // namespace

int ExitStatus(zqlog::Logger& lgr, const Status& s) {
  if (s) return 0;
  if (errors::Is(s.error(), ErrHelpShown)) return 0;
  if (errors::Is(s.error(), ErrSilent)) return 2;
  lgr.Infof("Error: %s", s.error());
  return 1;
}

void PrintUsageError(std::string_view text) { writeAll(STDERR_FILENO, text); }
void Print(std::string_view text) { writeAll(STDOUT_FILENO, text); }

Status EnforceRoot() {
  // getuid gives the real user id, so a set-user-id binary started by an ordinary user is still
  // refused.
  if (::getuid() != 0) return Unexpected(errors::New("Current user is not root"));
  return Ok();
}

Status InitializeConfiguration(std::shared_ptr<zqlog::Logger> lgr, const std::string& configFile,
                               const ConfigTexts& texts) {
  const char* env = std::getenv("KELBROOK_HALYARD_CONFIG");
  // A variable that is set but empty counts as not set.
  if (configFile.empty() && (env == nullptr || *env == '\0')) {
    const std::string path(kDefaultConfig);
    struct stat st{};
    // Only a file known to be missing stops here; any other answer leaves
    // it to the loader.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return Unexpected(Errorf(texts.missingDefault, path));
    }
    // Overwriting is required: the variable may exist with an empty value, which would otherwise
    // stay.
    if (::setenv("KELBROOK_HALYARD_CONFIG", path.c_str(), 1) != 0) {
      return Unexpected(Errorf("setenv: %s", std::strerror(errno)));
    }
  }
  auto defaults = config::NewDefaultConfiguration();
  if (!defaults) return Unexpected(Errorf(texts.defaults, defaults.error()));
  std::shared_ptr<config::Configuration> cfg = *defaults;
  if (!cfg->Execer()) cfg->SetExecer(config::NewSysExecer());
  // Installed before loading, so after a failed load or resolve the new object remains the
  // process-wide configuration.
  config::SetConfig(cfg);
  cfg->SetLogger(lgr);
  if (Status s = cfg->Load(true, {}); !s) return Unexpected(Errorf(texts.load, s.error()));
  if (auto resolved = cfg->Resolve(); !resolved) return Unexpected(Errorf(texts.apply, resolved.error()));
  return Ok();
}

Result<Listeners> CheckServerDown(zqlog::Logger& lgr, std::string_view checking, std::string_view listenFailure) {
  lgr.Infof(checking);
  auto cfg = config::Config();
  Listeners l;
  // The pairs hold pointers, so moving into *held fills l itself. An empty address is skipped and
  // leaves its member null.
  for (auto [address, held] : {std::pair{&cfg->HTTP.Listen, &l.http}, std::pair{&cfg->HTTPS.Listen, &l.https}}) {
    if (address->empty()) continue;
    auto bound = util::ProbeListen(*address);
    // What was bound is released with l.
    if (!bound) return Unexpected(Errorf(listenFailure, *address, bound.error()));
    *held = std::move(*bound);
  }
  lgr.Infof("Success. Halyard does not appear to be running.");
  // The caller has to hold the result for as long as the server must stay down; dropping it frees
  // the addresses.
  return l;
}

Result<bool> Confirm(std::string_view question) {
  auto in = util::NewFdReader(STDIN_FILENO, "/dev/stdin");
  auto out = accountctl::NewFdWriter(STDOUT_FILENO);
  // AskForConfirmation appends " [y/N]: " itself, so the question is passed without it.
  return migration::AskForConfirmation(question, *in, *out);
}

}  // namespace halyard::migrate
