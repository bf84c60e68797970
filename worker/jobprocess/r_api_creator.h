// R web APIs (mode 5) outside containers, one job per worker under the
// in-session helper.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "util/record_fields.h"
#include "worker/jobprocess/r_job.h"
#include "worker/process.h"

namespace halyard::worker {
namespace appspec {
// Only shared pointers to this class are passed and held here, so the declaration is enough and
// its header stays out.
class AppMetadataProvider;
}

// What run_api.R reads from its standard input, one DCF line per field;
// each key means what it means to run_app.R.
struct PipewrightAPIInput {
  std::string HalyardDir;
  std::string Version;
  std::string InstalledRVersion;
  std::string RPackageManager;
  std::string Host;
  // Zero until filled. The job test expects the port that the process itself reports through its
  // ListenHostPort, so R listens where the server connects.
  int Port = 0;
  // Reaches the script unchanged ("secret-77" in the job test), which is why the debug form of the
  // record blanks it.
  std::string SharedSecret;
  std::string WorkerId;
  std::string ForcePandocVersion;
  std::string MinimumPandoc2ProsedownVersion;
  std::string MinimumPandoc211ProsedownVersion;
  std::string Pandoc1Dir;
  std::string Pandoc2Dir;
  std::string Pandoc211Dir;
  // Empty in the job test, as are the next two. Their lines are still sent, so the script sees an
  // empty value rather than a missing key.
  std::string InstalledPythonVersion;
  std::string PythonExecutable;
  std::string PythonEnvironmentManager;
  std::string RLibraryDir;

  // Pairs each key with the member that holds its value, in the order the lines are sent. A new
  // member needs an entry here as well, or it stays out of the record. The function is static and
  // constexpr, so the list can be read without a record in hand.
  static constexpr auto Fields() {
    using util::Field;
    using P = PipewrightAPIInput;
    // The keys are spelled out apart from the member names: renaming a member leaves the input
    // unchanged, while changing a string changes what the script receives. The job test compares
    // all eighteen keys in this order, so moving an entry fails it too.
    return std::tuple{Field("HalyardDir", &P::HalyardDir),
                      Field("Version", &P::Version),
                      Field("InstalledRVersion", &P::InstalledRVersion),
                      Field("RPackageManager", &P::RPackageManager),
                      Field("Host", &P::Host),
                      Field("Port", &P::Port),
                      Field("SharedSecret", &P::SharedSecret),
                      Field("WorkerId", &P::WorkerId),
                      Field("ForcePandocVersion", &P::ForcePandocVersion),
                      Field("MinimumPandoc2ProsedownVersion", &P::MinimumPandoc2ProsedownVersion),
                      Field("MinimumPandoc211ProsedownVersion", &P::MinimumPandoc211ProsedownVersion),
                      Field("Pandoc1Dir", &P::Pandoc1Dir),
                      Field("Pandoc2Dir", &P::Pandoc2Dir),
                      Field("Pandoc211Dir", &P::Pandoc211Dir),
                      Field("InstalledPythonVersion", &P::InstalledPythonVersion),
                      Field("PythonExecutable", &P::PythonExecutable),
                      Field("PythonEnvironmentManager", &P::PythonEnvironmentManager),
                      Field("RLibraryDir", &P::RLibraryDir)};
  }
};

// Mode 5 outside a container, here and in the engine runner.
bool CanCreatePipewrightAPI(const AppSpec& spec);

// Answers every user with an empty password, so no viewer's password ever
// reaches an API process.
std::shared_ptr<auth::passcache::PassGetter> NewNoPasswordGetter();

// The counterpart of BriscaProcessCreator for web APIs. It derives from ProcessCreator alone, so
// it has no preflight step.
class PipewrightAPIProcessCreator final : public ProcessCreator {
 public:
  // Unlike BriscaProcessCreator it takes no password getter and no preflight factory. The job test
  // passes null for the CA, the debug logger and the metadata provider and still gets a process.
  PipewrightAPIProcessCreator(std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
                              std::shared_ptr<job::mounts::OwnersService> ownersService,
                              std::shared_ptr<job::runners::Context> runnerCtx,
                              std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
                              std::shared_ptr<cruntime::Environments> environments,
                              std::shared_ptr<zqlog::DebugLogger> debugLogger,
                              std::shared_ptr<appspec::AppMetadataProvider> metadataProvider,
                              std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);

  // Shares its rule with the native creator, so both claim the same content: mode 5 with
  // IsContainer false is taken, mode 5 with IsContainer true is not.
  bool CanCreate(const AppSpec& spec) override { return CanCreatePipewrightAPI(spec); }
  // Gives the running process or an error, and the caller may not ignore the result. The job test
  // passes a null bus, so an emitter is not needed to start a job.
  [[nodiscard]] Result<std::shared_ptr<Process>> Create(const Context& ctx,
                                                        std::shared_ptr<job::jogger::Logger> logger,
                                                        const AppSpec& spec, const std::string& sharedSecret,
                                                        const WorkerId& workerId,
                                                        std::shared_ptr<util::CloseScope> scope,
                                                        std::shared_ptr<events::PrescientEmitter> bus) override;

 private:
  std::shared_ptr<appspec::AppMetadataProvider> metadataProvider_;
  // Holds what is needed to turn a spec into a job, and is the same type BriscaProcessCreator
  // uses.
  RJobAssembler assembler_;
};

// Takes the constructor's parameters in the same order.
std::shared_ptr<PipewrightAPIProcessCreator> NewPipewrightAPIProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<appspec::AppMetadataProvider> metadataProvider,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);

}  // namespace halyard::worker
