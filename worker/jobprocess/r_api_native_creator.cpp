/*
 * Starts an R web API directly from the engine. Create prepares the sandboxed process, fills the
 * input record from the worker's identity and the prepared process, logs it and starts the script
 * with that record. The factory gathers the shared services into one NativeRParts, which the
 * creator keeps and reuses for each worker. Any failure while preparing ends Create before a
 * record is built.
 */
#include "worker/jobprocess/r_api_native_creator.h"

#include "config/configuration.h"
#include "job/session/token_refresher.h"
#include "logger/debug/regions.h"
#include "metrics/events/event.h"
#include "project/project.h"
#include "worker/jobprocess/r_creator.h"
#include "worker/jobprocess/r_input.h"

namespace halyard::worker {

PipewrightAPINativeProcessCreator::PipewrightAPINativeProcessCreator(NativeRParts parts)
    : debugLogger_(zqlog::NewDebugLogger(logger::debug::RProc)), parts_(std::move(parts)) {}

void PipewrightAPINativeProcessCreator::DebugPipewrightAPIInput(std::string_view message,
                                                                const PipewrightAPIInput& input) const {
  debugRInput(*debugLogger_, message, input, "Couldn't parse an Pipewright API input for debugging");
}

Result<std::shared_ptr<Process>> PipewrightAPINativeProcessCreator::Create(
    const Context& ctx, std::shared_ptr<job::jogger::Logger> logger, const AppSpec& spec,
    const std::string& sharedSecret, const WorkerId& workerId, std::shared_ptr<util::CloseScope> scope,
    std::shared_ptr<events::PrescientEmitter> bus) {
  // Comes before the configuration is read or anything is prepared, so a refusal leaves nothing to
  // undo.
  if (!project::EngineEdition()) {
    return Unexpected(errors::New("the pipewright native process creator only supports halyard-engine"));
  }
  auto cfg = config::Config();
  // The empty last argument is the hook where the Brisca creator mounts its bookmarks; APIs have
  // none to mount.
  HY_TRY_ASSIGN(NativeRProcess p, prepareNativeR(parts_, *cfg, logger, spec, *scope, {}));
  PipewrightAPIInput in;
  FillCommonRInput(in, sharedSecret, workerId);
  fillNativeRInput(in, *cfg, p);
  // Logged before the start, so the record can be seen even when the start fails.
  DebugPipewrightAPIInput("Sending app STDIN", in);
  return startNativeR(ctx, p, in, spec, "R/run_api.R", "run_api", workerId, bus, events::NewAPILaunchEvent,
                      events::NewAPIExitEvent, logger);
}

std::shared_ptr<PipewrightAPINativeProcessCreator> NewPipewrightAPINativeProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<job::mounts::OwnersService> ownersService,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<job::rproc::RProcFactory> rprocf,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider) {
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> tokens;
  // Must come before the store is moved into the parts below, after which cstore would test as
  // null. Without a store the token creator stays null.
  if (cstore != nullptr) tokens = job::session::NewHostTokenCreator(config::Config()->Server.Address);
  return std::make_shared<PipewrightAPINativeProcessCreator>(
      NativeRParts{std::move(cstore), std::move(ownersService), std::move(environments), std::move(rprocf),
                   std::move(keyProvisioner), std::move(tokens), std::move(metadataProvider)});
}

}  // namespace halyard::worker
