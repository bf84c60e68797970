/*
 * Holds the shared pieces around starting a content process: recognising an already ended process,
 * choosing a creator, the error for content without one, job tags by mode, and the limit on
 * waiting for an environment build.
 */
#include "worker/process.h"

#include <map>

#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "config/defaults.h"
#include "util/fmt.h"

namespace halyard::worker {

const Error ErrProcessFinished = errors::New("os: process already finished");

bool IsProcessFinished(const Error& err) {
  // The text match also accepts errors that merely carry the words, such as one wrapped with a
  // prefix, where identity with the sentinel is lost.
  return errors::Is(err, ErrProcessFinished) || err.Message().find("process already finished") != std::string::npos;
}

std::shared_ptr<ProcessCreator> ProcessCreators::Lookup(const AppSpec& spec) const {
  // Registration order is priority: when two creators accept a spec, the earlier one wins.
  for (const auto& c : creators_) {
    if (c->CanCreate(spec)) return c;
  }
  return fallback_;
}

Error NewUnsupportedContentError(apptypes::AppMode mode) {
  return cerrors::NewDescriptiveError(502, "Unsupported Content",
                                      Sprintf("This server cannot run %s content.", mode.Description()));
}

// An unlisted mode yields both the tag "unknown" and an error, so the first element is usable as a
// label even on failure.
std::pair<std::string, std::optional<Error>> appModeToJobTag(apptypes::AppMode mode) {
  using apptypes::AppMode;
  static const std::map<int32_t, std::string> tags = {
      {AppMode::Brisca.Number(), "run_app"},
      {AppMode::XdmBrisca.Number(), "run_app"},
      {AppMode::ScrivelBrisca.Number(), "run_app"},
      {AppMode::API.Number(), "run_api"},
      {AppMode::TensorFlowSavedModel.Number(), "run_tensorflow"},
      {AppMode::PythonAPI.Number(), "run_python_api"},
      {AppMode::PythonDash.Number(), "run_dash_app"},
      {AppMode::PythonStreamlit.Number(), "run_streamlit"},
      {AppMode::PythonBokeh.Number(), "run_bokeh_app"},
      {AppMode::PythonFastAPI.Number(), "run_fastapi_app"},
      {AppMode::PythonBrisca.Number(), "run_pybrisca_app"},
      {AppMode::JupyterVoila.Number(), "run_voila_app"},
      {AppMode::PythonGradio.Number(), "run_gradio_app"},
      {AppMode::PythonPanel.Number(), "run_panel_app"},
  };
  auto it = tags.find(mode.Number());
  if (it == tags.end()) {
    return {"unknown", Errorf("Unsupported interactive worker app mode: %s (%d)", apptypes::AppModeToString(mode),
                              mode.Number())};
  }
  return {it->second, std::nullopt};
}

// Reserves 2 seconds of the init timeout and lets the configured limit only shorten what remains.
// With a 120 second timeout the result is 118; a configured 30 gives 30, while a configured 200
// leaves 118.
Result<Duration> computeMaxEnvironmentBuildDuration(const config::Configuration& cfg, Duration initTimeout) {
  using std::chrono::seconds;
  // Zero, negative and out-of-range timeouts count as unset and become 120 seconds.
  if (initTimeout.ns <= 0 || initTimeout >= config::InvalidDuration) initTimeout = seconds(120);
  if (initTimeout <= Duration(seconds(2))) return Unexpected(Errorf("InitTimeout should be at least %d seconds", 5));
  Duration result(initTimeout.ns - Duration(seconds(2)).ns);
  const Duration configured = cfg.Python.MaxEnvironmentBuildDuration.Get();
  if (configured.ns > 0 && configured < config::InvalidDuration && configured < result) result = configured;
  // Catches both a short timeout and a small setting: a timeout of 4 seconds leaves 2 and fails, 5
  // leaves 3 and passes, and a configured 1 fails whatever the timeout.
  if (result < Duration(seconds(3))) {
    return Unexpected(
        Errorf("Python.MaxEnvironmentBuildDuration should be at least %d seconds and less than InitTimeout (%d seconds)",
               3, initTimeout.ns / 1000000000));
  }
  return result;
}

}  // namespace halyard::worker
