// The pre-render runners of interactive documents: a Scrivel document is
// rendered in place by the publishing-system driver, an interactive
// Prosedown document by "R/prerender.R", each once as a job before its first
// R process serves the output. The pre-flight factory builds and wraps them.
#pragma once

#include <memory>
#include <optional>
#include <string>

// The runner context itself: a declared-only class of that name would hide
// the program-wide Context from the runner interfaces included after it.
#include "job/runners/context.h"
#include "logparser/logparser.h"
#include "manifest/manifest.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "worker/apptypes/app_mode.h"
#include "worker/preflight.h"

namespace halyard {
namespace apps::apikey {
class Provisioner;
}
namespace cruntime {
class Environments;
}
namespace job::mounts {
class OwnersService;
}
namespace store {
class Store;
}
namespace util::crypt {
class CA;
}
namespace worker::appspec {
class AppMetadataProvider;
}
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::worker::render {

// What both runners are built with.
struct PrerenderDeps {
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const util::crypt::CA> ca;
  std::shared_ptr<job::mounts::OwnersService> ownersService;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner;
  std::shared_ptr<zqlog::DebugLogger> launcherJobsDebugLgr;
  std::shared_ptr<job::runners::Context> runnerCtx;
  std::shared_ptr<appspec::AppMetadataProvider> metadataProvider;
};

// Job "render-scrivel-project": halyard-scrivel -i in the bundle directory.
std::shared_ptr<PreflightRunner> NewScrivelRunner(PrerenderDeps deps);
// Job "render-brisca-prose-down-content": R runs R/prerender.R with the
// bundle directory as working directory; a document whose front matter does
// not ask for a server runtime is left alone.
std::shared_ptr<PreflightRunner> NewBriscaXdmRunner(PrerenderDeps deps);

// Whether an interactive Prosedown document is pre-rendered: mode 2, a
// primary document named, and its front matter's runtime "server".
class ProsedownPrerenderingHelper {
 public:
  // Only ever sets active; never fails.
  [[nodiscard]] Status Setup(apptypes::AppMode mode, const std::string& bundleDir, const manifest::Manifest& m);
  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

// What R/prerender.R reads on its standard input, one DCF line per field.
struct prerenderInput {
  std::string HalyardDir;
  std::string Version;
  std::string InstalledRVersion;
  std::string RPackageManager;
  std::string XdmFile;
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

  static constexpr auto Fields() {
    using P = prerenderInput;
    return std::tuple{util::Field("HalyardDir", &P::HalyardDir),
                      util::Field("Version", &P::Version),
                      util::Field("InstalledRVersion", &P::InstalledRVersion),
                      util::Field("RPackageManager", &P::RPackageManager),
                      util::Field("XdmFile", &P::XdmFile),
                      util::Field("ForcePandocVersion", &P::ForcePandocVersion),
                      util::Field("MinimumPandoc2ProsedownVersion", &P::MinimumPandoc2ProsedownVersion),
                      util::Field("MinimumPandoc211ProsedownVersion", &P::MinimumPandoc211ProsedownVersion),
                      util::Field("Pandoc1Dir", &P::Pandoc1Dir),
                      util::Field("Pandoc2Dir", &P::Pandoc2Dir),
                      util::Field("Pandoc211Dir", &P::Pandoc211Dir),
                      util::Field("InstalledPythonVersion", &P::InstalledPythonVersion),
                      util::Field("PythonExecutable", &P::PythonExecutable),
                      util::Field("PythonEnvironmentManager", &P::PythonEnvironmentManager),
                      util::Field("RLibraryDir", &P::RLibraryDir)};
  }
};

// A failed render as the workers understand it: the driver's exit statuses
// 13 to 16 become rebuild or version-change errors of R or Python, else the
// error the log parser explained, else "Rendering exited abnormally: %s".
Error transformError(const Error& executionErr, const std::optional<logparser::LoggedError>& loggedErr);

}  // namespace halyard::worker::render
