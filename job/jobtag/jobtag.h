// What a job is for, stored with every job row.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "store/storetypes/sql_value.h"
#include "util/errors.h"

namespace halyard::job::jobtag {

class Tag {
 public:
  Tag() = default;
  constexpr Tag(std::string_view text) : text_(text) {}  // NOLINT: a text kind

  const std::string& String() const { return text_; }
  // The text as written into the database.
  store::SqlValue Value() const { return store::SqlValue::Text(text_); }
  // NULL reads as "unknown", text and bytes as they stand; any other value
  // fails with "sql: cannot convert <type> to Tag" and leaves the tag as it was.
  [[nodiscard]] Status Scan(const store::SqlValue& v);

  friend bool operator==(const Tag&, const Tag&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view RunApp = "run_app";
inline constexpr std::string_view RunApi = "run_api";
inline constexpr std::string_view RunTensorflow = "run_tensorflow";
inline constexpr std::string_view RunPythonApi = "run_python_api";
inline constexpr std::string_view RunDashApp = "run_dash_app";
inline constexpr std::string_view RunGradioApp = "run_gradio_app";
inline constexpr std::string_view RunStreamlit = "run_streamlit";
inline constexpr std::string_view RunBokehApp = "run_bokeh_app";
inline constexpr std::string_view RunPanelApp = "run_panel_app";
inline constexpr std::string_view RunFastapiApp = "run_fastapi_app";
inline constexpr std::string_view RunPybriscaApp = "run_pybrisca_app";
inline constexpr std::string_view RunVoilaApp = "run_voila_app";
inline constexpr std::string_view RenderBrisca = "render_brisca";
inline constexpr std::string_view BuildReport = "build_report";
inline constexpr std::string_view BuildSite = "build_site";
inline constexpr std::string_view BuildJupyter = "build_jupyter";
inline constexpr std::string_view StowawayRestore = "stowaway_restore";
inline constexpr std::string_view PythonRestore = "python_restore";
inline constexpr std::string_view RunBuildpack = "run_buildpack";
inline constexpr std::string_view ConfigureReport = "configure_report";
inline constexpr std::string_view CtrlExtraction = "ctrl_extraction";
inline constexpr std::string_view Git = "git";
inline constexpr std::string_view SelfTest = "self_test";
inline constexpr std::string_view Unknown = "unknown";

// The tags of long-running interactive content processes, in this order.
inline constexpr std::array<std::string_view, 13> InteractiveAppsJobTags = {
    RunApp,       RunApi,        RunTensorflow,  RunPythonApi, RunDashApp,   RunGradioApp, RunStreamlit,
    RunBokehApp,  RunPanelApp,   RunFastapiApp,  RunPybriscaApp, RenderBrisca, RunVoilaApp};

// "self_test" for a system check, otherwise tag.
Tag TagForJob(const Tag& tag, bool systemCheck);

}  // namespace halyard::job::jobtag
