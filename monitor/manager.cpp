/*
 * Keeps the metrics helper running as a child process until the context ends. StartMonitor puts a
 * Manager on a detached thread, where Run loops over RunOnce and asks RestartDelayer how long to
 * pause between starts. RunOnce looks up the account, has Setup prepare the socket directory,
 * spawns the command built from GetArgs and BuildEnv, and waits for it to exit. Meanwhile two pump
 * threads carry the child's output into the log. The account and the directory are handled anew
 * before each start, and Setup must come before the spawn because it removes the socket path the
 * helper is given.
 */
#include "monitor/manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "config/accessors.h"
#include "logger/logger_writer.h"
#include "project/project.h"
#include "util/child_process.h"
#include "util/fmt.h"
#include "util/spawn.h"

extern char** environ;

namespace halyard::monitor {

const Error ErrMetricsUserLookup = errors::New("could not lookup metrics user");

namespace {

std::string seconds(double s) { return FormatFloat(s, 'f', -1); }

struct account {
  uid_t uid = 0;
  gid_t gid = 0;
  // Set when the uid differs from this process's real uid; RunOnce applies CmdAsUser only then.
  bool switching = false;
};

Result<account> metricsUser(zqlog::Logger& logger, const std::string& name) {
  logger.Infof("Metrics user: %s", name);
  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into this buffer. Only the numeric ids are copied out, so nothing
  // refers to it after the return.
  std::vector<char> buf(16384);
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  // getpwnam_r reports an unknown name as rc 0 with a null result, and a failure as an error
  // number in rc. A null found covers both, and rc picks the message.
  if (found == nullptr) {
    const std::string cause = rc != 0 ? std::strerror(rc) : "user: unknown user " + name;
    return Unexpected(Errorf("%w: %s", ErrMetricsUserLookup, cause));
  }
  return account{pw.pw_uid, pw.pw_gid, pw.pw_uid != ::getuid()};
}

// Copies a child's output into a writer until the pipe closes.
std::thread pump(int fd, std::shared_ptr<io::WriteCloser> w) {
  // The thread takes over fd and a share of the writer and closes both when the pipe ends. A read
  // interrupted by a signal is retried; another read error ends the loop like end of file.
  return std::thread([fd, w = std::move(w)] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      // A failed write is ignored so that the pipe is still drained; a full pipe would block the
      // child.
      if (n > 0) (void)w->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
    (void)w->Close();
  });
}

}  // namespace

std::vector<std::string> GetArgs(const config::MetricsConfig& m) {
  // The interval is held in nanoseconds and passed as decimal seconds: 500000000 / 1e9 gives
  // "0.5".
  std::vector<std::string> args{"--monitor-data-path",
                                config::DataPath(m),
                                "--monitor-interval-seconds",
                                seconds(static_cast<double>(config::Interval(m).ns) / 1e9),
                                "--monitor-domain-socket",
                                config::DomainSocket(m),
                                "--monitor-graphite-enabled",
                                config::GraphiteEnabled(m) ? "1" : "0",
                                "--monitor-graphite-host",
                                config::GraphiteHost(m),
                                "--monitor-graphite-port",
                                std::to_string(config::GraphitePort(m)),
                                "--monitor-rrd-enabled",
                                config::RRDEnabled(m) ? "1" : "0"};
  if (const std::string id = config::GraphiteClientId(m); !id.empty()) {
    args.push_back("--monitor-graphite-client-id");
    args.push_back(id);
  }
  return args;
}

std::vector<std::string> BuildEnv(std::vector<std::string> env, bool removeHalyardVars) {
  if (removeHalyardVars) env = util::RemoveHalyardEnvVars(env);
  env.emplace_back("LC_NUMERIC=C");
  env.emplace_back("ZQ_LOGGER_TYPE=stderr");
  return env;
}

std::chrono::milliseconds RestartDelayer::GetDelay(std::chrono::steady_clock::time_point start,
                                                   std::chrono::steady_clock::time_point now) {
  // The limit is inclusive: a run of exactly 5 s counts as short, one of 5.001 s resets the
  // counter.
  if (now - start <= std::chrono::seconds(5)) {
    shortRuns_++;
  } else {
    shortRuns_ = 0;
  }
  // The counter was raised before this lookup, so the first short run already takes index 1. Past
  // the end the last entry repeats: with five delays the fifth short run gives min(5, 4) = 4,
  // which is 600 s by default. The list needs at least one entry.
  return delays_[std::min(shortRuns_, delays_.size() - 1)];
}

