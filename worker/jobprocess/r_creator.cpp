/*
 * Builds the input record for interactive R content and starts it in one of two ways.
 * BriscaProcessCreator hands the job assembler a callback that encodes the record once the job's
 * context is known. BriscaNativeProcessCreator checks the edition and the R setting, prepares a
 * sandboxed process, completes the record from it and starts R itself. Both begin with
 * NewBriscaInput, so settings common to the two are filled in one place, and both inherit the
 * claim rule and the preflight from their base class.
 */
#include "worker/jobprocess/r_creator.h"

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
#include "util/nlohmann_json.h"
#include "versioning/constraint.h"
#include "worker/addressable_proc.h"
#include "worker/appspec/filter_environment.h"
#include "worker/appspec/metadata.h"
#include "worker/jobprocess/native_parts.h"
#include "worker/jobprocess/r_input.h"
#include "worker/jobprocess/r_native.h"
#include "zqlog/debug_logger.h"

namespace halyard::worker {
namespace {

namespace cap = job::capabilities;

}  // namespace

// Leaves the bookmark directory, the trace flag and the disabled protocols at their defaults, as
// these depend on how the process is run. Each caller completes the record before sending it.
BriscaInput NewBriscaInput(const AppSpec& spec, const std::string& sharedSecret, const WorkerId& workerId) {
  auto cfg = config::Config();
  // Whole-number division drops any part of a millisecond: 15 seconds is 15,000,000,000 ns and
  // gives 15000, while 999,999 ns gives 0.
  const int64_t reconnectMs = cfg->Client.ReconnectTimeout.Get().ns / 1'000'000;
  BriscaInput in;
  FillCommonRInput(in, sharedSecret, workerId);
  in.AppMode = apptypes::AppModeToString(spec.Mode);
  in.HTMLInclude = cfg->Server.HtmlInclude;
  in.ErrorSanitization = cfg->Applications.BriscaErrorSanitization;
  // Derived from the rounded value, so the flag and the number agree: a timeout below one
  // millisecond, zero or negative turns reconnection off.
  in.Reconnect = reconnectMs > 0;
  in.ReconnectMs = reconnectMs;
  return in;
}

Result<std::string> BriscaInputDebugJSON(const BriscaInput& input) { return RInputDebugJSON(input); }

Error NewRUnavailableEngineError() { return cerrors::NewDescriptiveError(403, "R support is not available.", ""); }

// Looks at the mode alone and ignores IsContainer, where CanCreatePipewrightAPI refuses
// containers.
bool briscaBaseProcessCreator::CanCreate(const AppSpec& spec) {
  using apptypes::AppMode;
  return spec.Mode == AppMode::Brisca || spec.Mode == AppMode::XdmBrisca || spec.Mode == AppMode::ScrivelBrisca;
}

// Without a factory there is nothing to run and content passes at once. Otherwise a new runner is
// made for the spec's mode on each call, and its status is returned as it is.
Status briscaBaseProcessCreator::Preflight(std::shared_ptr<job::jogger::Logger> logger, const AppSpec& spec) {
  if (preflightFactory_ == nullptr) return Ok();
  return preflightFactory_->NewRunner(spec.Mode)->Run(std::move(logger), spec);
}

// The store is copied into the base class, not moved, and the assembler then takes its own copy
// from cstore_. That works because a base class is initialised before the members of the derived
// one.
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

// Starts nothing itself: it supplies the input callback and the job kind, and the assembler does
// the rest.
Result<std::shared_ptr<Process>> BriscaProcessCreator::Create(const Context& ctx,
                                                              std::shared_ptr<job::jogger::Logger> logger,
                                                              const AppSpec& spec, const std::string& sharedSecret,
                                                              const WorkerId& workerId,
                                                              std::shared_ptr<util::CloseScope> scope,
                                                              std::shared_ptr<events::PrescientEmitter>) {
  // Runs with the job's command context, which holds values that are not known when Create is
  // entered. It captures the spec, the secret and the worker id by reference, so it must not be
  // called after Create has returned.
  auto input = [&](const RCommandContext& b) -> Result<std::string> {
    BriscaInput in = NewBriscaInput(spec, sharedSecret, workerId);
    FillJobRInput(in, b);
    // This and the next two fields are the ones NewBriscaInput leaves open. The directory is the
    // path as the job sees it, which can differ from the one on the host.
    in.BookmarkDir = b.Bookmark.ContainerDir();
    in.TraceFlushReact = true;
    in.DisabledProtocols = b.Protocol.DisabledJSON();
    // Encoding comes last, since a field set after it would not reach the script. An encoding
    // error becomes the callback's result.
    return util::EncodeDCFString(in);
  };
  return assembler_.Create(ctx, std::move(logger), spec, workerId, std::move(scope), kBriscaJob, input);
}

// Makes its own debug logger for the R process region, where BriscaProcessCreator is given one.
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
  // Tests the member because the parameter of nearly the same name has already been moved from.
  // Without a store no token creator is made and the pointer stays null.
  if (cstore_ != nullptr) contentSessionTokenCreator_ = job::session::NewHostTokenCreator(config::Config()->Server.Address);
}

