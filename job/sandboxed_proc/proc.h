// A program run on this host under the sandbox helper, fronted by the
// in-session helper and the configured supervisor. The record adds to the
// common one what the process needs before it starts and turns it into one
// launcher job whose command is the sandbox helper; a pluggable builder
// supplies the program's own command line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "job/common_proc/proc.h"
#include "launcher/job.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/io.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::auth::passcache {
class PassGetter;
}
namespace halyard::util::crypt {
class SessionTLSProvider;
}

namespace halyard::job::sandboxed_proc {

// The PAM session the sandbox helper opens: the standard one, or the
// logged-in user's authenticated one (which needs the cached password).
enum class SessionProfile : int { Standard = 0, Authenticated = 1 };

struct RunAsConfig {
  std::string RunAs;
  bool Unprivileged = false;
  bool UserNamespace = false;
  SessionProfile Profile = SessionProfile::Standard;
};

class CmdLineBuilderData {
 public:
  virtual ~CmdLineBuilderData() = default;
  // The script path as the sandboxed program sees it.
  [[nodiscard]] virtual Result<std::string> MountedScriptPath() const = 0;
};

struct CmdLine {
  std::string Program;
  std::vector<std::string> Args;
};

class CmdLineBuilder {
 public:
  virtual ~CmdLineBuilder() = default;
  [[nodiscard]] virtual Result<CmdLine> BuildCmdLine(const CmdLineBuilderData& data) const = 0;
  // The program's own plain variables.
  virtual std::vector<launcher::EnvironmentValue> BuildEnvironment() const = 0;
};

class Proc;

class ScriptCommandMaker {
 public:
  virtual ~ScriptCommandMaker() = default;
  [[nodiscard]] virtual Result<launcher::Job> MakeScriptCmd(const Context& ctx, const Proc& proc) const = 0;
};

// No session certificate.
std::shared_ptr<const ScriptCommandMaker> NewDefaultScriptCommandMaker();
// A session key and certificate from provider for every job.
std::shared_ptr<const ScriptCommandMaker> NewTLSEnabledScriptCommandMaker(
    std::shared_ptr<const util::crypt::SessionTLSProvider> provider);

using EnvMap = std::map<std::string, std::string>;

class Proc : public common_proc::Proc, public CmdLineBuilderData {
 public:
  // Prefer NewSandboxedProc.
  Proc(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
       common_proc::RelIDs rels, std::string supervisor, const RunAsConfig& runAs, int64_t memoryLimit,
       EnvMap encryptedEnv, EnvMap extraEnv, std::shared_ptr<mounts::OwnersService> ownersService,
       std::shared_ptr<mounts::PermissionsManager> permissions, std::shared_ptr<Manager> jobman,
       store::storetypes::JobKey jobKey, store::storetypes::JobSecret jobSecret, std::string jobDir,
       std::string jobDirMounted, std::shared_ptr<auth::passcache::PassGetter> passGetter,
       std::shared_ptr<const CmdLineBuilder> builder, std::shared_ptr<const ScriptCommandMaker> maker);

  const CmdLineBuilder& Builder() const { return *builder_; }
  const ScriptCommandMaker& Maker() const { return *maker_; }
  SessionProfile Profile() const { return sessionProfile_; }
  auth::passcache::PassGetter* Passwords() const { return passGetter_.get(); }
  const EnvMap& EncryptedEnv() const { return encryptedEnv_; }
  const EnvMap& ExtraEnv() const { return extraEnv_; }
  const std::string& ScriptPath() const { return scriptPath_; }
  const std::string& WorkingDirectory() const { return workingDirectory_; }
  const std::string& Stdin() const { return stdin_; }

  // Never fails: a path outside every mount is its own view.
  [[nodiscard]] Result<std::string> MountedScriptPath() const override;
  // Only while new: "Can't add execution parameters to a started process".
  [[nodiscard]] Status SetExecutionParameters(std::string scriptPath, std::string workingDirectory,
                                              std::string stdinText);
  // "proc was previously started" once started; nothing is launched when
  // the maker fails, and the record stays startable.
  [[nodiscard]] Status Start(const Context& ctx, const jobtag::Tag& tag,
                             const std::optional<nlohmann::json>& attachment, const std::vector<Option>& options);
  // Closes the common record and removes the workspace; links in it are
  // removed, never followed. Never fails.
  void Close();

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  SessionProfile sessionProfile_;
  std::shared_ptr<auth::passcache::PassGetter> passGetter_;
  EnvMap encryptedEnv_;
  EnvMap extraEnv_;
  std::shared_ptr<const CmdLineBuilder> builder_;
  std::shared_ptr<const ScriptCommandMaker> maker_;
  std::string scriptPath_, workingDirectory_, stdin_;
};

std::unique_ptr<Proc> NewSandboxedProc(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger, common_proc::RelIDs rels,
    std::string supervisor, const RunAsConfig& runAs, int64_t memoryLimit, EnvMap encryptedEnv, EnvMap extraEnv,
    std::shared_ptr<mounts::OwnersService> ownersService, std::shared_ptr<mounts::PermissionsManager> permissions,
    std::shared_ptr<Manager> jobman, store::storetypes::JobKey jobKey, store::storetypes::JobSecret jobSecret,
    std::string jobDir, std::string jobDirMounted, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<const CmdLineBuilder> builder, std::shared_ptr<const ScriptCommandMaker> maker);

// What a process factory hands every process it makes.
struct ProcServices {
  std::shared_ptr<mounts::OwnersService> ownersService;
  std::shared_ptr<mounts::PermissionsManager> permissions;
  std::shared_ptr<Manager> jobman;
  std::shared_ptr<auth::passcache::PassGetter> passGetter;
  std::shared_ptr<const ScriptCommandMaker> maker;
};

// A process of a factory: the default logger and the factory's services.
std::unique_ptr<Proc> NewSandboxedProc(const ProcServices& services, std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                       common_proc::RelIDs rels, std::string supervisor, const RunAsConfig& runAs,
                                       int64_t memoryLimit, store::storetypes::JobKey jobKey,
                                       store::storetypes::JobSecret jobSecret, std::string jobDir,
                                       std::string jobDirMounted, EnvMap encryptedEnv, EnvMap extraEnv,
                                       std::shared_ptr<const CmdLineBuilder> builder);

// The plain environment: the server's base, the builder's, then the extra
// variables.
std::vector<launcher::EnvironmentValue> EnvironmentFromProc(const Proc& proc);

// A closer for a scope that owns proc: Close closes the record and never
// fails.
std::shared_ptr<io::Closer> NewProcCloser(std::shared_ptr<Proc> proc);

// The sandbox-helper job for proc, with a session key and certificate when
// provider issues them. The encrypted variables are opened only to be sealed
// into the in-session payload, so no secret sits in the job's plain
// environment, its profile or its log; there they override plain ones.
[[nodiscard]] Result<launcher::Job> MakeScriptCmdMounted(const Context& ctx, const Proc& proc,
                                                         const util::crypt::SessionTLSProvider& provider);

}  // namespace halyard::job::sandboxed_proc
