/*
 * Prepares a launcher program, runs it as a child process and watches its health on the server's
 * behalf. Setup checks the settings, writes the files under the configuration directory and, as
 * its last act, stores the program's path in location_, which Start executes; so Start needs a
 * successful Setup before it. Start blocks until the child has ended, while two pump threads carry
 * its output into the log, so the health-check functions have to run on another thread meanwhile.
 * Start and Monitor both report trouble through the cancel callback, and both treat an ended ctx
 * as an orderly shutdown.
 */
#include "launcher_manager/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "httpclient/httpclient.h"
#include "launcher/client.h"
#include "launcher/context.h"
#include "launcher/signature.h"
#include "launcher_manager/config_files.h"
#include "logger/debug/regions.h"
#include "project/project.h"
#include "util/child_process.h"
#include "util/dirtree.h"
#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/hostname.h"
#include "util/io_adaptors.h"
#include "util/line_writer.h"
#include "util/spawn.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

extern char** environ;

namespace halyard::launcher_manager {
namespace {

// ConfigDir and its missing parents, each 0750 (whatever the umask) and
// given to the launcher's user and group; an existing directory is left
// as it is.
Status makeConfigDir(const std::string& dir, const std::string& user, const std::string& group) {
  // Collected from the deepest path upwards. For "/etc/a/b" with only /etc present, this becomes
  // {"/etc/a/b", "/etc/a"}.
  std::vector<std::string> missing;
  for (std::string d = util::CleanPath(dir);; d = util::DirPath(d)) {
    struct stat st{};
    if (::stat(d.c_str(), &st) == 0) break;
    // Anything but ENOENT, such as a parent that may not be searched, leaves open whether the
    // directory exists, so nothing is created on a guess.
    if (errno != ENOENT) return Unexpected(util::NewPathError("stat", d, errno));
    missing.push_back(d);
    // Nothing lies above these two, so climbing further could not reach a new path and the loop
    // would have no end.
    if (d == "/" || d == ".") break;
  }
  // Walked backwards because mkdir needs the parent to exist: "/etc/a" comes before "/etc/a/b".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    HY_TRY(util::Mkdir(*it, 0750, user, group));
    // mkdir's mode is cut by the umask: 0750 under umask 077 would come out as 0700 and shut the
    // group out. chmod ignores the umask.
    if (::chmod(it->c_str(), 0750) != 0) return Unexpected(util::NewPathError("chmod", *it, errno));
  }
  return Ok();
}

// The public half of the installation's signing key, which the launcher
// checks every request's signature with.
Status writeSigningPublicKey(const std::string& configDir, const std::string& signingKeyFile) {
  // Loads the private key, or creates it on first use, and derives the public half from it on each
  // Setup, so the written file follows the key file. configDir has to exist by now.
  HY_TRY_ASSIGN(std::string pem, launcher::LoadOrCreateSigningKey(signingKeyFile));
  HY_TRY_ASSIGN(auto key, launcher::ParseRSAPrivateKey(pem));
  HY_TRY_ASSIGN(std::string pub, launcher::PublicKeyPEM(*key));
  HY_TRY(writeConfigFile(configDir, "launcher-signing.pub", pub));
  return Ok();
}

// Copies one output pipe of the launcher into w until end of file, or
// until stop is set and nothing more is waiting (a descendant of the
// launcher may still hold the pipe open).
void pump(int fd, io::WriteCloser& w, const std::atomic<bool>& stop) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 200 ms limit is how long a set stop can go unnoticed on a silent pipe.
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    // stop is looked at only when nothing is waiting, so output the launcher wrote just before its
    // end is still read and logged.
    if (ready == 0) {
      if (stop) break;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, reached once the last write end is closed; a read error ends the
    // copying too.
    if (n <= 0) break;
    (void)w.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  (void)w.Close();
}

std::shared_ptr<io::WriteCloser> infoLines(const std::shared_ptr<zqlog::Logger>& logger, const char* stream) {
  std::shared_ptr<zqlog::Logger> l = logger->WithField("stream", stream);
  return util::NewLineWriter(util::NewWriterFunc([l](std::string_view p) -> io::IOResult {
    // The log record ends its own line, so the newline would only show up inside the message.
    if (p.ends_with('\n')) p.remove_suffix(1);
    l->Infof("%s", p);
    return {p.size() + 1, {}};
  }));
}

// An end holding -1 is closed or was not opened. There is no destructor: whoever opens a Pipe has
// to close it.
struct Pipe {
  int read = -1, write = -1;
  Status Open() {
    int fds[2];
    // Close-on-exec keeps these ends out of child processes except where Spawn hands one over. A
    // stray copy of a write end would keep the reader from seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(errors::New(Sprintf("pipe: %s", util::ErrnoText(errno))));
    read = fds[0];
    write = fds[1];
    return Ok();
  }
  void Close() {
    // Setting -1 makes a second Close harmless; otherwise it could close a number that has since
    // been given to another file.
    for (int* fd : {&read, &write}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

}  // namespace

// Start passes the two paths built here, while Setup writes into cfg.Launcher.ConfigDir, so
// configDir must name that same directory.
LauncherManager::LauncherManager(std::shared_ptr<zqlog::Logger> logger, std::string configDir, std::string root)
    : logger_(std::move(logger)),
      root_(std::move(root)),
      configFile_(util::JoinPath(configDir, "launcher.conf")),
      loggingConfigFile_(util::JoinPath(configDir, "logging.conf")) {}

std::unique_ptr<LauncherManager> NewLauncherManager(std::shared_ptr<zqlog::Logger> logger,
                                                    const config::Configuration& cfg) {
  return std::make_unique<LauncherManager>(std::move(logger), cfg.Launcher.ConfigDir, project::ProjectRoot());
}

Result<ClientInfo> LauncherManager::Setup(const config::Configuration& cfg, const std::string& signingKeyFile) {
  const config::LauncherConfig& l = cfg.Launcher;
  const std::string& root = root_;
  // Both checks come before the first write, so a refused setting leaves no directory and no
  // half-written set of files behind.
  HY_TRY(CheckVerbatimValues(l, root));
  HY_TRY(CheckKubernetesAPIURL(l));
  if (Status st = makeConfigDir(l.ConfigDir, l.User, l.Group); !st) {
    return Unexpected(Errorf("the directory specified in Launcher.ConfigDir could not be created or accessed: %w",
                             st.error()));
  }
  const bool launcherDebug = zqlog::Enabled(logger::debug::Launcher);
  if (auto written = createLoggingConfigurationFile(cfg.Logging, launcherDebug, l); !written) {
    return Unexpected(Errorf("unable to generate launcher's logging configuration file: %w", written.error()));
  }
  HY_TRY_ASSIGN(std::string hostName, util::Hostname());
  // The Kubernetes files need both switches; in every other combination, a disabled launcher
  // included, the local ones are written.
  auto made = l.Enabled && l.Kubernetes ? createKubernetesLauncherConfigurationFiles(l, root, hostName)
                                        : createLocalLauncherConfigurationFiles(l, root, hostName);
  // Folds a failure of the configuration files and one of the public key into a single Status, so
  // both get the same prefix below.
  Status pub = made ? writeSigningPublicKey(l.ConfigDir, signingKeyFile) : Status(Unexpected(made.error()));
  if (!pub) return Unexpected(Errorf("unable to generate launcher configuration files: %w", pub.error()));
  ClientInfo info;
  info.LauncherServerURL = Sprintf("%s://%s:%d", made->protocol, hostName, l.Port);
  info.LauncherCAFile = made->configuration.Launcher.Server.CACertificateFile;
  info.SecureCookieKeyFile = made->configuration.Launcher.Server.SecureCookieKeyFile;
  const std::string location = util::JoinPath(root, "ext/kelbrook-launcher");
  if (auto found = util::Stat(location); !found) {
    return Unexpected(
        Errorf("unable to start the launcher because the launcher binary could not be found: %w", found.error()));
  }
  // Set only once every step has passed, so a failed first Setup leaves it empty.
  location_ = location;
  return info;
}

void LauncherManager::Start(const Context& ctx, const CancelFunc& cancel,
                            const std::shared_ptr<zqlog::Logger>& baseLogger, bool unexpectedExitIsFatal,
                            const std::string& payloadKey) {
  std::shared_ptr<zqlog::Logger> logger = baseLogger->WithField("subprocess", "kelbrook-launcher");
  std::shared_ptr<io::WriteCloser> stdoutLines = infoLines(logger, "stdout");
  std::shared_ptr<io::WriteCloser> stderrLines = infoLines(logger, "stderr");

  util::Command cmd;
  cmd.path = location_;
  // The first entry is the program's own name by convention; the configuration file is its one
  // real argument.
  cmd.args = {location_, configFile_};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  cmd.env = util::RemoveHalyardEnvVars(env);
  cmd.env.push_back("ZQ_LOG_CONF_FILE=" + loggingConfigFile_);
  util::CmdKillOnExit(cmd, SIGKILL);

  logger_->Infof("Starting the launcher...");
  Pipe out, err, key;
  // ended first carries a failure of the preparations and later the launcher's exit status. Each
  // step runs only if the one before it worked.
  Status ended = out.Open();
  if (ended) ended = err.Open();
  if (ended) ended = key.Open();
  // The key fits the pipe's buffer, so it is written before the launcher
  // runs and the write end closed: the launcher reads it to the end.
  if (ended && ::write(key.write, payloadKey.data(), payloadKey.size()) != static_cast<ssize_t>(payloadKey.size())) {
    ended = Unexpected(errors::New(Sprintf("cannot hand over the payload key: %s", util::ErrnoText(errno))));
  }
  if (key.write >= 0) {
    ::close(key.write);
    // Forgotten at once, so that key.Close() below closes the read end alone.
    key.write = -1;
  }
  // No standard input is given; the key's read end comes first among the extra descriptors and so
  // becomes 3.
  Result<pid_t> pid = ended ? util::Spawn(cmd, {-1, out.write, err.write, {key.read}}) : Unexpected(ended.error());
  // The child has its own copies now. While this process kept the write ends, the pumps would not
  // see end of file when the launcher closes its output.
  key.Close();
  ::close(out.write);
  ::close(err.write);
  out.write = err.write = -1;

  std::atomic<bool> stop{false};
  std::thread outPump, errPump;
  // Started even when Spawn failed: the pipe then has no writer, so the pump meets end of file at
  // once and closes the line writer. The threads borrow locals, hence the joins before returning.
  if (out.read >= 0) outPump = std::thread([&] { pump(out.read, *stdoutLines, stop); });
  if (err.read >= 0) errPump = std::thread([&] { pump(err.read, *stderrLines, stop); });
  if (pid) {
    // Cancelling ctx kills the launcher, but never a process that took its
    // id after it was reaped: the kill and the reaping share the lock. The
    // state is shared with the callback, which may still be running when
    // this returns.
    struct reapState {
      std::mutex mu;
      bool reaped = false;
    };
    auto state = std::make_shared<reapState>();
    const uint64_t onDone = ctx.OnDone([state, p = *pid] {
      std::lock_guard lock(state->mu);
      if (!state->reaped) ::kill(p, SIGKILL);
    });
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the zombie in place, which keeps its id from being
    // reused until reaped is set and Wait collects it.
    while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(state->mu);
      state->reaped = true;
    }
    ended = util::Wait(*pid);
    ctx.RemoveOnDone(onDone);
  } else {
    // A launcher that could not be started takes the same path as one that died, with the start
    // error as the reason.
    ended = Unexpected(pid.error());
  }
  // Set after the launcher's end, not before, so that silence during its normal run does not end
  // the pumps.
  stop = true;
  if (outPump.joinable()) outPump.join();
  if (errPump.joinable()) errPump.join();
  // Closed after the joins, because the pumps still poll these numbers until then.
  out.Close();
  err.Close();
  if (ctx.Done()) return;

  // Exit status 0 is still unexpected here, since the launcher should outlive everything but ctx;
  // it is reported as "None".
  const std::string why = ended ? "None" : ended.error().Message();
  if (unexpectedExitIsFatal) {
    logger_->Errorf("Launcher has exited unexpectedly (error=%s). Initiating server process shutdown!", why);
    cancel();
  } else {
    logger_->Errorf(
        "Launcher has exited unexpectedly but unexpectedExitIsFatal=false (error=%s). Skipping server process "
        "shutdown...",
        why);
  }
}

Status LauncherHealthCheck(const Context& ctx, const launcher::Config& launcherConfig, launcher::Client& client) {
  const std::string address = launcherConfig.NewURL("/v1/status");
  // The second bounds the whole request, the client's retries included.
  auto [limited, release] = WithTimeout(ctx, Duration(std::chrono::seconds(1)));
  httpclient::Request req;
  req.Method = "GET";
  req.URL = address;
  req.Ctx = limited;
  auto resp = client.Do(std::move(req));
  // The answer has arrived and only its status is read below, so the time limit can be dropped
  // here.
  release();
  if (!resp) return Unexpected(Errorf("unable to send request to %s: %s", address, resp.error().Message()));
  if ((*resp)->Status != 200) {
    return Unexpected(Errorf("request (GET %s) - failed with status=%d", address, (*resp)->Status));
  }
  return Ok();
}

Status WaitUntilStarted(const Context& ctx, const launcher::Config& launcherConfig, launcher::Client& client,
                        Duration timeout, Duration interval) {
  // The steady clock keeps a change of the system's time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout.chrono();
  for (;;) {
    Status st = LauncherHealthCheck(ctx, launcherConfig, client);
    if (st) return Ok();
    const auto left = deadline - std::chrono::steady_clock::now();
    // The pause is cut to the time left. With timeout 1500 ms, interval 1 s and quick checks, they
    // run at 0 and 1 s, the next pause lasts 500 ms, and the timeout then carries the error of the
    // check at 1 s. A true Wait means ctx ended, so Ok alone does not prove that the launcher
    // answers.
    if (left > std::chrono::nanoseconds(0) &&
        ctx.Wait(Duration(std::min<std::chrono::nanoseconds>(interval.chrono(), left)))) {
      return Ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Unexpected(Errorf("timeout waiting for the launcher to start: last error: %s", st.error().Message()));
    }
  }
}

Status Monitor(const Context& ctx, const CancelFunc& cancel, const launcher::Config& launcherConfig,
               launcher::Client& client, Duration interval) {
  for (;;) {
    if (Status st = LauncherHealthCheck(ctx, launcherConfig, client); !st) {
      // A check cut short by the server's own shutdown is no verdict.
      if (ctx.Done()) return Ok();
      zqlog::DefaultLogger()->Errorf("Launcher is unhealthy: %s. Initiating server process shutdown!", st.error());
      cancel();
      return Unexpected(Errorf("launcher health check failed: %w", st.error()));
    }
    // The pause starts after the check has finished, so a slow check pushes the next one back
    // instead of overlapping it.
    if (ctx.Wait(interval)) return Ok();
  }
}

}  // namespace halyard::launcher_manager