Status Setup(const std::string& socketPath, bool defaultPath, uid_t uid, gid_t gid) {
  const std::string dir = std::filesystem::path(socketPath).parent_path().string();
  if (defaultPath) {
    struct stat st {};
    // lstat looks at the path itself; stat would follow a link and the symbolic link test below
    // could never match.
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return Unexpected(Errorf("Unable to inspect monitor domain socket directory %s: %s", dir,
                                                    std::strerror(errno)));
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Unexpected(Errorf("Unable to create monitor domain socket directory %s: %s", dir, std::strerror(errno)));
      }
      // Made now, or by someone in between: judged like an existing one.
      if (::lstat(dir.c_str(), &st) != 0) {
        return Unexpected(Errorf("Unable to inspect monitor domain socket directory %s: %s", dir,
                                 std::strerror(errno)));
      }
    }
    if (S_ISLNK(st.st_mode)) {
      return Unexpected(Errorf("Refusing monitor domain socket directory %s: it is a symbolic link", dir));
    }
    if (!S_ISDIR(st.st_mode)) return Unexpected(Errorf("Refusing monitor domain socket directory %s: not a directory", dir));
    if (st.st_uid != 0 && st.st_uid != uid) {
      return Unexpected(Errorf("Refusing monitor domain socket directory %s: owned by uid %d, neither root nor the "
                               "metrics user",
                               dir, st.st_uid));
    }
    // The sticky bit makes no difference here: mode 01777 is refused as well.
    if ((st.st_mode & S_IWOTH) != 0) {
      return Unexpected(Errorf("Refusing monitor domain socket directory %s: writable by others", dir));
    }
  }
  int rc;
  do {
    rc = ::lchown(dir.c_str(), uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A missing directory has no ownership to change and no socket in it to remove.
    if (errno == ENOENT) return Ok();
    return Unexpected(Errorf("Unable to update ownership for monitor domain socket directory: %s", std::strerror(errno)));
  }
  // Only the default directory has its mode forced, for example from 0755 to 0700; one named by
  // the setting keeps its own.
  if (defaultPath && ::chmod(dir.c_str(), 0700) != 0) {
    return Unexpected(Errorf("Unable to update ownership for monitor domain socket directory: %s", std::strerror(errno)));
  }
  // Binding a Unix socket fails when the path already exists, so a leftover from an earlier run
  // has to go. ENOENT just means there was none.
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
    return Unexpected(Errorf("Unable to remove monitor domain socket: %s", std::strerror(errno)));
  }
  return Ok();
}

Manager::Manager(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debug,
                 std::shared_ptr<const config::Configuration> cfg, ManagerOptions options)
    : logger_(std::move(logger)), debug_(std::move(debug)), cfg_(std::move(cfg)), options_(std::move(options)) {
  if (options_.monitorPath.empty()) options_.monitorPath = project::Path("ext/corvel-monitor");
}

Status Manager::RunOnce(const Context& ctx) {
  const config::MetricsConfig& m = cfg_->Metrics;
  auto who = metricsUser(*logger_, m.User);
  if (!who) return Unexpected(Errorf("Could not determine metrics user information: %s", who.error()));
  // The directory counts as the default one when the socket setting has no value.
  if (Status st = Setup(config::DomainSocket(m), !m.DomainSocketDeprecated.has_value(), who->uid, who->gid); !st) {
    return Unexpected(Errorf("Could not prepare the metrics system: %s", st.error()));
  }
  auto [out, errw] = logger::NewLoggerWriters(logger_->WithField("subprocess", "corvel-monitor"));

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  util::Command cmd;
  cmd.path = options_.monitorPath;
  const std::vector<std::string> args = GetArgs(m);
  debug_->Debugf("Using metrics process arguments: %v", args);
  cmd.args.push_back(cmd.path);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = BuildEnv(std::move(env), cfg_->Server.RemoveHalyardEnvVars);
  util::CmdKillOnExit(cmd, SIGKILL);
  if (who->switching) util::CmdAsUser(cmd, who->uid, who->gid);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other programs this process starts. A write end
  // held there would keep the pump from seeing end of file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
  }
  logger_->Infof("Starting metrics process.");
  // The parent's write ends are closed right after the spawn, whether it worked or not. Otherwise
  // the pumps would never reach end of file and the joins below would hang.
  auto pid = util::Spawn(cmd, util::SpawnFiles{-1, outPipe[1], errPipe[1], {}});
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::thread outPump = pump(outPipe[0], out);
  std::thread errPump = pump(errPipe[0], errw);
  Status result = Ok();
  if (!pid) {
    result = Unexpected(pid.error());
  } else {
    const pid_t child = *pid;
    // Ending the context kills the child, which lets the Wait below return.
    const uint64_t kill = ctx.OnDone([child] { ::kill(child, SIGKILL); });
    result = util::Wait(child);
    ctx.RemoveOnDone(kill);
  }
  // Joining before the return gets the child's remaining output written before Run logs the exit.
  outPump.join();
  errPump.join();
  return result;
}

void Manager::Run(const Context& ctx) {
  RestartDelayer delayer(options_.delays);
  while (true) {
    // Taken before the preparation steps, so a quick failure in the account lookup or in Setup
    // also counts as a short run and is retried with growing delays.
    const auto start = std::chrono::steady_clock::now();
    if (Status st = RunOnce(ctx); !st) {
      logger_->Errorf("Metrics process exited with error: %s", st.error());
    } else {
      logger_->Infof("Metrics process exited.");
    }
    if (ctx.Done()) {
      logger_->Infof("Metrics process run loop complete.");
      return;
    }
    const std::chrono::milliseconds delay = delayer.GetDelay(start);
    logger_->Infof("Metrics process will restart in %v seconds.", seconds(static_cast<double>(delay.count()) / 1000));
    if (ctx.Wait(Duration(delay))) {
      logger_->Infof("Leaving metrics run loop.");
      return;
    }
  }
}

void StartMonitor(const Context& ctx, std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debug) {
  auto cfg = config::Config();
  if (!cfg || !config::Enabled(cfg->Metrics)) return;
  auto manager = std::make_shared<Manager>(std::move(logger), std::move(debug), cfg);
  // The lambda holds a share of the manager, which keeps it alive for as long as the detached
  // thread runs.
  std::thread([manager, ctx] { manager->Run(ctx); }).detach();
}

}  // namespace halyard::monitor
