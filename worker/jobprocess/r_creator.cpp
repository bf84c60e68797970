#include "worker/jobprocess/r_creator.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "apps/apikey/provisioner.h"
#include "apps/runas/permissions.h"
#include "auth/jwt/tokens.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/integration_env.h"
#include "job/jogger/jogger.h"
#include "job/mounts/mounts.h"
#include "job/rproc/rproc.h"
#include "job/session/token_refresher.h"
#include "keysmith/crypt/crypter.h"
#include "logger/debug/regions.h"
#include "metrics/events/event.h"
#include "project/project.h"
#include "util/dcf.h"
#include "versioning/constraint.h"
#include "worker/addressable_proc.h"
#include "worker/appspec/filter_environment.h"
#include "worker/appspec/metadata.h"
#include "worker/jobprocess/native_parts.h"
#include "worker/jobprocess/r_input.h"
#include "zqlog/debug_logger.h"

namespace halyard::worker {
namespace {

namespace cap = job::capabilities;

}  // namespace

BriscaInput NewBriscaInput(const AppSpec& spec, const std::string& sharedSecret, const WorkerId& workerId) {
  auto cfg = config::Config();
  const int64_t reconnectMs = cfg->Client.ReconnectTimeout.Get().ns / 1'000'000;
  BriscaInput in;
  FillCommonRInput(in, sharedSecret, workerId);
  in.AppMode = apptypes::AppModeToString(spec.Mode);
  in.HTMLInclude = cfg->Server.HtmlInclude;
  in.ErrorSanitization = cfg->Applications.BriscaErrorSanitization;
  in.Reconnect = reconnectMs > 0;
  in.ReconnectMs = reconnectMs;
  return in;
}

Result<std::string> BriscaInputDebugJSON(const BriscaInput& input) {
  nlohmann::ordered_json j;
  std::apply([&](const auto&... f) { ((j[std::string(f.name)] = f.Get(input)), ...); }, BriscaInput::Fields());
  j["SharedSecret"] = "";
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(errors::New(e.what()));
  }
}

Error NewRUnavailableEngineError() { return cerrors::NewDescriptiveError(403, "R support is not available.", ""); }

bool briscaBaseProcessCreator::CanCreate(const AppSpec& spec) {
  using apptypes::AppMode;
  return spec.Mode == AppMode::Brisca || spec.Mode == AppMode::XdmBrisca || spec.Mode == AppMode::ScrivelBrisca;
}

Status briscaBaseProcessCreator::Preflight(std::shared_ptr<job::jogger::Logger> logger, const AppSpec& spec) {
  if (preflightFactory_ == nullptr) return Ok();
  return preflightFactory_->NewRunner(spec.Mode)->Run(std::move(logger), spec);
}

BriscaProcessCreator::BriscaProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<job::runners::Context> runnerCtx, std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<zqlog::DebugLogger> debugLogger,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider, std::shared_ptr<PreflightFactory> preflightFactory,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider)
    : briscaBaseProcessCreator(cstore, std::move(preflightFactory)),
      metadataProvider_(std::move(metadataProvider)),
      assembler_(cstore_, std::move(ca), std::move(ownersService), std::move(passGetter), std::move(keyProvisioner),
                 std::move(environments), std::move(debugLogger), std::move(runnerCtx),
                 std::move(sessionTLSProvider)) {}

Result<std::shared_ptr<Process>> BriscaProcessCreator::Create(const Context& ctx,
                                                              std::shared_ptr<job::jogger::Logger> logger,
                                                              const AppSpec& spec, const std::string& sharedSecret,
                                                              const WorkerId& workerId,
                                                              std::shared_ptr<util::CloseScope> scope,
                                                              std::shared_ptr<events::PrescientEmitter>) {
  auto input = [&](const RCommandContext& b) -> Result<std::string> {
    BriscaInput in = NewBriscaInput(spec, sharedSecret, workerId);
    FillJobRInput(in, b);
    in.BookmarkDir = b.Bookmark.ContainerDir();
    in.TraceFlushReact = true;
    in.DisabledProtocols = b.Protocol.DisabledJSON();
    return util::EncodeDCFString(in);
  };
  return assembler_.Create(ctx, std::move(logger), spec, workerId, std::move(scope), kBriscaJob, input);
}

