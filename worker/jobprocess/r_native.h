// The steps the engine runner's two R creators (interactive applications
// and web APIs) share: one R process started directly, with its input on
// standard input and its launch and exit reported on the worker's bus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "project/project.h"
#include "util/dcf.h"
#include "util/nlohmann_json.h"
#include "worker/appspec/metadata.h"
#include "worker/jobprocess/native_parts.h"
#include "zqlog/debug_logger.h"

namespace halyard {
namespace apps::apikey {
class Provisioner;
}
namespace auth::jwt {
class ContentSessionTokenCreator;
}
namespace job::rproc {
class RProcFactory;
}
}  // namespace halyard

namespace halyard::worker {

// What the R creators hold; the store and the token creator may be null.
struct NativeRParts {
  std::shared_ptr<store::Store> cstore;
  std::shared_ptr<job::mounts::OwnersService> ownersService;
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<job::rproc::RProcFactory> rprocf;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner;
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> contentSessionTokenCreator;
  std::shared_ptr<appspec::AppMetadataProvider> metadataProvider;
};

// An R process made and mounted, not yet started.
struct NativeRProcess {
  std::shared_ptr<job::sandboxed_proc::Proc> proc;
  NativeProcess started;
  versioning::InstallationPtr rInstall;
  versioning::InstallationPtr pyInstall;  // only for an app spec with a Python version
  std::string rPackageManager;
  std::string pyEnvironmentManager;
  std::string rLibraryDir;  // as the process sees it
};

// From the content directory check to the finalised mounts. The R and
// Python installations are those of the app spec's versions, else
// those the metadata requests; extraMounts (may be empty) adds the
// caller's mounts after the content's. An unset package management choice
// is the rebuild error of its runtime.
[[nodiscard]] Result<NativeRProcess> prepareNativeR(
    const NativeRParts& parts, const config::Configuration& cfg, std::shared_ptr<job::jogger::Logger> logger,
    const AppSpec& spec, util::CloseScope& scope,
    const std::function<Status(const NativeRun&, job::mounts::MountManager&)>& extraMounts);

// The input fields both R records carry, from the prepared process.
template <class Input>
void fillNativeRInput(Input& in, const config::Configuration& cfg, const NativeRProcess& p) {
  in.HalyardDir = project::Path("");
  in.InstalledRVersion = p.rInstall->Version().String();
  in.RPackageManager = p.rPackageManager;
  in.Host = p.started.listen.host;
  in.Port = p.started.listen.port;
  in.Pandoc1Dir = cfg.Applications.Pandoc1Dir;
  in.Pandoc2Dir = cfg.Applications.Pandoc2Dir;
  in.Pandoc211Dir = cfg.Applications.Pandoc211Dir;
  if (p.pyInstall != nullptr) {
    in.InstalledPythonVersion = p.pyInstall->Version().String();
    in.PythonExecutable = p.pyInstall->Executable();
    in.PythonEnvironmentManager = p.pyEnvironmentManager;
  }
  in.RLibraryDir = p.rLibraryDir;
}

// The record as JSON with the shared secret blanked, so that a debug log
// never holds the worker's secret.
template <class Input>
[[nodiscard]] Result<std::string> RInputDebugJSON(const Input& input) {
  nlohmann::ordered_json j;
  std::apply([&](const auto&... f) { ((j[std::string(f.name)] = f.Get(input)), ...); }, Input::Fields());
  j["SharedSecret"] = "";
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(errors::New(e.what()));
  }
}

// Writes the blanked record on debugLogger's log while its region is on;
// what cannot be encoded is reported as "<unencodable>: <why>".
template <class Input>
void debugRInput(zqlog::DebugLogger& debugLogger, std::string_view message, const Input& input,
                 std::string_view unencodable) {
  if (!debugLogger.Enabled()) return;
  auto text = RInputDebugJSON(input);
  if (!text) {
    debugLogger.Debugf("%s: %s", unencodable, text.error().Message());
    return;
  }
  debugLogger.Base()->WithFields({{"results", Value(*text)}})->Debugf("%s", message);
}

// Runs script with the record in DCF on standard input under tag, reports
// the launch and exit with the two event makers, and answers the process.
template <class Input>
[[nodiscard]] Result<std::shared_ptr<Process>> startNativeR(const Context& ctx, NativeRProcess& p, const Input& in,
                                                            const AppSpec& spec, std::string_view script,
                                                            std::string_view tag, const WorkerId& workerId,
                                                            std::shared_ptr<events::PrescientEmitter> bus,
                                                            const ProcessEventMaker& launch, ProcessEventMaker exit,
                                                            std::shared_ptr<job::jogger::Logger> logger) {
  HY_TRY_ASSIGN(std::string stdinText, util::EncodeDCFString(in));
  HY_TRY(p.proc->SetExecutionParameters(project::Path(script), spec.AppDir, stdinText));
  HY_TRY(p.proc->Start(ctx, job::jobtag::Tag(tag), std::nullopt, {}));
  watchNativeProcess(p.proc, std::move(bus), workerId, spec, launch, std::move(exit), std::move(logger),
                     p.started.stdoutWriter, p.started.stderrWriter);
  return std::shared_ptr<Process>(p.started.addressable);
}

}  // namespace halyard::worker
