/*
 * Starts jobs as child processes of the server, either through the sandbox helper or directly
 * under the job's account. A start opens a key channel, builds the command, writes the job row,
 * spawns the child and then blocks until the content process id arrives on the channel. A detached
 * task waits for the child's end and completes the row, the log and the Process the caller holds.
 * The row is written before the spawn, so a running child has one, and a failed spawn finalizes it
 * on the spot. One class serves both ways, told apart by a flag set at construction.
 */
#include "job/runners/native.h"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "auth/passcache/passcache.h"
#include "cerrors/cerrors.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "config/runas.h"
#include "job/common_proc/commands.h"
#include "job/local_process.h"
#include "project/project.h"
#include "store/jobs.h"
#include "store/store.h"
#include "util/detached.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/osutils/oom_score.h"
#include "zqlog/debug_logger.h"

namespace halyard::job::runners {

Duration contentPidLimit = std::chrono::seconds(60);

// The result has two parts that travel apart: the argument list, and a profile that the caller
// sends on the helper's standard input. A forwarded password goes into the profile only, since a
// command line can be read by others through /proc.
Result<std::pair<std::vector<std::string>, sandbox::SandboxProfile>> buildCellwardenCommand(
    const config::Configuration& cfg, auth::passcache::PassGetter* passGetter, const std::string& sharedGroup,
    const launcher::Job& job) {
  sandbox::SandboxProfile profile = sandbox::JobToSandboxProfile(job, job.Stdin);
  std::vector<std::string> line = {project::Path("ext/cellwarden"), "-U", job.User, "-G", sharedGroup, "-W",
                                   job.WorkingDirectory};
  if (cfg.Applications.SandboxUserNamespace) line.push_back("--userns");
  const std::vector<launcher::Mount> mounts = job.Mounts.value_or(std::vector<launcher::Mount>{});
  for (const launcher::Mount& m : mounts) {
    // The sources are checked before any mount argument is built, so a single NFS mount among host
    // mounts refuses the whole job.
    if (!std::holds_alternative<launcher::HostMount>(m.MountSourceValue.Source)) {
      return Unexpected(errors::New("mount source is not a host mount"));
    }
  }
  HY_TRY_ASSIGN(std::vector<std::string> mountArgs, common_proc::MountsToSandboxArgs(mounts));
  line.insert(line.end(), mountArgs.begin(), mountArgs.end());
  // A configuration that was never resolved holds 0: the helper's own
  // default serves then.
  if (const auto size = cfg.Applications.JobTempSize.Get(); size > 0) {
    line.insert(line.end(), {"--tmp-size", std::to_string(size)});
  }
  // Each listener gets its own flag: a and b become -N a -N b.
  for (const std::string& listener : job.PrivateNetworkListeners) {
    line.push_back("-N");
    line.push_back(listener);
  }
  bool authenticated = false;
  if (cfg.Authentication.Provider.Name() == "pam" && cfg.PAM.UseSession) {
    // The authenticated service, and with it the password lookup below, applies only when
    // forwarding is on and the job runs as the current user. Jobs for other accounts get the plain
    // service and never touch the password cache.
    authenticated = cfg.PAM.ForwardPassword && job.RunningAsCurrentUser;
    line.push_back("-P");
    line.push_back(authenticated ? cfg.PAM.AuthenticatedSessionService : cfg.PAM.SessionService);
  }
  // Ends the helper's own options: a -d or -p among the job's arguments then belongs to the
  // program.
  line.push_back("--");
  line.push_back(job.Exe);
  if (job.Args) line.insert(line.end(), job.Args->begin(), job.Args->end());
  if (authenticated) {
    // A missing getter and a getter's failure come out as the same log-in-again error; the reason
    // itself is dropped.
    auto password = passGetter ? passGetter->Get(job.User) : Result<std::string>(Unexpected(errors::New("")));
    if (!password) return Unexpected(cerrors::NewLoginAgainError());
    profile.Password = *password;
  }
  return std::pair{std::move(line), std::move(profile)};
}

Result<UserIds> getUserIdAndGroups(const std::string& user) {
  HY_TRY_ASSIGN(config::UserRecord u, config::LookupUser(user));
  UserIds ids;
  // stoul throws on text that is no number or is too large; the catch turns that into an Error, as
  // callers here expect a Result and not an exception.
  try {
    ids.uid = static_cast<uid_t>(std::stoul(u.Uid));
    ids.gid = static_cast<gid_t>(std::stoul(u.Gid));
  } catch (...) {
    return Unexpected(Errorf("user: invalid ids %s:%s for %s", u.Uid, u.Gid, user));
  }
  // getgrouplist takes n as the room available and leaves in it the number of groups found. With
  // 40 groups the first call fails and sets n to 40, the vector grows from 32 to 40, and the
  // second call fills it.
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(user.c_str(), ids.gid, groups.data(), &n) >= 0) {
      // Cut to the real count: the unused slots hold 0, which would give the child root's group.
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // A failure that does not ask for more room cannot be cured by growing, and trying again would
    // loop forever.
    if (n <= static_cast<int>(groups.size())) {
      return Unexpected(Errorf("user: list groups for %s: %s", user, util::ErrnoText(errno)));
    }
    groups.resize(static_cast<size_t>(n));
  }
  ids.groups = std::move(groups);
  return ids;
}

