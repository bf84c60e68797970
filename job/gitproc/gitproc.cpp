/*
 * Turns one git command into one sandboxed process and gives back its output and exit status. A
 * runner keeps the settings made through its setters; each RunSilent then sets up a job directory,
 * has the factory build the process, finishes the mounts, connects the output, starts it and waits
 * for its end or the time limit. The git environment is split in two: the plain variables come
 * from the command-line builder, the secret ones are encrypted by the factory. Setters must be
 * called before the run they are meant for, and their values stay for later runs.
 */
#include "job/gitproc/gitproc.h"

#include <chrono>
#include <sys/wait.h>

#include "config/accessors.h"
#include "config/configuration.h"
#include "git/environment.h"
#include "job/capabilities/directories.h"
#include "job/jobtag/jobtag.h"
#include "job/jogger/jogger.h"
#include "keysmith/crypt/crypter.h"
#include "util/exit_status.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/text_helpers.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::job::gitproc {
namespace {

using namespace std::chrono_literals;

// Joins the arguments for log text only. They are not quoted, so an argument with a blank reads
// like two.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Puts a newline between lines and one at the end: "a" and "b" give "a\nb\n". No lines at all give
// a single "\n", so callers can't take an empty string as the sign of no output.
std::string joinLines(const std::vector<std::string>& lines, bool stripStamps) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += stripStamps ? util::StripTimestamp(lines[i]) : lines[i];
  }
  return out + '\n';
}

// Ends the process record however RunSilent returns.
struct procCloser {
  sandboxed_proc::Proc* proc = nullptr;
  ~procCloser() {
    // Runs on early returns too, such as a failed mount or start. The closer is declared after the
    // owning pointer and so is destroyed first, while the process object still exists.
    if (proc != nullptr) proc->Close();
  }
};

// Holds the factory by reference, so the factory must outlive each runner it makes.
class gitRunner final : public git::Runner {
 public:
  gitRunner(GitProcFactory& factory, std::shared_ptr<zqlog::Logger> logger,
            std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<jogger::Logger> jobLog)
      : factory_(factory),
        logger_(std::move(logger)),
        outLogger_(std::move(jobLog)),
        debugLogger_(std::move(debugLogger)) {}

  void LogError(const std::string& command, const std::vector<std::string>& args, const Error& err,
                const std::string& stdoutText, const std::string& stderrText) override {
    // The two outputs go into fields of the entry, which keeps the message itself to one line with
    // the command and its error.
    logger_->WithFields({{"stdout_data", Value(stdoutText)}, {"stderr_data", Value(stderrText)}})
        ->Errorf("The command '%s %s' exited with error: %s", command, joinArgs(args), err.Message());
  }

  // Adds logging to RunSilent: a failure is logged with whatever output was gathered and returned
  // unchanged. On success stderr is dropped and stdout keeps its closing newline.
  Result<std::string> Run(const std::string& command, const std::vector<std::string>& args) override {
    git::RunOutput out;
    Status st = RunSilent(command, args, out);
    if (!st) {
      LogError(command, args, st.error(), out.Stdout, out.Stderr);
      return Unexpected(st.error());
    }
    return out.Stdout;
  }

  Status RunSilent(const std::string& command, const std::vector<std::string>& args, git::RunOutput& out) override;

  void SetCredentials(git::GitCredentials credentials) override { credentials_ = std::move(credentials); }
  void SetWorkingDirectory(std::string directory) override { workdir_ = std::move(directory); }
  void SetAddressPin(std::string pin) override { pin_ = std::move(pin); }
  void SetSharedPath(std::string path) override { shared_ = std::move(path); }
  const std::string& GetWorkingDirectory() const { return workdir_; }

 private:
  GitProcFactory& factory_;
  std::string workdir_;
  git::GitCredentials credentials_;
  std::string pin_;
  std::string shared_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<jogger::Logger> outLogger_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
};