BriscaNativeProcessCreator::BriscaNativeProcessCreator(std::shared_ptr<store::Store> cstore,
                                                       std::shared_ptr<job::mounts::OwnersService> ownersService,
                                                       std::shared_ptr<cruntime::Environments> environments,
                                                       std::shared_ptr<job::rproc::RProcFactory> rprocf,
                                                       std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
                                                       std::shared_ptr<appspec::AppMetadataProvider> metadataProvider,
                                                       std::shared_ptr<PreflightFactory> preflightFactory)
    : briscaBaseProcessCreator(std::move(cstore), std::move(preflightFactory)),
      debugLogger_(zqlog::NewDebugLogger(logger::debug::RProc)),
      ownersService_(std::move(ownersService)),
      environments_(std::move(environments)),
      rprocf_(std::move(rprocf)),
      keyProvisioner_(std::move(keyProvisioner)),
      metadataProvider_(std::move(metadataProvider)) {
  if (cstore_ != nullptr) contentSessionTokenCreator_ = job::session::NewHostTokenCreator(config::Config()->Server.Address);
}

void BriscaNativeProcessCreator::DebugBriscaInput(std::string_view message, const BriscaInput& input) const {
  if (!debugLogger_->Enabled()) return;
  auto text = BriscaInputDebugJSON(input);
  if (!text) {
    debugLogger_->Debugf("Couldn't parse Brisca input for debugging: %s", text.error().Message());
    return;
  }
  debugLogger_->Base()->WithFields({{"results", Value(*text)}})->Debugf("%s", message);
}

