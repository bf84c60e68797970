/*
 * Turns a Proc record into one launcher job and starts it. SetExecutionParameters fills in the
 * script, directory and input, and has to come before Start. Start asks the maker for the job,
 * which leads through MakeScriptCmdMounted back to the record: its builder gives the program's
 * command line and reads the script path through the record's mounts. The plain environment stays
 * on the job, while trace context, session certificate and decrypted variables are sealed into a
 * payload inside the profile on the job's standard input. Close ends the common record first and
 * then deletes the temp directory.
 */
#include "job/sandboxed_proc/proc.h"

#include <cctype>
#include <filesystem>

#include "apps/runas/permitted.h"
#include "auth/passcache/passcache.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "job/capabilities/environment.h"
#include "job/common_proc/commands.h"
#include "job/manager.h"
#include "job/sandbox/profile.h"
#include "job/session/payload.h"
#include "keysmith/crypt/crypter.h"
#include "otel/api/propagation.h"
#include "project/project.h"
#include "util/crypt/session_tls.h"
#include "util/nlohmann_json.h"

namespace halyard::job::sandboxed_proc {

namespace {

// Binds a certificate provider to MakeScriptCmdMounted. The two factories below differ only in the
// provider they pass in, which must not be null because each job dereferences it.
class defaultScriptCommandMaker final : public ScriptCommandMaker {
 public:
  explicit defaultScriptCommandMaker(std::shared_ptr<const util::crypt::SessionTLSProvider> provider)
      : sessionTLSProvider_(std::move(provider)) {}
  Result<launcher::Job> MakeScriptCmd(const Context& ctx, const Proc& proc) const override {
    return MakeScriptCmdMounted(ctx, proc, *sessionTLSProvider_);
  }