Status gitRunner::RunSilent(const std::string& command, const std::vector<std::string>& args, git::RunOutput& out) {
  // Clears what an earlier call left, so a failure before the process starts reports empty output
  // and not old text.
  out = {};
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  HY_TRY_ASSIGN(mounts::Owners owners, factory_.Owners().NewOwnersForRuntime(0, "", ""));

  const bool unprivileged = cfg->GitProcsAreUnprivileged();
  // The user namespace setting counts only for privileged runs; an unprivileged run turns it off
  // whatever the configuration says.
  const bool userNamespace = cfg->Applications.SandboxUserNamespace && !unprivileged;
  capabilities::Directories dirs =
      unprivileged ? capabilities::LocalUnmountedDirectories() : capabilities::LocalDirectories();
  capabilities::JobDirHelper jobDir;
  // Must come before the process is built, which takes its key and both of its directory names
  // from here.
  HY_TRY(jobDir.Setup(0, owners, dirs, nullptr));
  // An unprivileged run mounts nothing, so the process sees the job directory under its local
  // name. Otherwise it sees the container name that the log mount below uses.
  const std::string mountedJobDir = unprivileged ? jobDir.LocalDir() : jobDir.ContainerDir();

  HY_TRY_ASSIGN(std::unique_ptr<sandboxed_proc::Proc> proc,
                factory_.NewGitProc(logger_, debugLogger_, command, args, credentials_, pin_,
                                    cfg->Applications.Supervisor,
                                    {owners.ProcessUser.Name, unprivileged, userNamespace,
                                     sandboxed_proc::SessionProfile::Standard},
                                    jobDir.Key(), jobDir.LocalDir(), mountedJobDir));
  procCloser closer{proc.get()};
  // Without a directory of its own choosing, git works in its job directory.
  HY_TRY(proc->SetExecutionParameters("", workdir_.empty() ? jobDir.LocalDir() : workdir_, ""));
  // Exactly one of the two finalize calls is made, and before Start. Mounts have to be added ahead
  // of FinalizeMounts, and the unprivileged branch adds none, not even the shared path.
  if (unprivileged) {
    HY_TRY(proc->FinalizeNoMounts());
  } else {
    HY_TRY(mounts::MountJobLogs(jobDir.LocalDir(), mountedJobDir, proc->Mounts()));
    HY_TRY(mounts::MountGitCacheDir(*cfg, config::GitCacheDir(cfg->Server), proc->Mounts()));
    // At its own path: git is handed the host's name for it.
    if (!shared_.empty()) {
      if (auto added = proc->Mounts().Add(shared_, shared_, true); !added) return Unexpected(added.error());
    }
    HY_TRY(proc->FinalizeMounts());
  }

  auto captureOut = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  auto captureErr = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  // The listeners go on a copy, so the caller's job log does not collect a new pair with each git
  // command.
  std::shared_ptr<jogger::Logger> copy = outLogger_->Copy();
  // Each capture listens to one source, which keeps stdout and stderr apart although both pass
  // through the same logger.
  copy->AddListener({jogger::NewListener(jogger::NewWrappedLogger(captureOut), {std::string(jogger::SourceStdout)}),
                     jogger::NewListener(jogger::NewWrappedLogger(captureErr), {std::string(jogger::SourceStderr)})});
  auto stdoutWriter = jogger::NewLoggerWriter(copy, jogger::SourceStdout);
  auto stderrWriter = jogger::NewLoggerWriter(copy, jogger::SourceStderr);
  // Both streams are connected before Start, so that early output is not missed.
  HY_TRY(proc->SetStdout(stdoutWriter));
  HY_TRY(proc->SetStderr(stderrWriter));

  HY_TRY(proc->Start(Context::Background(), jobtag::Tag(jobtag::Git), std::nullopt, {}));

  // A remote that stalls would otherwise hold its deployment or bundle task
  // for ever.
  const Duration limit = cfg->Git.CommandTimeout.Get();
  std::optional<Error> timedOut;
  // With a limit set, the wait itself happens inside this condition. A closed channel means that
  // the process ended in time; any other result counts as a timeout. A limit of zero or less skips
  // the wait here and goes to the unlimited one below.
  if (limit.ns > 0 && proc->CloseChannel()->ReceiveFor(limit).status != util::RecvStatus::kClosed) {
    timedOut = Errorf("git %s timed out after %v", args.empty() ? std::string() : args.front(), limit);
    // A failed kill is only logged; the caller still gets the timeout error.
    if (Status killed = proc->Kill(); !killed) {
      logger_->Errorf("Error stopping git process: %s", killed.error().Message());
    }
  }
  if (timedOut) {
    // This second wait is bounded too, so a process that outlives the kill holds the caller for at
    // most 60 more seconds here.
    proc->CloseChannel()->ReceiveFor(Duration(60s));  // the killed job's end
  } else if (limit.ns <= 0) {
    proc->CloseChannel()->Receive(Context::Background());  // no limit configured
  }
  // Both writers are closed before the captured messages are read. A close error is logged and
  // does not change the command's result.
  if (Status st = stdoutWriter->Close(); !st) logger_->Errorf("Error closing stdout: %s", st.error().Message());
  if (Status st = stderrWriter->Close(); !st) logger_->Errorf("Error closing stderr: %s", st.error().Message());

  // Callers use stdout as git's answer, so the stamps are taken off its lines; stderr keeps them.
  // Both are filled before the error checks below, which lets Run log the output of a failed
  // command.
  out.Stdout = joinLines(captureOut->Messages(), true);
  out.Stderr = joinLines(captureErr->Messages(), false);
  if (debugLogger_ != nullptr && debugLogger_->Enabled()) {
    debugLogger_->Base()
        ->WithFields({{"stdout_data", Value(out.Stdout)}, {"stderr_data", Value(out.Stderr)}})
        ->Debugf("git proc");
  }
  // Checked first, so a killed command reports the timeout and not the error that its killing
  // caused.
  if (timedOut) return Unexpected(*timedOut);
  if (proc->Error()) {
    // The job's error may come wrapped; callers tell git's exit statuses
    // apart, so the status is put where ExitCodeFromError finds it.
    if (util::ExitCodeFromError(*proc->Error()).second || proc->ExitCode() <= 0) {
      // Returned as it is when it already carries an exit status, or when there is no positive
      // code to build one from.
      return Unexpected(*proc->Error());
    }
    // W_EXITCODE packs the code as wait() would report it: 128 with signal 0 becomes 128 * 256 =
    // 32768, from which WEXITSTATUS reads 128 again.
    return Unexpected(util::NewExitError(proc->ProcID(), W_EXITCODE(proc->ExitCode(), 0)));
  }
  return Ok();
}

}  // namespace

