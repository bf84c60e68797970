/*
 * Picks how start-up commands are run, tests the run-as account through that runner, and logs
 * warnings about host conditions that affect content. The runner is built first and then handed to
 * the account check, so the check exercises the same path that start-up tasks use. The two
 * warnings need no runner: they read the account database, /proc and /proc/sys, and return
 * silently when they find nothing to report. The shared-account warning has to come before the
 * first job starts, because it counts each process of the account as foreign.
 */
#include "cmd/halyard/startup_commands.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/configuration.h"
#include "launcher/context.h"

namespace halyard::cmd {

std::unique_ptr<commands::CommandRunner> NewStartupCommandRunner(const config::Configuration& cfg,
                                                                 zqlog::Logger& logger,
                                                                 const launcher::Context* launcherContext) {
  const auto& a = cfg.Applications;
  // The launcher is tested first, so it wins even when SandboxedStartupTasks is set. With a null
  // context the choice falls through to the two runners below, whatever the launcher settings say.
  if (cfg.Launcher.Enabled && cfg.Launcher.Local && launcherContext != nullptr) {
    logger.Infof("Running startup tasks using local launcher.");
    return commands::NewLauncherCommandRunner(zqlog::DefaultLogger(), launcherContext->Config, launcherContext->Client,
                                              a.RunAs, a.SharedRunAsUnixGroup, commands::kStartupTimeLimit);
  }
  if (a.SandboxedStartupTasks) {
    logger.Infof("Running startup tasks using cellwarden.");
    return commands::NewSandboxedCommandRunner(a.RunAs, a.SharedRunAsUnixGroup, a.SandboxUserNamespace,
                                               commands::kStartupTimeLimit);
  }
  logger.Infof("Running startup tasks outside of cellwarden.");
  return commands::NewDirectCommandRunner(a.RunAs, a.SharedRunAsUnixGroup, commands::kStartupTimeLimit);
}

void VerifyRunAs(const config::Configuration& cfg, commands::CommandRunner& runner, zqlog::Logger& logger) {
  // The command has no effect of its own, so a failure points at switching to the account or
  // starting a process as it.
  commands::RunResult res = runner.Run(commands::NewCommand("true").WithDescription("Verify Applications.RunAs"));
  if (!res.err) {
    logger.Fatalf(
        "Error: Unable to execute commands with Applications.RunAs as '%s'; may not be a real user or may not have "
        "sufficient permission: %s; output: %s",
        cfg.Applications.RunAs, res.err.error(), res.combined);
  }
}

namespace {

// The ids of the processes whose real user is uid.
std::vector<long> processesOf(uid_t uid) {
  std::vector<long> out;
  DIR* proc = ::opendir("/proc");
  // An unreadable /proc gives an empty list, which the caller treats like an account without
  // processes.
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number: "123" is kept, while "self" or "12x" is skipped.
    if (end == e->d_name || *end != '\0') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    // A process that ended since readdir has no status file left; the stream then yields no line
    // and the process is not counted.
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Uid:")) continue;
      // The line lists the real id first, then the effective, saved and filesystem ids. "Uid: 1000
      // 0 0 0" therefore counts for 1000 and not for 0.
      std::istringstream ids(line.substr(4));
      long real = -1;
      if (ids >> real && real == static_cast<long>(uid)) out.push_back(pid);
      break;
    }
  }
  ::closedir(proc);
  return out;
}

std::string firstLine(const std::string& path) {
  // A missing or unreadable file gives an empty string, so it does not compare equal to "0" and
  // the setting is not reported as off.
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

}  // namespace

void WarnSharedRunAs(const config::Configuration& cfg, zqlog::Logger& logger) {
  const std::string& account = cfg.Applications.RunAs;
  const struct passwd* pw = ::getpwnam(account.c_str());
  if (pw == nullptr) return;
  // This name is enough for a warning even when no process of it is running, and returning here
  // avoids a second warning from the scan.
  if (account == "nobody") {
    logger.Warnf("Applications.RunAs is '%s', an account that other services of this host use too: their "
                 "processes can reach the content it runs. Give content an account that serves nothing else.",
                 account);
    return;
  }
  // No job has started yet: every process of the account is another's.
  const std::vector<long> others = processesOf(pw->pw_uid);
  if (others.empty()) return;
  logger.Warnf("The Applications.RunAs account '%s' has %d processes outside the server's jobs (process %d among "
               "them): they can reach the content it runs. Give content an account that serves nothing else.",
               account, static_cast<int>(others.size()), others.front());
}

void WarnFrameworkNetwork(const config::Configuration& cfg, zqlog::Logger& logger, const std::string& procSys) {
  if (cfg.IsOffHostExecution()) return;
  // Under the sandbox helper as root, the child's network needs no user
  // namespace of the content's account; its way out is pasta, at the paths
  // the helper looks in.
  if (cfg.IsNativeExecution()) {
    for (const char* p : {"/usr/bin/pasta", "/usr/sbin/pasta", "/bin/pasta"}) {
      if (::access(p, X_OK) == 0) return;
    }
    logger.Warnf("python-streamlit, python-bokeh, python-panel, jupyter-voila and python-gradio content reaches only "
                 "its own loopback: pasta (Debian's passt package) is not installed.");
    return;
  }
  std::string off;
  // The first match is the one named: with both settings at 0, the message mentions
  // user.max_user_namespaces.
  if (firstLine(procSys + "/user/max_user_namespaces") == "0") off = "user.max_user_namespaces is 0";
  else if (firstLine(procSys + "/kernel/unprivileged_userns_clone") == "0") off = "kernel.unprivileged_userns_clone is 0";
  if (off.empty()) return;
  logger.Warnf("python-streamlit, python-bokeh, python-panel, jupyter-voila and python-gradio content cannot start: "
               "its framework serves in a network of its own, which content that does not run under the sandbox "
               "helper (Applications.UnmountedExecution or the local launcher) makes through an unprivileged user "
               "namespace, and %s on this host.",
               off);
}

}  // namespace halyard::cmd