 private:
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider_;
};

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for a negative char, which a byte
  // above 127 can be. Characters that are not letters pass through unchanged.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The trace context and the session certificate, sealed for the in-session
// helper; an empty list is still written as one.
Result<std::string> sessionPayload(const Context& ctx, const Proc& proc,
                                   const util::crypt::SessionTLSProvider& provider, const config::Configuration& cfg) {
  HY_TRY_ASSIGN(std::shared_ptr<session::DefaultEncrypter> encrypter, session::NewEncrypter(cfg.SessionPayloadKey()));
  session::InputPayload payload;
  // The program's own input has to travel in the payload, because the job's standard input is
  // taken by the sandbox profile.
  payload.Stdin = proc.Stdin();
  payload.Environment.emplace();
  std::map<std::string, std::string> trace;
  otel::api::MapCarrier carrier(trace);
  otel::api::InjectTraceContext(ctx, carrier);
  for (const auto& [key, value] : trace) {
    // Propagation keys are lower case, so they are raised to the usual form of a variable:
    // traceparent goes in as TRACEPARENT. Without an active trace the map may be empty and nothing
    // is added.
    HY_TRY(session::halyardSessionAddEnv(*encrypter, payload, upper(key), value));
  }
  HY_TRY_ASSIGN(util::crypt::SessionTLSTexts tls, provider.Generate());
  // Key and certificate go in as a pair or not at all. A provider that issues none returns empty
  // texts, which is not an error.
  if (!tls.sessionTLSKey.empty() && !tls.sessionTLSCert.empty()) {
    HY_TRY(session::halyardSessionAddEnv(*encrypter, payload, "SESSION_TLS_KEY", tls.sessionTLSKey));
    HY_TRY(session::halyardSessionAddEnv(*encrypter, payload, "SESSION_TLS_CERT", tls.sessionTLSCert));
  }
  // Opened here only to be sealed again: secrets stay out of the plain
  // environment, the profile and the job's log.
  if (!proc.EncryptedEnv().empty()) {
    // The crypter is needed only when there is something to open, so a configuration without one
    // still serves processes that have no encrypted variables.
    if (!cfg.Crypter()) return Unexpected(errors::New("no crypter for the encrypted environment"));
    HY_TRY_ASSIGN(keysmith::crypt::EnvMap opened,
                  keysmith::crypt::DecryptEnvironment(*cfg.Crypter(), proc.EncryptedEnv()));
    // These entries follow the trace and certificate ones. A single value that can't be decrypted
    // or sealed fails the whole payload, and with it the job.
    for (const auto& [name, value] : opened) HY_TRY(session::halyardSessionAddEnv(*encrypter, payload, name, value));
  }
  return payload.JSON();
}

}  // namespace

std::shared_ptr<const ScriptCommandMaker> NewDefaultScriptCommandMaker() {
  return std::make_shared<defaultScriptCommandMaker>(util::crypt::NewNoOpSessionTLSProvider());
}

std::shared_ptr<const ScriptCommandMaker> NewTLSEnabledScriptCommandMaker(
    std::shared_ptr<const util::crypt::SessionTLSProvider> provider) {
  return std::make_shared<defaultScriptCommandMaker>(std::move(provider));
}

// The run-as settings are split here: the account and the two flags go to the common record, while
// the session profile stays in this class for the PAM arguments. Each process gets a leak checker
// and a channel of its own. The builder and the maker must not be null, since their accessors
// dereference them.
Proc::Proc(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
           common_proc::RelIDs rels, std::string supervisor, const RunAsConfig& runAs, int64_t memoryLimit,
           EnvMap encryptedEnv, EnvMap extraEnv, std::shared_ptr<mounts::OwnersService> ownersService,
           std::shared_ptr<mounts::PermissionsManager> permissions, std::shared_ptr<Manager> jobman,
           store::storetypes::JobKey jobKey, store::storetypes::JobSecret jobSecret, std::string jobDir,
           std::string jobDirMounted, std::shared_ptr<auth::passcache::PassGetter> passGetter,
           std::shared_ptr<const CmdLineBuilder> builder, std::shared_ptr<const ScriptCommandMaker> maker)
    : common_proc::Proc(std::move(rels), util::NewLeakChecker(), util::MakeChannel<bool>(0), std::move(supervisor),
                        runAs.RunAs, runAs.Unprivileged, runAs.UserNamespace, memoryLimit, std::move(ownersService),
                        std::move(permissions), std::move(jobman), std::move(jobKey), std::move(jobSecret),
                        std::move(jobDir), std::move(jobDirMounted)),
      logger_(std::move(logger)),
      debugLogger_(std::move(debugLogger)),
      sessionProfile_(runAs.Profile),
      passGetter_(std::move(passGetter)),
      encryptedEnv_(std::move(encryptedEnv)),
      extraEnv_(std::move(extraEnv)),
      builder_(std::move(builder)),
      maker_(std::move(maker)) {}

std::unique_ptr<Proc> NewSandboxedProc(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger, common_proc::RelIDs rels,
    std::string supervisor, const RunAsConfig& runAs, int64_t memoryLimit, EnvMap encryptedEnv, EnvMap extraEnv,
    std::shared_ptr<mounts::OwnersService> ownersService, std::shared_ptr<mounts::PermissionsManager> permissions,
    std::shared_ptr<Manager> jobman, store::storetypes::JobKey jobKey, store::storetypes::JobSecret jobSecret,
    std::string jobDir, std::string jobDirMounted, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<const CmdLineBuilder> builder, std::shared_ptr<const ScriptCommandMaker> maker) {
  return std::make_unique<Proc>(std::move(logger), std::move(debugLogger), std::move(rels), std::move(supervisor),
                                runAs, memoryLimit, std::move(encryptedEnv), std::move(extraEnv),
                                std::move(ownersService), std::move(permissions), std::move(jobman), std::move(jobKey),
                                std::move(jobSecret), std::move(jobDir), std::move(jobDirMounted),
                                std::move(passGetter), std::move(builder), std::move(maker));
}

std::unique_ptr<Proc> NewSandboxedProc(const ProcServices& services, std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                       common_proc::RelIDs rels, std::string supervisor, const RunAsConfig& runAs,
                                       int64_t memoryLimit, store::storetypes::JobKey jobKey,
                                       store::storetypes::JobSecret jobSecret, std::string jobDir,
                                       std::string jobDirMounted, EnvMap encryptedEnv, EnvMap extraEnv,
                                       std::shared_ptr<const CmdLineBuilder> builder) {
  // The service pointers are copied, not moved, so one ProcServices can go on making processes
  // that share the same owners service, permissions, manager, password getter and maker.
  return NewSandboxedProc(zqlog::DefaultLogger(), std::move(debugLogger), std::move(rels), std::move(supervisor),
                          runAs, memoryLimit, std::move(encryptedEnv), std::move(extraEnv), services.ownersService,
                          services.permissions, services.jobman, std::move(jobKey), std::move(jobSecret),
                          std::move(jobDir), std::move(jobDirMounted), services.passGetter, std::move(builder),
                          services.maker);
}

Result<std::string> Proc::MountedScriptPath() const {
  // Resolved at the time of the call, so mounts must be in place before the job is made. With
  // /work mounted at /app, /work/s.sh comes back as /app/s.sh.
  return Mounts().Resolve(scriptPath_);
}

Status Proc::SetExecutionParameters(std::string scriptPath, std::string workingDirectory, std::string stdinText) {
  // Checked before anything is moved, so a refused call leaves the earlier script, directory and
  // input untouched.
  if (!IsStartable()) return Unexpected(errors::New("Can't add execution parameters to a started process"));
  scriptPath_ = std::move(scriptPath);
  workingDirectory_ = std::move(workingDirectory);
  stdin_ = std::move(stdinText);
  return Ok();
}

Status Proc::Start(const Context& ctx, const jobtag::Tag& tag, const std::optional<nlohmann::json>& attachment,
                   const std::vector<Option>& options) {
  if (!IsStartable()) return Unexpected(errors::New("proc was previously started"));
  // The job is made before Launch is reached, so a refused account, a missing password or a bad
  // supervisor string returns here with no process begun.
  HY_TRY_ASSIGN(launcher::Job job, maker_->MakeScriptCmd(ctx, *this));
  return Launch(tag, attachment, job, options);
}

void Proc::Close() {
  common_proc::Proc::Close();
  // Without a temp directory there is nothing to remove. That also covers a second Close, since
  // the first one clears the path.
  if (TempDir().empty()) return;
  // The path is copied before the record forgets it, as the removal and the log line below still
  // need it.
  std::string dir = TempDir();
  ClearTempDir();
  std::error_code ec;
  // The error_code overload reports a failed removal instead of throwing, so the failure is only
  // logged. remove_all deletes a symbolic link itself and leaves its target alone.
  std::filesystem::remove_all(dir, ec);
  if (ec) logger_->Errorf("Error cleaning temp dir %s: %s", dir, ec.message());
}

std::vector<launcher::EnvironmentValue> EnvironmentFromProc(const Proc& proc) {
  std::vector<launcher::EnvironmentValue> env;
  capabilities::BaseEnvironmentHelper base;
  // If the setup does not succeed, the list simply starts with the builder's variables.
  if (base.Setup(false)) env = base.Values();
  for (auto& v : proc.Builder().BuildEnvironment()) env.push_back(std::move(v));
  // Nothing is deduplicated: a name that appears in several sources is listed once for each, with
  // the extra variable last.
  for (const auto& [name, value] : proc.ExtraEnv()) env.push_back({name, value});
  return env;
}

Result<launcher::Job> MakeScriptCmdMounted(const Context& ctx, const Proc& proc,
                                           const util::crypt::SessionTLSProvider& provider) {
  auto cfg = config::Config();
  // This one configuration is used for the arguments and passed on to the payload, so both come
  // from the same settings.
  if (!cfg) return Unexpected(errors::New("no configuration"));
  launcher::Job job = launcher::NewJob("sandboxed-job", "Local", "", proc.RunAs());
  // The account is checked before a password is asked for or a secret opened, so an account that
  // is not permitted costs neither.
  HY_TRY(apps::runas::IsRunAsPermitted(cfg->Applications.RunAs, proc.RunAs(),
                                       cfg->Applications.SharedRunAsUnixGroup));
  job.WorkingDirectory = proc.WorkingDirectory();
  const mounts::MountManager& mountList = proc.Mounts();
  // The directory is kept in two forms: the job holds the host path, and -W gets the path inside
  // the sandbox. With /work mounted at /app, /work/sub becomes /app/sub.
  const std::string mountedWorkDir = mountList.Resolve(proc.WorkingDirectory());
  job.Unprivileged = proc.Unprivileged();
  job.UserNamespace = proc.UserNamespace();
  // Zero means no limit, and the job then carries no limit list at all. Otherwise the number is
  // passed as text, 1048576 as "1048576".
  if (proc.MemoryLimit() != 0) {
    job.ResourceLimits.emplace().push_back({"memory", std::to_string(proc.MemoryLimit()), "", ""});
  }
  const std::string command = project::Path("ext/cellwarden");

  std::vector<std::string> args = {"-U", proc.RunAs(), "-G", cfg->Applications.SharedRunAsUnixGroup};
  std::string password;
  // Both conditions are needed: with another provider, or with sessions switched off, there is no
  // -P and the process's session profile has no effect.
  if (cfg->Authentication.Provider.Name() == "pam" && cfg->PAM.UseSession) {
    args.push_back("-P");
    if (proc.Profile() == SessionProfile::Authenticated) {
      args.push_back(cfg->PAM.AuthenticatedSessionService);
      auto got = proc.Passwords() ? proc.Passwords()->Get(proc.RunAs())
                                  : Result<std::string>(Unexpected(auth::passcache::PasswordNotFound));
      // A missing password getter and a failed lookup end alike, in a request to log in again; the
      // lookup's own error is not passed on.
      if (!got) return Unexpected(cerrors::NewLoginAgainError());
      password = *got;
    } else {
      args.push_back(cfg->PAM.SessionService);
    }
  }
  if (proc.UserNamespace()) args.push_back("--userns");
  // An unprivileged job gets neither mount arguments nor a temp size; both belong to the other
  // branch.
  if (proc.Unprivileged()) {
    args.push_back("--unprivileged");
  } else {
    HY_TRY_ASSIGN(std::vector<std::string> mountArgs, common_proc::MountsToSandboxArgs(mountList));
    args.insert(args.end(), mountArgs.begin(), mountArgs.end());
    // A configuration that was never resolved holds 0: the helper's own
    // default serves then.
    if (const auto size = cfg->Applications.JobTempSize.Get(); size > 0) {
      args.insert(args.end(), {"--tmp-size", std::to_string(size)});
    }
  }
  // Options for the helper end at "--". What follows is the command to run, and its order counts:
  // locale script, session word, supervisor words, then the program with its arguments.
  args.insert(args.end(), {"-W", mountedWorkDir, "--", project::Path("scripts/with-locale.sh"),
                           std::string(kSessionPlaceholder)});
  // The configured string is split into words, so "/usr/bin/env -u NOTHING" adds three arguments
  // and an empty string adds none.
  HY_TRY_ASSIGN(std::vector<std::string> supervisor, common_proc::ParseSupervisorArguments(proc.Supervisor()));
  args.insert(args.end(), supervisor.begin(), supervisor.end());
  HY_TRY_ASSIGN(CmdLine program, proc.Builder().BuildCmdLine(proc));
  args.push_back(program.Program);
  args.insert(args.end(), program.Args.begin(), program.Args.end());

  std::vector<launcher::EnvironmentValue> env = EnvironmentFromProc(proc);
  // The variables tied to this process follow the base, builder and extra ones; the telemetry
  // variables come last.
  env.push_back({"TMPDIR", proc.SandboxTempDir()});
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) env.push_back({name, proc.RunAs()});
  // A process without a home directory of its own uses its temp directory, so HOME and TMPDIR are
  // then equal.
  env.push_back({"HOME", proc.SandboxHomeDir().empty() ? proc.SandboxTempDir() : proc.SandboxHomeDir()});
  capabilities::PythonOTelHelper telemetry;
  telemetry.Setup(ctx, proc.JobKey(),
                  {proc.AppGUID(), proc.AppId(), proc.BundleId().Underlying(), proc.VariantId().Underlying()});
  env.insert(env.end(), telemetry.Values().begin(), telemetry.Values().end());
  job.Environment.values = std::move(env);

