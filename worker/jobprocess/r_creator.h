// Interactive R content (applications and interactive documents of modes
// 1, 2 and 13): in the server one job per worker under the in-session
// helper; in the engine runner one sandboxed R process per worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "util/record_fields.h"
#include "worker/jobprocess/r_job.h"
#include "worker/preflight.h"
#include "worker/process.h"

namespace halyard {
namespace job::rproc {
// Declared and not included, because only shared pointers to it appear in this header. Code that
// calls the factory needs the full header.
class RProcFactory;
}
}  // namespace halyard

namespace halyard::worker {
namespace appspec {
class AppMetadataProvider;
}

// What run_app.R reads from its standard input, one DCF line per field.
struct BriscaInput {
  std::string HalyardDir;
  std::string Version;
  std::string InstalledRVersion;
  std::string RPackageManager;
  // The job path sets this from the command context, since the path depends on how the bookmarks
  // are mounted.
  std::string BookmarkDir;
  std::string Host;
  // Zero means not filled yet, as NewBriscaInput itself assigns no port.
  int Port = 0;
  // Passed to R in plain text on standard input and not on the command line. Anything that prints
  // the record must go through the debug form, which blanks it.
  std::string SharedSecret;
  std::string WorkerId;
  // The mode's name as text from AppModeToString, not its number.
  std::string AppMode;
  // Copied unchanged from the server's HtmlInclude setting.
  std::string HTMLInclude;
  bool ErrorSanitization = false;
  // False from NewBriscaInput; the job path turns it on.
  bool TraceFlushReact = false;
  // True exactly when ReconnectMs is above zero, so the two must be set together.
  bool Reconnect = false;
  // Whole milliseconds, rounded down from a timeout held in nanoseconds. The 64-bit type keeps
  // long timeouts from overflowing.
  int64_t ReconnectMs = 0;
  // A JSON list held as one string, because each field is a single DCF value.
  std::string DisabledProtocols;
  std::string ForcePandocVersion;
  std::string MinimumPandoc2ProsedownVersion;
  std::string MinimumPandoc211ProsedownVersion;
  std::string Pandoc1Dir;
  std::string Pandoc2Dir;
  std::string Pandoc211Dir;
  std::string InstalledPythonVersion;
  std::string PythonExecutable;
  std::string PythonEnvironmentManager;
  std::string RLibraryDir;

  // Gives the encoder and the debug output their keys, values and order. There are 26 entries: the
  // eighteen of PipewrightAPIInput in the same relative order, and eight more for bookmarks, mode,
  // page, error, trace, reconnection and protocol settings. A member added above without an entry
  // here is left out of the record.
  static constexpr auto Fields() {
    using util::Field;
    using B = BriscaInput;
    return std::tuple{Field("HalyardDir", &B::HalyardDir),
                      Field("Version", &B::Version),
                      Field("InstalledRVersion", &B::InstalledRVersion),
                      Field("RPackageManager", &B::RPackageManager),
                      Field("BookmarkDir", &B::BookmarkDir),
                      Field("Host", &B::Host),
                      Field("Port", &B::Port),
                      Field("SharedSecret", &B::SharedSecret),
                      Field("WorkerId", &B::WorkerId),
                      Field("AppMode", &B::AppMode),
                      Field("HTMLInclude", &B::HTMLInclude),
                      Field("ErrorSanitization", &B::ErrorSanitization),
                      Field("TraceFlushReact", &B::TraceFlushReact),
                      Field("Reconnect", &B::Reconnect),
                      Field("ReconnectMs", &B::ReconnectMs),
                      Field("DisabledProtocols", &B::DisabledProtocols),
                      Field("ForcePandocVersion", &B::ForcePandocVersion),
                      Field("MinimumPandoc2ProsedownVersion", &B::MinimumPandoc2ProsedownVersion),
                      Field("MinimumPandoc211ProsedownVersion", &B::MinimumPandoc211ProsedownVersion),
                      Field("Pandoc1Dir", &B::Pandoc1Dir),
                      Field("Pandoc2Dir", &B::Pandoc2Dir),
                      Field("Pandoc211Dir", &B::Pandoc211Dir),
                      Field("InstalledPythonVersion", &B::InstalledPythonVersion),
                      Field("PythonExecutable", &B::PythonExecutable),
                      Field("PythonEnvironmentManager", &B::PythonEnvironmentManager),
                      Field("RLibraryDir", &B::RLibraryDir)};
  }
};

// The fields every program fills alike: the version, the worker's secret
// and identity, the mode and the configured page, reconnection and pandoc
// settings.
BriscaInput NewBriscaInput(const AppSpec& spec, const std::string& sharedSecret, const WorkerId& workerId);

// The record as JSON under its field names, the secret blanked; fails on
// text that is not UTF-8.
[[nodiscard]] Result<std::string> BriscaInputDebugJSON(const BriscaInput& input);

// "R support is not available.", 403: the engine runner's refusal while R
// is off.
Error NewRUnavailableEngineError();

// Holds what the two creators share, the claim rule and the preflight, and leaves Create to them.
// Since both inherit CanCreate, the server and the engine runner accept the same modes.
class briscaBaseProcessCreator : public ProcessCreator, public ProcessPreflight {
 public:
  briscaBaseProcessCreator(std::shared_ptr<store::Store> cstore, std::shared_ptr<PreflightFactory> preflightFactory)
      : cstore_(std::move(cstore)), preflightFactory_(std::move(preflightFactory)) {}
  // Modes 1, 2 and 13, container content or not; nothing else, so content
  // no creator claims is refused rather than run as R.
  bool CanCreate(const AppSpec& spec) override;
  // The mode's pre-render runner; its error unchanged.
  [[nodiscard]] Status Preflight(std::shared_ptr<job::jogger::Logger> logger, const AppSpec& spec) override;

