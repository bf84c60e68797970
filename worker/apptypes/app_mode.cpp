/*
 * Content modes are plain numbers, and this code gives them their names, descriptions and
 * groupings. Names and descriptions come from one table through textOf, and AppModeFromString
 * searches the same table in reverse. The predicates compare against literal mode numbers that are
 * positions in that table, so reordering its rows would silently change what they mean; a new mode
 * belongs at the end, and in each group that applies to it.
 */
#include "worker/apptypes/app_mode.h"

#include <algorithm>
#include <initializer_list>

#include "util/fmt.h"

namespace halyard::worker::apptypes {

namespace {

struct ModeText {
  std::string_view name;
  std::string_view description;
};

// Indexed by mode number.
constexpr std::array<ModeText, 20> kModes = {{
    {"unknown", "unknown content type"},
    {"brisca", "Brisca application"},
    {"xdm-brisca", "Brisca Prosedown document"},
    {"xdm-static", "Prosedown document"},
    {"static", "static content"},
    {"api", "Pipewright API"},
    {"tensorflow-saved-model", "TensorFlow model"},
    {"jupyter-static", "Jupyter notebook"},
    {"python-api", "Python API"},
    {"python-dash", "Dash application"},
    {"python-streamlit", "Streamlit application"},
    {"python-bokeh", "Bokeh application"},
    {"python-fastapi", "FastAPI application"},
    {"scrivel-brisca", "Brisca Scrivel document"},
    {"scrivel-static", "Scrivel document"},
    {"python-brisca", "Python Brisca application"},
    {"jupyter-voila", "Voila interactive notebook"},
    {"python-gradio", "Gradio application"},
    {"proxied", "proxied content"},
    {"python-panel", "Panel application"},
}};

// Numbers outside the table, negative ones included, fall back to row 0. With 20 rows, 19 gives
// "python-panel" while 20 and -1 give "unknown", so the index is always in range.
const ModeText& textOf(AppMode mode) {
  const int32_t n = mode.Number();
  if (n < 1 || n >= static_cast<int32_t>(kModes.size())) return kModes[0];
  return kModes[n];
}

bool oneOf(AppMode mode, std::initializer_list<int32_t> numbers) {
  return std::find(numbers.begin(), numbers.end(), mode.Number()) != numbers.end();
}

}  // namespace

std::string UnknownAppModeError::Message() const {
  return Sprintf("Unrecognized app mode: %s", mode_);
}

std::string_view AppMode::Description() const { return textOf(*this).description; }
std::string AppMode::String() const { return AppModeToString(*this); }

bool AppMode::IsWorkerApp() const {
  return std::find(WorkerAppModes.begin(), WorkerAppModes.end(), *this) != WorkerAppModes.end();
}
// Covers api, python-api and python-fastapi. The TensorFlow model mode, 6, is not counted and has
// its own predicate.
bool AppMode::IsAPIApp() const { return oneOf(*this, {5, 8, 12}); }
bool AppMode::IsPipewrightAPI() const { return n_ == 5; }
bool AppMode::IsPythonAPI() const { return oneOf(*this, {8, 12}); }
// Interactive Python applications only; the Python APIs (8 and 12) and static notebooks (7) are
// left out.
bool AppMode::IsPythonApp() const { return oneOf(*this, {9, 10, 11, 15, 16, 17, 19}); }
// Mode 15, python-brisca, is not in this group but in the Python ones.
bool AppMode::IsBriscaApp() const { return oneOf(*this, {1, 2, 13}); }
bool AppMode::IsDashApp() const { return n_ == 9; }
bool AppMode::IsStreamlitApp() const { return n_ == 10; }
bool AppMode::IsGradioApp() const { return n_ == 17; }
bool AppMode::IsBokehApp() const { return n_ == 11; }
bool AppMode::IsPanelApp() const { return n_ == 19; }
bool AppMode::IsFastAPIApp() const { return n_ == 12; }
bool AppMode::IsPyBriscaApp() const { return n_ == 15; }
bool AppMode::IsVoilaApp() const { return n_ == 16; }
bool AppMode::IsStaticXdm() const { return n_ == 3; }
bool AppMode::IsStaticJupyter() const { return n_ == 7; }
// Rendered documents and notebooks; plain static content, 4, is separate.
bool AppMode::IsStaticReport() const { return oneOf(*this, {3, 7, 14}); }
bool AppMode::IsStaticContent() const { return n_ == 4; }
bool AppMode::IsProxiedContent() const { return n_ == 18; }
bool AppMode::IsTensorFlowModelAPI() const { return n_ == 6; }
// Scrivel modes 13 and 14 are in neither this group nor the Python one, so false here does not
// imply Python.
bool AppMode::IsRContent() const { return oneOf(*this, {1, 2, 3, 5}); }
// The union of IsPythonApp, IsPythonAPI and static notebooks (7), written out by hand, so a mode
// added to either of those must be added here too.
bool AppMode::IsPythonContent() const {
  return oneOf(*this, {7, 8, 9, 10, 11, 12, 15, 16, 17, 19});
}
bool AppMode::IsScrivelContent() const { return oneOf(*this, {13, 14}); }

// The search starts at 1, so the text "unknown" is an error rather than mode 0. Matching is exact,
// including letter case: "api" gives 5 and "API" fails.
Result<AppMode> AppModeFromString(std::string_view name) {
  for (std::size_t n = 1; n < kModes.size(); ++n) {
    if (kModes[n].name == name) return AppMode(static_cast<int32_t>(n));
  }
  return Unexpected(errors::Make<UnknownAppModeError>(std::string(name)));
}

// For modes 1 to 19 the result can be read back by AppModeFromString; the "unknown" given for
// other numbers cannot.
std::string AppModeToString(AppMode mode) { return std::string(textOf(mode).name); }

}  // namespace halyard::worker::apptypes