  HY_TRY_ASSIGN(std::string payload, sessionPayload(ctx, proc, provider, *cfg));
  // The profile is derived from the job, so the environment and the limits must already be set on
  // it. Fields assigned after this call do not reach the profile.
  sandbox::SandboxProfile profile = sandbox::JobToSandboxProfile(job, payload);
  // Filled only for an authenticated PAM session, the one branch that fetches a password. It goes
  // into the profile on standard input and not into the arguments.
  if (!password.empty()) profile.Password = password;

  job.Command = command;
  job.Args = std::move(args);
  job.Stdin = profile.JSON();
  return job;
}

namespace {

// Adapts Proc::Close, which returns nothing, to the Closer interface. It shares ownership, so the
// record lives at least as long as the closer, even after Close has run.
class procCloser final : public io::Closer {
 public:
  explicit procCloser(std::shared_ptr<Proc> proc) : proc_(std::move(proc)) {}
  Status Close() override {
    proc_->Close();
    return Ok();
  }

 private:
  std::shared_ptr<Proc> proc_;
};

}  // namespace

std::shared_ptr<io::Closer> NewProcCloser(std::shared_ptr<Proc> proc) {
  return std::make_shared<procCloser>(std::move(proc));
}

}  // namespace halyard::job::sandboxed_proc