 protected:
  // Protected because both derived constructors read it: one passes it to its assembler, the other
  // makes a token creator only when it is not null.
  std::shared_ptr<store::Store> cstore_;
  // May be null, in which case Preflight succeeds without running anything.
  std::shared_ptr<PreflightFactory> preflightFactory_;
};

// The server's creator. It keeps no state for a single worker, so one instance can make many jobs;
// what belongs to a worker arrives through the arguments of Create.
class BriscaProcessCreator final : public briscaBaseProcessCreator {
 public:
  // The password getter comes from the caller here, whereas the API creator takes none.
  BriscaProcessCreator(std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
                       std::shared_ptr<job::mounts::OwnersService> ownersService,
                       std::shared_ptr<auth::passcache::PassGetter> passGetter,
                       std::shared_ptr<job::runners::Context> runnerCtx,
                       std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
                       std::shared_ptr<cruntime::Environments> environments,
                       std::shared_ptr<zqlog::DebugLogger> debugLogger,
                       std::shared_ptr<appspec::AppMetadataProvider> metadataProvider,
                       std::shared_ptr<PreflightFactory> preflightFactory,
                       std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);

  // Fails with the assembler's error, or with the input callback's error where the assembler
  // passes that on. The scope is handed to the assembler along with the job.
  [[nodiscard]] Result<std::shared_ptr<Process>> Create(const Context& ctx,
                                                        std::shared_ptr<job::jogger::Logger> logger,
                                                        const AppSpec& spec, const std::string& sharedSecret,
                                                        const WorkerId& workerId,
                                                        std::shared_ptr<util::CloseScope> scope,
                                                        std::shared_ptr<events::PrescientEmitter> bus) override;

 private:
  std::shared_ptr<appspec::AppMetadataProvider> metadataProvider_;
  // Built from the base class's cstore_ and the constructor's remaining arguments, so the base
  // must have its store before this member is initialised.
  RJobAssembler assembler_;
};

// The engine runner's creator: one sandboxed R process per worker, started
// directly, with no job runner and no in-session helper.
class BriscaNativeProcessCreator final : public briscaBaseProcessCreator {
 public:
  // Takes no CA, runner context or session TLS provider, because no job is submitted and no helper
  // has to be reached.
  BriscaNativeProcessCreator(std::shared_ptr<store::Store> cstore,
                             std::shared_ptr<job::mounts::OwnersService> ownersService,
                             std::shared_ptr<cruntime::Environments> environments,
                             std::shared_ptr<job::rproc::RProcFactory> rprocf,
                             std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
                             std::shared_ptr<appspec::AppMetadataProvider> metadataProvider,
                             std::shared_ptr<PreflightFactory> preflightFactory);

  // Fails outside the engine edition first, then with the 403 error while R is off, and only then
  // begins to prepare the process. The scope is lent to the preparation by reference, and the bus
  // goes to the start, which is also given the launch and exit event builders.
  [[nodiscard]] Result<std::shared_ptr<Process>> Create(const Context& ctx,
                                                        std::shared_ptr<job::jogger::Logger> logger,
                                                        const AppSpec& spec, const std::string& sharedSecret,
                                                        const WorkerId& workerId,
                                                        std::shared_ptr<util::CloseScope> scope,
                                                        std::shared_ptr<events::PrescientEmitter> bus) override;

  // The record as JSON with the secret blanked, on the debug log only.
  void DebugBriscaInput(std::string_view message, const BriscaInput& input) const;

 private:
  // Made in the constructor and tied to the R process debug region.
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  std::shared_ptr<job::mounts::OwnersService> ownersService_;
  std::shared_ptr<cruntime::Environments> environments_;
  std::shared_ptr<job::rproc::RProcFactory> rprocf_;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner_;
  // Null when the creator has no store. It is passed on with the other parts either way, so code
  // that uses it has to allow for null.
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> contentSessionTokenCreator_;
  std::shared_ptr<appspec::AppMetadataProvider> metadataProvider_;
};

// The store may be null, which leaves content without session tokens. A null preflight factory is
// accepted too and turns the preflight into a plain success.
std::shared_ptr<BriscaNativeProcessCreator> NewBriscaNativeProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<job::mounts::OwnersService> ownersService,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<job::rproc::RProcFactory> rprocf,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider,
    std::shared_ptr<PreflightFactory> preflightFactory);

// A null preflight factory is accepted here as well, with the same effect on Preflight.
std::shared_ptr<BriscaProcessCreator> NewBriscaProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<job::runners::Context> runnerCtx, std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<zqlog::DebugLogger> debugLogger,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider, std::shared_ptr<PreflightFactory> preflightFactory,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);

}  // namespace halyard::worker
