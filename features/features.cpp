/*
 * Maps a bundle's metadata to the name of a key feature. The app mode text is parsed first, and
 * the chain of comparisons then picks a name, looking at the content category or the parameters
 * flag for a few modes. A mode that is not recorded yields a sentinel error, which IsUntracked
 * recognises, so callers can tell it from a real failure.
 */
#include "features/features.h"

#include "util/fmt.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::features {

const Error ErrUntrackedMode = errors::New("AppMode is not being tracked as a key feature.");

Result<Feature> FromManifestMetadata(const manifest::Metadata& metadata) {
  using worker::apptypes::AppMode;
  // Text the parser does not know returns its error from here, before any comparison below.
  HY_TRY_ASSIGN(AppMode mode, worker::apptypes::AppModeFromString(metadata.AppMode));
  auto feature = [](const char* name) -> Result<Feature> { return Feature(name); };
  if (mode == AppMode::Brisca) return feature("brisca");
  if (mode == AppMode::XdmBrisca) return feature("interactive_prosedown");
  if (mode == AppMode::XdmStatic) return feature(metadata.HasParameters ? "parameterized_prosedown" : "prosedown");
  // Just the exact category "cairn" changes the name: "site" gives "static", as an empty category
  // does.
  if (mode == AppMode::Static) return feature(metadata.ContentCategory == "cairn" ? "static_cairn" : "static");
  if (mode == AppMode::API) return feature("pipewright");
  if (mode == AppMode::JupyterStatic) return feature("jupyter_notebook");
  if (mode == AppMode::PythonAPI || mode == AppMode::PythonFastAPI) return feature("python_api");
  if (mode == AppMode::PythonDash) return feature("python_dash");
  if (mode == AppMode::PythonStreamlit) return feature("python_streamlit");
  if (mode == AppMode::PythonBokeh) return feature("python_bokeh");
  if (mode == AppMode::ScrivelBrisca) return feature("interactive_scrivel");
  if (mode == AppMode::ScrivelStatic) return feature(metadata.HasParameters ? "parameterized_scrivel" : "scrivel");
  if (mode == AppMode::PythonBrisca) return feature("python_brisca");
  if (mode == AppMode::JupyterVoila) return feature("jupyter_voila");
  if (mode == AppMode::PythonGradio) return feature("python_gradio");
  if (mode == AppMode::PythonPanel) return feature("python_panel");
  if (mode == AppMode::TensorFlowSavedModel || mode == AppMode::Proxied) return Unexpected(ErrUntrackedMode);
  // Reached by a mode that parses but is named in no line above, so a newly added AppMode ends
  // here until it gets a line of its own.
  return Unexpected(Errorf("cannot map app_mode=%v content_category=%v has_parameters=%v to a feature",
                           metadata.AppMode, metadata.ContentCategory, metadata.HasParameters));
}

// An error that wraps the sentinel through %w does not count; SameAs looks at the error itself.
bool IsUntracked(const Error& err) { return err.SameAs(ErrUntrackedMode); }

}  // namespace halyard::features