// The last text is the message for a record that cannot be turned into JSON, for example one with
// text that is not UTF-8.
void BriscaNativeProcessCreator::DebugBriscaInput(std::string_view message, const BriscaInput& input) const {
  debugRInput(*debugLogger_, message, input, "Couldn't parse Brisca input for debugging");
}

// Checks come first, then preparation, then the record, then the start. Each step that can fail
// returns its error at once, so R is started only when all before it succeeded.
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
  // Refuses before any directory, mount or process is prepared. The API creator has no such check
  // in its own Create.
  if (!cfg->R.Enabled) return Unexpected(NewRUnavailableEngineError());
  // Gathers copies of the shared pointers for this call, so the members stay usable for the next
  // worker. The values are matched by position and must follow the order of the fields in
  // NativeRParts.
  const NativeRParts parts{cstore_,         ownersService_,   environments_, rprocf_, keyProvisioner_,
                           contentSessionTokenCreator_, metadataProvider_};
  // Handed to prepareNativeR, which supplies the run's owners and the mount manager. With
  // bookmarking off it mounts nothing and reports success, so preparation goes on.
  auto bookmarkMount = [&](const NativeRun& run, job::mounts::MountManager& mounts) -> Status {
    if (!cfg->Applications.BriscaBookmarking) return Ok();
    // The directory must exist with the right owners before it can be mounted. A failure here
    // returns from this callback, not directly from Create.
    HY_TRY_ASSIGN(auto bookmarks,
                  apps::runas::NewPermissionsManager(*cfg)->EnsureBookmarksDirectory(spec.Id, run.owners));
    return job::mounts::MountBookmarks(*cfg, bookmarks, mounts);
  };
  // Has to precede the record, because fillNativeRInput takes values from the prepared process.
  HY_TRY_ASSIGN(NativeRProcess p, prepareNativeR(parts, *cfg, logger, spec, *scope, bookmarkMount));
  BriscaInput in = NewBriscaInput(spec, sharedSecret, workerId);
  fillNativeRInput(in, *cfg, p);
  // A DCF field holds one string, so the list is written as JSON text: two names a and b become
  // ["a","b"], and an empty list becomes [].
  in.DisabledProtocols = nlohmann::json(cfg->Applications.DisabledProtocols.Get()).dump();
  // Every field this function sets is in place by now, so the log shows what is about to be sent,
  // with the secret blanked.
  DebugBriscaInput("Sending app STDIN", in);
  // Names the script under the installation, the tag for the run, and the two functions that build
  // the launch and exit events. The API creator makes the same call with its own four values.
  return startNativeR(ctx, p, in, spec, "R/run_app.R", "run_app", workerId, bus, events::NewBriscaLaunchEvent,
                      events::NewBriscaExitEvent, logger);
}

// Takes the constructor's parameters in the same order and hands over ownership of each pointer by
// moving it.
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

// Passes its parameters on in the constructor's order. The pointer types differ from one another,
// so two arguments in the wrong order do not compile.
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
