// Extraction of a freshly deployed notebook's parameter controls: the
// deployment task's manager, the composite that picks an extractor by
// content mode, and the notebook extractor that runs the installed script
// python/extract_jupyter_controls.py as a sandboxed job of the content
// (tag "ctrl_extraction"), which writes .controls.json into the bundle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "deploy/deploy_process.h"
#include "job/jogger/jogger.h"
#include "store/app_record.h"
#include "util/channel.h"
#include "util/errors.h"

namespace halyard::cruntime {
class Environments;
}
namespace halyard::job::mounts {
class OwnersService;
}
namespace halyard::job::pyproc {
class PyProcFactory;
}
namespace halyard::worker::appspec {
class Factory;
}

namespace halyard::parameters {

// A started extraction job. Error is written before CloseChannel is closed
// and read only after it. Stop and Kill signal a job still running (no-ops
// after its end) and do not wait.
struct ExtractionJob {
  std::shared_ptr<util::Channel<bool>> CloseChannel = std::make_shared<util::Channel<bool>>();
  std::optional<halyard::Error> Error;
  std::function<void()> Stop;
  std::function<void()> Kill;
};

class Extractor {
 public:
  virtual ~Extractor() = default;
  // Starts the content's extraction. ErrNotSupportedAppMode when its mode
  // has none.
  [[nodiscard]] virtual Result<std::shared_ptr<ExtractionJob>> Extract(
      const std::shared_ptr<job::jogger::Logger>& logger, const store::AppRecord& content) = 0;
};

// Looks the content's mode up in extractors; no entry is
// ErrNotSupportedAppMode.
// Keyed by the mode's number.
std::shared_ptr<Extractor> NewCompositeExtractor(std::map<int32_t, std::shared_ptr<Extractor>> extractors);

// With Server.NewParameterizationEnabled off nothing runs; content of a
// mode without an extractor succeeds. Otherwise it waits for the job to end,
// at most Python.MaxEnvironmentBuildDuration, the limit the script is given:
// a job still running then is stopped (killed after stopGrace) and the
// extraction fails naming the limit.
std::shared_ptr<deploy::ParameterExtractor> NewExtractorManager(std::shared_ptr<Extractor> extractor,
                                                                Duration stopGrace = Duration(std::chrono::seconds(10)));

// The record the script reads on its standard input, as JSON with the field
// names as keys.
struct ExtractJupyterParamsInput {
  std::string HalyardDir;
  std::string PyVersion;
  std::string JupyterFile;
  std::string OutputDir;
  std::string Version;
  int64_t MaxEnvironmentBuildDuration = 0;  // seconds

  std::string JSON() const;
  // "HalyardDir: %s, PyVersion: %s, JupyterFile: %s, OutputDir: %s, Version:
  // %s, MaxEnvironmentBuildDuration: %d".
  std::string String() const;
};

struct JupyterExtractorDeps {
  std::shared_ptr<job::mounts::OwnersService> ownersService;
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<job::pyproc::PyProcFactory> pyprocf;
  std::shared_ptr<worker::appspec::Factory> asFactory;
};

// The notebook extractor; it always runs on the "Local" environment with
// the installation of the content's recorded Python version. A version no
// installation has is a Python rebuild error when another installation
// satisfies the manifest, else a pre-start user error; an empty entry point
// is the pre-start user error "Missing entrypoint in manifest".
std::shared_ptr<Extractor> NewJupyterExtractor(JupyterExtractorDeps deps);

}  // namespace halyard::parameters