Result<std::shared_ptr<Process>> BriscaNativeProcessCreator::Create(const Context& ctx,
                                                                    std::shared_ptr<job::jogger::Logger> logger,
                                                                    const AppSpec& spec,
                                                                    const std::string& sharedSecret,
                                                                    const WorkerId& workerId,
                                                                    std::shared_ptr<util::CloseScope> scope,
                                                                    std::shared_ptr<events::PrescientEmitter> bus) {
  if (!project::EngineEdition()) {
    return Unexpected(errors::New("the brisca native process creator only supports halyard-engine"));
  }
  auto cfg = config::Config();
  if (!cfg->R.Enabled) return Unexpected(NewRUnavailableEngineError());
  job::jogger::SimpleLogger& log = *logger;
  HY_TRY_ASSIGN(NativeRun run, beginNativeRun(log, *environments_, *ownersService_, spec));
  const auto& owners = run.owners;
  const auto& dirs = run.dirs;
  const auto& jobDir = run.jobDir;
  const auto rInstallations = run.environment->R();
  const auto pyInstallations = run.environment->Python();
  appspec::AppMetadata metadata;
  if (metadataProvider_ != nullptr) {
    if (auto got = metadataProvider_->GetMetadata(spec.AppDir)) metadata = *got;
  }
  HY_TRY_ASSIGN(auto rInstall, locateNativeInstallation(log, *rInstallations, spec.RVersion, metadata.RequestedRVersion,
                                      metadata.RequestedRRequires, "an R", cerrors::RuntimeKind::R));
  versioning::InstallationPtr pyInstall;
  if (!spec.PyVersion.empty()) {
    HY_TRY_ASSIGN(pyInstall, locateNativeInstallation(log, *pyInstallations, spec.PyVersion, metadata.RequestedPythonVersion,
                                    metadata.RequestedPythonRequires, "a Python", cerrors::RuntimeKind::Python));
  }
  // The content's own variables, then the integrations' and the programmer's
  // sealed beside them without replacing any.
  HY_TRY_ASSIGN(keysmith::crypt::EnvMap env, nativeContentEnvironment(log, *cfg, cstore_.get(), spec));
  cap::ProgrammerHelper programmer;
  if (keyProvisioner_ != nullptr) {
    HY_TRY(programmer.Setup(*keyProvisioner_, contentSessionTokenCreator_.get(), *scope, spec.Id, spec.AppGUID,
                            jobDir.Key()));
  }
  if (!programmer.Values().empty()) {
    if (cfg->Crypter() == nullptr) return Unexpected(errors::New("no server key to seal the content's variables"));
    keysmith::crypt::EnvMap own;
    for (const auto& v : programmer.Values()) own.emplace(v.Name, v.Value);
    HY_TRY(keysmith::crypt::ExtendEncryptedEnv(*cfg->Crypter(), env, own, false));
  }
  cap::JobSecretHelper jobSecret;
  HY_TRY(jobSecret.Setup(cstore_, spec.Id, jobDir.Key(), *scope));

  std::shared_ptr<job::sandboxed_proc::Proc> proc = rprocf_->NewRProc(
      {spec.AppGUID, spec.Id, spec.BundleId, spec.VariantId}, rInstall, run.environment->Supervisor(), {},
      cfg->R.ConfigActive, nativeRunAs(*cfg, spec, owners), spec.SchedOpts.MemoryLimit.Get(), jobDir.Key(),
      jobSecret.Secret(), jobDir.LocalDir(), jobDir.ContainerDir(), env, {});
  HY_TRY_ASSIGN(NativeProcess started, addressNativeProcess(*cfg, proc, cstore_, run, spec, *scope, logger));
  auto& mounts = proc->Mounts();
  if (cfg->Applications.BriscaBookmarking) {
    HY_TRY_ASSIGN(auto bookmarks, apps::runas::NewPermissionsManager(*cfg)->EnsureBookmarksDirectory(spec.Id, owners));
    HY_TRY(job::mounts::MountBookmarks(*cfg, bookmarks, mounts));
  }
  HY_TRY(job::mounts::MountStowawayCache(*cfg, dirs.Local->StowawayCacheDir(), mounts));
  HY_TRY(job::mounts::MountRLibrary(*cfg, dirs.Local->RLibraryDir(), mounts));
  if (pyInstall != nullptr) {
    HY_TRY(job::mounts::MountPythonEnvironmentCacheDir(*cfg, dirs.Local->PythonEnvironmentCacheDir(), mounts));
  }
  HY_TRY(proc->FinalizeMounts());
  const std::string rLibrary = mounts.Resolve(dirs.Local->RLibraryDir());

  cap::EnvironmentManagerRHelper rManager;
  HY_TRY(rManager.Setup(spec.REnvironmentManagement));
  BriscaInput in = NewBriscaInput(spec, sharedSecret, workerId);
  in.HalyardDir = project::Path("");
  in.InstalledRVersion = rInstall->Version().String();
  in.RPackageManager = rManager.Manager();
  in.Host = started.listen.host;
  in.Port = started.listen.port;
  in.DisabledProtocols = nlohmann::json(cfg->Applications.DisabledProtocols.Get()).dump();
  in.Pandoc1Dir = cfg->Applications.Pandoc1Dir;
  in.Pandoc2Dir = cfg->Applications.Pandoc2Dir;
  in.Pandoc211Dir = cfg->Applications.Pandoc211Dir;
  if (pyInstall != nullptr) {
    cap::EnvironmentManagerPythonHelper pyManager;
    HY_TRY(pyManager.Setup(spec.PyEnvironmentManagement));
    in.InstalledPythonVersion = pyInstall->Version().String();
    in.PythonExecutable = pyInstall->Executable();
    in.PythonEnvironmentManager = pyManager.Manager();
  }
  in.RLibraryDir = rLibrary;
  DebugBriscaInput("Sending app STDIN", in);
  HY_TRY_ASSIGN(std::string stdinText, util::EncodeDCFString(in));
  HY_TRY(proc->SetExecutionParameters(project::Path("R/run_app.R"), spec.AppDir, stdinText));
  HY_TRY(proc->Start(ctx, job::jobtag::Tag("run_app"), std::nullopt, {}));

  watchNativeProcess(proc, bus, workerId, spec, events::NewBriscaLaunchEvent, events::NewBriscaExitEvent, logger,
                     started.stdoutWriter, started.stderrWriter);
  return std::shared_ptr<Process>(started.addressable);
}

std::shared_ptr<BriscaNativeProcessCreator> NewBriscaNativeProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<job::mounts::OwnersService> ownersService,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<job::rproc::RProcFactory> rprocf,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider,
    std::shared_ptr<PreflightFactory> preflightFactory) {
  return std::make_shared<BriscaNativeProcessCreator>(std::move(cstore), std::move(ownersService),
                                                      std::move(environments), std::move(rprocf),
                                                      std::move(keyProvisioner), std::move(metadataProvider),
                                                      std::move(preflightFactory));
}

std::shared_ptr<BriscaProcessCreator> NewBriscaProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<job::runners::Context> runnerCtx, std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<zqlog::DebugLogger> debugLogger,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider, std::shared_ptr<PreflightFactory> preflightFactory,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider) {
  return std::make_shared<BriscaProcessCreator>(std::move(cstore), std::move(ca), std::move(ownersService),
                                                std::move(passGetter), std::move(runnerCtx),
                                                std::move(keyProvisioner), std::move(environments),
                                                std::move(debugLogger), std::move(metadataProvider),
                                                std::move(preflightFactory), std::move(sessionTLSProvider));
}

}  // namespace halyard::worker
