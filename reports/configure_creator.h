// The parameter configuration application of a parameterised literate
// document: the process creator that runs R/configure_report.R as an
// interactive content job behind the proxy, with the variant's overrides
// exported into its output directory and imported back when it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "job/jogger/listening_logger.h"
#include "job/runners/context.h"
#include "job/mounts/mounts.h"
#include "util/close_scope.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "store/store.h"
#include "worker/process.h"

namespace halyard {
namespace cruntime {
class Environments;
}
namespace util::crypt {
class CA;
class SessionTLSProvider;
}  // namespace util::crypt
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::reports {

// What R/configure_report.R reads on its standard input, one DCF line per
// field in this order.
struct configureInput {
  std::string HalyardDir;
  std::string Version;
  std::string InstalledRVersion;
  std::string RPackageManager;
  std::string XdmFile;
  std::string Host;
  int Port = 0;
  std::string OutputDir;
  std::string SharedSecret;
  std::string WorkerId;
  bool Reconnect = false;
  int64_t ReconnectMs = 0;
  std::string DisabledProtocols;
  std::string ForcePandocVersion;
  std::string MinimumPandoc2ProsedownVersion;
  std::string MinimumPandoc211ProsedownVersion;
  std::string Pandoc1Dir;
  std::string Pandoc2Dir;
  std::string Pandoc211Dir;
  bool NewParameterization = false;
  std::string RLibraryDir;

  static constexpr auto Fields() {
    using C = configureInput;
    return std::tuple{util::Field("HalyardDir", &C::HalyardDir),
                      util::Field("Version", &C::Version),
                      util::Field("InstalledRVersion", &C::InstalledRVersion),
                      util::Field("RPackageManager", &C::RPackageManager),
                      util::Field("XdmFile", &C::XdmFile),
                      util::Field("Host", &C::Host),
                      util::Field("Port", &C::Port),
                      util::Field("OutputDir", &C::OutputDir),
                      util::Field("SharedSecret", &C::SharedSecret),
                      util::Field("WorkerId", &C::WorkerId),
                      util::Field("Reconnect", &C::Reconnect),
                      util::Field("ReconnectMs", &C::ReconnectMs),
                      util::Field("DisabledProtocols", &C::DisabledProtocols),
                      util::Field("ForcePandocVersion", &C::ForcePandocVersion),
                      util::Field("MinimumPandoc2ProsedownVersion", &C::MinimumPandoc2ProsedownVersion),
                      util::Field("MinimumPandoc211ProsedownVersion", &C::MinimumPandoc211ProsedownVersion),
                      util::Field("Pandoc1Dir", &C::Pandoc1Dir),
                      util::Field("Pandoc2Dir", &C::Pandoc2Dir),
                      util::Field("Pandoc211Dir", &C::Pandoc211Dir),
                      util::Field("NewParameterization", &C::NewParameterization),
                      util::Field("RLibraryDir", &C::RLibraryDir)};
  }
};

// Reconnect and ReconnectMs from Client.ReconnectTimeout: whole
// milliseconds, and on only from one millisecond up.
void SetReconnect(configureInput& in, Duration reconnectTimeout);

// Exports the variant's overrides into a process's output directory, owned
// by the process user, and registers their import on scope. Registered
// after the output directory, the import runs before it is removed; with no
// ".overrides.saved" marker there the import changes nothing.
class OverridesHelper {
 public:
  [[nodiscard]] Status Setup(util::CloseScope& scope, int64_t variantId, const std::string& outputDir,
                             const job::mounts::Owners& owners);
};

// The server's creator (not the engine's). It reads
// Applications.ContentSessionTLS once, for the proxy configurator and the
// router selector.
std::shared_ptr<worker::ProcessCreator> NewParameterConfigurationProcessCreator(
    std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<job::runners::Context> runnerCtx, std::shared_ptr<zqlog::DebugLogger> debugLogger,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);

}  // namespace halyard::reports