namespace {

// What a started local job holds until it ends.
struct localJob {
  std::shared_ptr<LocalProcess> proc;
  // Closing a writer passes on a last line that has no newline, so both are closed on a failed
  // start as well as at the job's end.
  std::shared_ptr<io::WriteCloser> stdoutW, stderrW;
  // Changed by the start first and by the detached task afterwards; the start no longer touches it
  // once the task exists, so no lock is needed.
  store::JobRecord row;
};

// Holds shared services and the mode, nothing about a single job, so one runner can start many;
// what belongs to a job lives in localJob.
class localRunner : public ProcessRunner {
 public:
  localRunner(std::shared_ptr<store::Store> store, std::shared_ptr<util::crypt::CA> ca,
              std::shared_ptr<auth::passcache::PassGetter> passGetter, std::shared_ptr<zqlog::DebugLogger> debugLogger,
              bool sandboxed)
      : store_(std::move(store)),
        ca_(std::move(ca)),
        passGetter_(std::move(passGetter)),
        debugLogger_(std::move(debugLogger)),
        sandboxed_(sandboxed) {}

  Status Run(std::shared_ptr<jogger::Logger> logger, std::shared_ptr<hostport::HostPorter> sessionHostPorter,
             const JobIdentity& id, const launcher::Job& job) override {
    return runStarted(*this, store_, ca_, std::move(logger), std::move(sessionHostPorter), id, job);
  }

  Result<std::shared_ptr<Process>> Start(std::shared_ptr<jogger::Logger> logger, const JobIdentity& id,
                                         const launcher::Job& job,
                                         const std::vector<jobopt::Option>& options) override {
    return StartWithContext(Context::Background(), std::move(logger), id, job, options);
  }

