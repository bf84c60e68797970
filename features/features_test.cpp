/*
 * Runs FromManifestMetadata over a table of modes with their expected names, and then over modes
 * it refuses. The modes go in as manifest text, so the parser is tested together with the mapping.
 * For refusals the tests check both the message and the answer of IsUntracked.
 */
#include "features/features.h"

#include <gtest/gtest.h>

#include "util/fmt.h"

namespace halyard::features {
namespace {

// The defaults, no category and no parameters, let a row spell out just what its mode depends on.
manifest::Metadata Meta(std::string mode, std::string category = "", bool params = false) {
  manifest::Metadata m;
  m.AppMode = std::move(mode);
  m.ContentCategory = std::move(category);
  m.HasParameters = params;
  return m;
}

TEST(KeyFeatures, EveryTrackedModeHasItsFeature) {
  struct Case {
    manifest::Metadata meta;
    std::string want;
  } cases[] = {
      {Meta("brisca"), "brisca"},
      {Meta("xdm-brisca"), "interactive_prosedown"},
      {Meta("xdm-static"), "prosedown"},
      {Meta("xdm-static", "", true), "parameterized_prosedown"},
      {Meta("static"), "static"},
      {Meta("static", "cairn"), "static_cairn"},
      {Meta("static", "site"), "static"},
      {Meta("api"), "pipewright"},
      {Meta("jupyter-static"), "jupyter_notebook"},
      {Meta("python-api"), "python_api"},
      {Meta("python-fastapi"), "python_api"},
      {Meta("python-dash"), "python_dash"},
      {Meta("python-streamlit"), "python_streamlit"},
      {Meta("python-bokeh"), "python_bokeh"},
      {Meta("scrivel-brisca"), "interactive_scrivel"},
      {Meta("scrivel-static"), "scrivel"},
      {Meta("scrivel-static", "", true), "parameterized_scrivel"},
      {Meta("python-brisca"), "python_brisca"},
      {Meta("jupyter-voila"), "jupyter_voila"},
      {Meta("python-gradio"), "python_gradio"},
      {Meta("python-panel"), "python_panel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta.AppMode + "/" + c.meta.ContentCategory);
    auto f = FromManifestMetadata(c.meta);
    // This has to be an ASSERT, since f holds no feature to read after a failure. It ends the test
    // at that row, while a wrong name below lets the remaining rows run.
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->String(), c.want);
  }
}

TEST(KeyFeatures, UntrackedAndUnknownModes) {
  for (const char* mode : {"tensorflow-saved-model", "proxied"}) {
    auto f = FromManifestMetadata(Meta(mode));
    ASSERT_FALSE(f);
    EXPECT_TRUE(IsUntracked(f.error()));
    EXPECT_EQ(f.error().Message(), "AppMode is not being tracked as a key feature.");
  }
  // An unknown mode fails in the parser, so it must carry the parser's message and must not pass
  // for an untracked one.
  auto unknown = FromManifestMetadata(Meta("hovercraft"));
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(IsUntracked(unknown.error()));
  EXPECT_EQ(unknown.error().Message(), "Unrecognized app mode: hovercraft");
  // The wrapped error holds the sentinel as its cause but is a different error, so the answer is
  // false.
  EXPECT_FALSE(IsUntracked(Errorf("wrapped: %w", ErrUntrackedMode)));
}

}  // namespace
}  // namespace halyard::features
