#include "worker/apptypes/app_mode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace halyard::worker::apptypes {
namespace {

TEST(AppModeTest, NamesAndDescriptionsOfEveryMode) {
  struct Case {
    int32_t n;
    const char* name;
    const char* description;
  } cases[] = {
      {1, "brisca", "Brisca application"},
      {2, "xdm-brisca", "Brisca Prosedown document"},
      {3, "xdm-static", "Prosedown document"},
      {4, "static", "static content"},
      {5, "api", "Pipewright API"},
      {6, "tensorflow-saved-model", "TensorFlow model"},
      {7, "jupyter-static", "Jupyter notebook"},
      {8, "python-api", "Python API"},
      {9, "python-dash", "Dash application"},
      {10, "python-streamlit", "Streamlit application"},
      {11, "python-bokeh", "Bokeh application"},
      {12, "python-fastapi", "FastAPI application"},
      {13, "scrivel-brisca", "Brisca Scrivel document"},
      {14, "scrivel-static", "Scrivel document"},
      {15, "python-brisca", "Python Brisca application"},
      {16, "jupyter-voila", "Voila interactive notebook"},
      {17, "python-gradio", "Gradio application"},
      {18, "proxied", "proxied content"},
      {19, "python-panel", "Panel application"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppMode mode(c.n);
    EXPECT_EQ(AppModeToString(mode), c.name);
    EXPECT_EQ(mode.Description(), c.description);
    auto back = AppModeFromString(c.name);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, mode);
  }
  for (int32_t n : {-1, 0, 20, 1000}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(AppModeToString(AppMode(n)), "unknown");
    EXPECT_EQ(AppMode(n).Description(), "unknown content type");
  }
}

TEST(AppModeTest, ParsingIsExactAndReportsTheText) {
  for (std::string in : {"Brisca", " brisca", "brisca ", "unknown", "", "API"}) {
    SCOPED_TRACE(in);
    auto got = AppModeFromString(in);
    ASSERT_FALSE(got);
    const auto* detail = errors::As<UnknownAppModeError>(got.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->mode(), in);
    EXPECT_EQ(got.error().Message(), "Unrecognized app mode: " + in);
  }
}

TEST(AppModeTest, PredicatesHoldForExactlyTheirModes) {
  struct Case {
    const char* name;
    bool (AppMode::*pred)() const;
    std::set<int32_t> modes;
  } cases[] = {
      {"IsWorkerApp", &AppMode::IsWorkerApp, {1, 2, 5, 6, 8, 9, 10, 11, 12, 13, 15, 16, 17, 19}},
      {"IsAPIApp", &AppMode::IsAPIApp, {5, 8, 12}},
      {"IsPipewrightAPI", &AppMode::IsPipewrightAPI, {5}},
      {"IsPythonAPI", &AppMode::IsPythonAPI, {8, 12}},
      {"IsPythonApp", &AppMode::IsPythonApp, {9, 10, 11, 15, 16, 17, 19}},
      {"IsBriscaApp", &AppMode::IsBriscaApp, {1, 2, 13}},
      {"IsDashApp", &AppMode::IsDashApp, {9}},
      {"IsStreamlitApp", &AppMode::IsStreamlitApp, {10}},
      {"IsGradioApp", &AppMode::IsGradioApp, {17}},
      {"IsBokehApp", &AppMode::IsBokehApp, {11}},
      {"IsPanelApp", &AppMode::IsPanelApp, {19}},
      {"IsFastAPIApp", &AppMode::IsFastAPIApp, {12}},
      {"IsPyBriscaApp", &AppMode::IsPyBriscaApp, {15}},
      {"IsVoilaApp", &AppMode::IsVoilaApp, {16}},
      {"IsStaticXdm", &AppMode::IsStaticXdm, {3}},
      {"IsStaticJupyter", &AppMode::IsStaticJupyter, {7}},
      {"IsStaticReport", &AppMode::IsStaticReport, {3, 7, 14}},
      {"IsStaticContent", &AppMode::IsStaticContent, {4}},
      {"IsProxiedContent", &AppMode::IsProxiedContent, {18}},
      {"IsTensorFlowModelAPI", &AppMode::IsTensorFlowModelAPI, {6}},
      {"IsRContent", &AppMode::IsRContent, {1, 2, 3, 5}},
      {"IsPythonContent", &AppMode::IsPythonContent, {7, 8, 9, 10, 11, 12, 15, 16, 17, 19}},
      {"IsScrivelContent", &AppMode::IsScrivelContent, {13, 14}},
  };
  for (const Case& c : cases) {
    for (int32_t n = -1; n <= 21; ++n) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(n));
      EXPECT_EQ((AppMode(n).*c.pred)(), c.modes.contains(n));
    }
  }
}

TEST(AppModeTest, WorkerModesKeepTheirOrder) {
  const int32_t want[] = {1, 2, 5, 6, 8, 9, 10, 11, 12, 13, 15, 16, 17, 19};
  ASSERT_EQ(WorkerAppModes.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(WorkerAppModes[i].Number(), want[i]);
  }
}

}  // namespace
}  // namespace halyard::worker::apptypes