  Result<std::shared_ptr<Process>> StartWithContext(const Context& ctx, std::shared_ptr<jogger::Logger> logger,
                                                    const JobIdentity& id, const launcher::Job& job,
                                                    const std::vector<jobopt::Option>& options) override;

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<util::crypt::CA> ca_;
  std::shared_ptr<auth::passcache::PassGetter> passGetter_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  bool sandboxed_;
};

Result<std::shared_ptr<Process>> localRunner::StartWithContext(const Context& ctx,
                                                               std::shared_ptr<jogger::Logger> logger,
                                                               const JobIdentity& id, const launcher::Job& job,
                                                               const std::vector<jobopt::Option>& options) {
  // One snapshot serves the whole start, so a configuration set meanwhile cannot mix into this
  // job.
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  const std::string jobDir = config::JobDir(cfg->Server, id.AppId, id.JobKey.String());
  HY_TRY_ASSIGN(session::KeyChannel ch, NewPidChannel(cfg->SessionPayloadKey(), jobDir));
  int helperEnd = ch.helperEnd;
  // Keeps the addresses and not the values of the descriptors, so that one closed early can be set
  // to -1 and left alone here. Every return below relies on this for the server's end.
  struct closer {
    int* fds[2];
    ~closer() {
      for (int* fd : fds) {
        if (*fd >= 0) ::close(*fd);
      }
    }
  } closeEnds{{&ch.serverEnd, &helperEnd}};

  LocalCommand lc;
  std::vector<std::string> args = job.Args.value_or(std::vector<std::string>{});
  // In the sandbox the helper is told the account by -U and reads the profile from its input.
  // Without it, the child itself switches to the looked-up ids and the program gets the job's own
  // Stdin.
  if (sandboxed_) {
    HY_TRY_ASSIGN(auto built, buildCellwardenCommand(*cfg, passGetter_.get(), id.SharedGroup, job));
    lc.cmd.args = std::move(built.first);
    lc.stdinText = built.second.JSON();
  } else {
    HY_TRY_ASSIGN(UserIds ids, getUserIdAndGroups(job.User));
    lc.cmd.args = {job.Exe};
    lc.cmd.args.insert(lc.cmd.args.end(), args.begin(), args.end());
    lc.stdinText = job.Stdin;
    util::CmdAsUserWithGroups(lc.cmd, ids.uid, ids.gid, ids.groups);
  }
  lc.cmd.path = lc.cmd.args.front();

  auto local = std::make_shared<localJob>();
  local->row = newJobRecord(id, job, jobopt::Apply(options), false);
  // Unknown accounts, foreign mounts and missing passwords have returned above and so leave no
  // row. From here on the job has one.
  HY_TRY(store::CreateJobRecord(*store_, local->row));
  HY_TRY(refuseWhenProxySecretReadable(*cfg, *logger, *store_, local->row, id, job));

  if (sandboxed_) {
    // Logs the arguments alone; the text for standard input may hold a password.
    if (debugLogger_) debugLogger_->Debugf("running command: %v", lc.cmd.args);
  } else {
    if (debugLogger_) {
      debugLogger_->Debugf("running command as user %s in directory %s: %v %v", job.User, job.WorkingDirectory,
                           job.Exe, args);
    }
  }
  local->stdoutW = jogger::NewLoggerWriter(logger, jogger::SourceStdout);
  local->stderrW = jogger::NewLoggerWriter(logger, jogger::SourceStderr);
  lc.cmd.env = job.Environment.ToStringPairs();
  lc.cmd.dir = job.WorkingDirectory;
  lc.stdout = local->stdoutW;
  lc.stderr = local->stderrW;
  // Becomes descriptor 3 in the child, the number a job has to name in its -key-fd argument.
  lc.fd3 = helperEnd;

  auto started = StartLocalProcess(std::move(lc));
  if (!started) {
    if (!sandboxed_ && debugLogger_) debugLogger_->Debugf("process did not start: %s", started.error());
    (void)local->stdoutW->Close();
    (void)local->stderrW->Close();
    // A row left running would count as a live job until a finalizer
    // noticed; it ends here with the start's error.
    local->row.EndTime = store::NullTime{std::chrono::system_clock::now(), true};
    local->row.Status = store::JobStatus::JobStatusFinalized;
    local->row.Error = store::NullString{started.error().Message(), true};
    if (auto s = store::UpdateJobRecord(*store_, local->row); !s) {
      // Only logged, so that the caller gets the start's error and not the store's.
      logger->Errorf("Unable to record the failed start of job %d-%s: %s", id.AppId, id.JobKey.String(), s.error());
    }
    return Unexpected(started.error());
  }
  local->proc = std::move(*started);
  ::close(helperEnd);
  // The child has its own copy. Had this one stayed open, a helper that died without writing could
  // leave the read below without an end of file. The -1 keeps closeEnds from closing a number that
  // may belong to another file by then.
  helperEnd = -1;

  // Kills the child but does not leave the function: the process is still returned and waited for,
  // and the caller sees a job that ended by SIGKILL.
  auto terminate = [&](const Error& why) {
    TerminateIncompleteLaunch(*local->proc, why,
                              [&](std::string_view format, const Error& e) { logger->Errorf(format, e); });
  };
  auto pid = AwaitContentPid(ch.serverEnd, contentPidLimit, local->proc->Pid());
  if (pid) {
    // Both ids go into the row together, so a row without a content process has no parent id
    // either.
    local->row.PPid = store::NullInt64{local->proc->Pid(), true};
    local->row.Pid = *pid;
    if (auto s = store::UpdateJobRecord(*store_, local->row); !s) {
      terminate(Errorf("Unable to record session process identifiers: %s", s.error()));
    }
  } else {
    terminate(pid.error());
  }
  // Zero means that no id arrived. A score that cannot be set is worth a warning only; the job
  // runs on without it.
  if (local->row.Pid != 0) {
    const int score = cfg->Applications.OOMScoreAdj.Get();
    if (auto s = util::osutils::WriteProcessOOMScoreAdj(static_cast<pid_t>(local->row.Pid), score); !s) {
      logger->Warnf("Unable to set oom_score_adj=%d for content process %d: %s", score, local->row.Pid, s.error());
    }
  }

  // The copy of the pointer keeps the child's handle alive as long as the Process can be asked to
  // signal it. Signals go to the started child, not to the content process beneath it.
  auto signal = [proc = local->proc](int sig) { return proc->Signal(sig); };
  auto process = std::make_shared<Process>(
      local->row.Id, static_cast<int>(local->row.Pid), std::string(hostport::NativeJobRemoteId),
      local->row.StartTime.Time, [signal] { return signal(SIGINT); }, [signal] { return signal(SIGKILL); });
  // Sent before the waiting task exists, so the start event cannot come after the completion
  // event.
  emitJobStartEvent(ctx, *logger, id.AppGuid, id.JobKey, id.Tag);
  // Captures by value, since this frame, and perhaps the runner, are gone while the job still
  // runs; that is why the store is copied out and this is not captured.
  util::Detach([ctx, logger, store = store_, process, local, id] {
    // The server's exit does not leave its children behind: the stop signal
    // kills the job, whose end is then recorded as any other.
    const Context stop = util::StopSignal();
    const uint64_t kill = stop.OnDone([proc = local->proc] { (void)proc->Signal(SIGKILL); });
    std::optional<Error> waitErr;
    if (auto w = local->proc->Wait(); !w) waitErr = w.error();
    // Unhooked once the child has ended, so a later stop of the server does not signal a finished
    // process.
    stop.RemoveOnDone(kill);
    // The writers are closed in a callback, at the moment completeJob chooses, because closing can
    // still add a last unfinished line to the log.
    completeJob(ctx, logger, store, *process, local->row, id, waitErr, exitCodeForNativeErr(waitErr), -1,
                [&] {
                  (void)local->stderrW->Close();
                  (void)local->stdoutW->Close();
                });
  });
  return process;
}

}  // namespace

std::shared_ptr<ProcessRunner> NewNativeRunner(std::shared_ptr<store::Store> store,
                                               std::shared_ptr<util::crypt::CA> ca,
                                               std::shared_ptr<auth::passcache::PassGetter> passGetter,
                                               std::shared_ptr<zqlog::DebugLogger> debugLogger) {
  return std::make_shared<localRunner>(std::move(store), std::move(ca), std::move(passGetter), std::move(debugLogger),
                                       true);
}

std::shared_ptr<ProcessRunner> NewUnmountedRunner(std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<util::crypt::CA> ca,
                                                  std::shared_ptr<zqlog::DebugLogger> debugLogger) {
  // No password getter: only the sandbox command asks for one.
  return std::make_shared<localRunner>(std::move(store), std::move(ca), nullptr, std::move(debugLogger), false);
}

}  // namespace halyard::job::runners