Result<sandboxed_proc::CmdLine> CmdLineBuilder::BuildCmdLine(const sandboxed_proc::CmdLineBuilderData&) const {
  return sandboxed_proc::CmdLine{gitExecutable_, args_};
}

std::vector<launcher::EnvironmentValue> CmdLineBuilder::BuildEnvironment() const {
  std::vector<launcher::EnvironmentValue> env;
  auto cfg = config::Config();
  // Without a configuration the list is empty and no error is raised, as this interface has no way
  // to return one.
  if (!cfg) return env;
  git::EnvironmentHelper helper;
  helper.Setup(*cfg, credentials_, pin_);
  // Takes only the helper's plain values. NewGitProc gives the same credentials and pin to a
  // helper of its own and encrypts the secret ones.
  for (const auto& v : helper.Values()) env.push_back({v.Name, v.Value});
  return env;
}

GitProcFactory::GitProcFactory(sandboxed_proc::ProcServices services) : services_(std::move(services)) {}

std::unique_ptr<git::Runner> GitProcFactory::NewGitRunner(std::shared_ptr<zqlog::Logger> logger,
                                                          std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                          std::shared_ptr<jogger::Logger> jobLog) {
  // The runner keeps a reference to this factory, not a share in it, so the caller must hold on to
  // the factory.
  return std::make_unique<gitRunner>(*this, std::move(logger), std::move(debugLogger), std::move(jobLog));
}

Result<std::unique_ptr<sandboxed_proc::Proc>> GitProcFactory::NewGitProc(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger, std::string gitExecutable,
    std::vector<std::string> args, const git::GitCredentials& credentials, std::string pin, std::string supervisor,
    const sandboxed_proc::RunAsConfig& runAs, store::storetypes::JobKey jobKey, std::string jobDir,
    std::string jobDirMounted) const {
  sandboxed_proc::EnvMap sealed;
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  git::EnvironmentHelper helper;
  helper.Setup(*cfg, credentials, pin);
  // A crypter is required only when there is something to encrypt. A command without secrets runs
  // without one and passes on an empty map.
  if (!helper.Secrets().empty()) {
    // Fails here so that the command is not started with its credentials left out.
    if (!cfg->Crypter()) return Unexpected(errors::New("no crypter for the git credentials"));
    keysmith::crypt::EnvMap plain;
    for (const auto& v : helper.Secrets()) plain[v.Name] = v.Value;
    HY_TRY(keysmith::crypt::ExtendEncryptedEnv(*cfg->Crypter(), sealed, plain, true));
  }
  return sandboxed_proc::NewSandboxedProc(
      std::move(logger), std::move(debugLogger), common_proc::RelIDs{}, std::move(supervisor), runAs, 0,
      std::move(sealed), {}, services_.ownersService, services_.permissions, services_.jobman, std::move(jobKey),
      store::storetypes::JobSecret(""), std::move(jobDir), std::move(jobDirMounted), services_.passGetter,
      std::make_shared<CmdLineBuilder>(std::move(gitExecutable), std::move(args), credentials, std::move(pin)),
      services_.maker);
}

std::shared_ptr<GitProcFactory> NewGitProcFactory(sandboxed_proc::ProcServices services) {
  return std::make_shared<GitProcFactory>(std::move(services));
}

}  // namespace halyard::job::gitproc
