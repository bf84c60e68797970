#include "worker/jobprocess/r_api_creator.h"

#include "auth/passcache/passcache.h"
#include "util/dcf.h"
#include "worker/jobprocess/r_input.h"
#include "worker/appspec/metadata.h"

namespace halyard::worker {
namespace {

class noPasswords final : public auth::passcache::PassGetter {
 public:
  Result<std::string> Get(std::string_view) override { return std::string(); }
};

}  // namespace

bool CanCreatePipewrightAPI(const AppSpec& spec) { return spec.Mode == apptypes::AppMode::API && !spec.IsContainer; }

std::shared_ptr<auth::passcache::PassGetter> NewNoPasswordGetter() { return std::make_shared<noPasswords>(); }

PipewrightAPIProcessCreator::PipewrightAPIProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<appspec::AppMetadataProvider> metadataProvider,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider)
    : metadataProvider_(std::move(metadataProvider)),
      assembler_(std::move(cstore), std::move(ca), std::move(ownersService), NewNoPasswordGetter(),
                 std::move(keyProvisioner), std::move(environments), std::move(debugLogger), std::move(runnerCtx),
                 std::move(sessionTLSProvider)) {}

Result<std::shared_ptr<Process>> PipewrightAPIProcessCreator::Create(const Context& ctx,
                                                                     std::shared_ptr<job::jogger::Logger> logger,
                                                                     const AppSpec& spec,
                                                                     const std::string& sharedSecret,
                                                                     const WorkerId& workerId,
                                                                     std::shared_ptr<util::CloseScope> scope,
                                                                     std::shared_ptr<events::PrescientEmitter>) {
  auto input = [&](const RCommandContext& b) -> Result<std::string> {
    PipewrightAPIInput in;
    FillCommonRInput(in, sharedSecret, workerId);
    FillJobRInput(in, b);
    return util::EncodeDCFString(in);
  };
  return assembler_.Create(ctx, std::move(logger), spec, workerId, std::move(scope), kPipewrightJob, input);
}

std::shared_ptr<PipewrightAPIProcessCreator> NewPipewrightAPIProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<appspec::AppMetadataProvider> metadataProvider,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider) {
  return std::make_shared<PipewrightAPIProcessCreator>(std::move(cstore), std::move(ca), std::move(ownersService),
                                                       std::move(runnerCtx), std::move(keyProvisioner),
                                                       std::move(environments), std::move(debugLogger),
                                                       std::move(metadataProvider), std::move(sessionTLSProvider));
}

}  // namespace halyard::worker
