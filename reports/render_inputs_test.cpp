/*
 * Pins the exact text of the three render input records, character by character. Whole strings are
 * compared, so a renamed label, a moved field or a changed blank fails a test, and the expected
 * text must be edited together with the record.
 */
#include "reports/render_inputs.h"

#include <gtest/gtest.h>

namespace halyard::reports {
namespace {

// Leaves OutputDir and the three Python fields unset on purpose, so the expected texts also show
// how empty values are written.
buildRReportInput RInput() {
  buildRReportInput in;
  in.HalyardDir = "/opt/halyard";
  in.Version = "2026.12.0";
  in.InstalledRVersion = "4.3.1";
  in.RPackageManager = "none";
  in.XdmFile = "index.Xdm";
  in.ForcePandocVersion = "";
  in.MinimumPandoc2ProsedownVersion = "1.2";
  in.MinimumPandoc211ProsedownVersion = "2.6";
  in.Pandoc1Dir = "/p1";
  in.Pandoc2Dir = "/p2";
  in.Pandoc211Dir = "/p211";
  in.SystemCheck = "r-version python-version";
  in.RLibraryDir = "/lib/R";
  return in;
}

TEST(RenderInputsTest, RReportInputWritesEveryFieldInOrder) {
  auto dcf = RInput().DCF();
  ASSERT_TRUE(dcf) << dcf.error().Message();
  // An empty value keeps its line, with the colon and the blank after it, as in "OutputDir: "
  // followed by the line feed.
  EXPECT_EQ(*dcf,
            "HalyardDir: /opt/halyard\nVersion: 2026.12.0\nInstalledRVersion: 4.3.1\nRPackageManager: none\n"
            "XdmFile: index.Xdm\nOutputDir: \nForcePandocVersion: \nMinimumPandoc2ProsedownVersion: 1.2\n"
            "MinimumPandoc211ProsedownVersion: 2.6\nPandoc1Dir: /p1\nPandoc2Dir: /p2\nPandoc211Dir: /p211\n"
            "InstalledPythonVersion: \nPythonExecutable: \nPythonEnvironmentManager: \n"
            "SystemCheck: r-version python-version\nRLibraryDir: /lib/R\n");
  // The log text differs from the DCF text in its separators and in the blanks before four of the
  // colons.
  EXPECT_EQ(RInput().String(),
            "HalyardDir: /opt/halyard, Version : 2026.12.0, InstalledRVersion: 4.3.1, RPackageManager: none, "
            "XdmFile: index.Xdm, OutputDir: , ForcePandocVersion: , MinimumPandoc2ProsedownVersion: 1.2, "
            "MinimumPandoc211ProsedownVersion: 2.6, Pandoc1Dir: /p1, Pandoc2Dir: /p2, Pandoc211Dir: /p211, "
            "InstalledPythonVersion: , PythonExecutable : , PythonEnvironmentManager : , "
            "SystemCheck : r-version python-version, RLibraryDir: /lib/R");
}

TEST(RenderInputsTest, DocumentNameWithANewlineCannotBeEncoded) {
  auto in = RInput();
  // Written as is, this value would put a second OutputDir line into the record, and the script
  // could read that instead of the real one. The encoder must refuse the whole record.
  in.XdmFile = "index.Xdm\nOutputDir: /etc";
  auto dcf = in.DCF();
  ASSERT_FALSE(dcf);
  // The message names the field but does not repeat its value.
  EXPECT_EQ(dcf.error().Message(), "can't encode field XdmFile");
}

// Pandoc fields stay unset here, so the test covers empty lines in the middle of the record as
// well.
TEST(RenderInputsTest, SiteInputLeavesOutDocumentOutputAndChecks) {
  buildSiteInput in;
  in.HalyardDir = "/opt/halyard";
  in.Version = "v";
  in.InstalledRVersion = "4.3.1";
  in.RPackageManager = "ppm";
  in.InstalledPythonVersion = "3.11.4";
  in.PythonExecutable = "/py/bin/python3";
  in.PythonEnvironmentManager = "venv";
  in.RLibraryDir = "/lib/R";
  auto dcf = in.DCF();
  ASSERT_TRUE(dcf) << dcf.error().Message();
  EXPECT_EQ(*dcf,
            "HalyardDir: /opt/halyard\nVersion: v\nInstalledRVersion: 4.3.1\nRPackageManager: ppm\n"
            "ForcePandocVersion: \nMinimumPandoc2ProsedownVersion: \nMinimumPandoc211ProsedownVersion: \n"
            "Pandoc1Dir: \nPandoc2Dir: \nPandoc211Dir: \nInstalledPythonVersion: 3.11.4\n"
            "PythonExecutable: /py/bin/python3\nPythonEnvironmentManager: venv\nRLibraryDir: /lib/R\n");
  EXPECT_EQ(in.String(),
            "HalyardDir: /opt/halyard, Version: v, InstalledRVersion: 4.3.1, RPackageManager: ppm, "
            "ForcePandocVersion: , MinimumPandoc2ProsedownVersion: , MinimumPandoc211ProsedownVersion: , "
            "Pandoc1Dir: , Pandoc2Dir: , Pandoc211Dir: , InstalledPythonVersion: 3.11.4, "
            "PythonExecutable: /py/bin/python3, PythonEnvironmentManager: venv, RLibraryDir: /lib/R");
}

TEST(RenderInputsTest, NotebookInputIsCompactJSONInFieldOrder) {
  buildPyReportInput in;
  in.PyVersion = "3.11.4";
  in.EnvironmentManager = "venv";
  // Holds each of the three characters the JSON form escapes; the log text further down shows the
  // same name unescaped.
  in.Entrypoint = "a<b>&c.ipynb";
  in.OutputDir = "/out";
  // Expected without quotes in the JSON, as a number of seconds.
  in.MaxEnvironmentBuildDuration = 1800;
  in.Version = "v";
  // Only one of the two flags is set, so exchanging them in either text would be noticed.
  in.JupyterHideAllInput = true;
  EXPECT_EQ(in.JSON(),
            R"({"PyVersion":"3.11.4","EnvironmentManager":"venv","Entrypoint":"a\u003cb\u003e\u0026c.ipynb",)"
            R"("OutputDir":"/out","MaxEnvironmentBuildDuration":1800,"Version":"v","JupyterHideAllInput":true,)"
            R"("JupyterHideTaggedInput":false})");
  // EnvironmentManager is set above but must not show up in this text.
  EXPECT_EQ(in.String(),
            "PyVersion: 3.11.4, Entrypoint: a<b>&c.ipynb, OutputDir: /out, MaxEnvironmentBuildDuration: 1800, "
            "Version: v, JupyterHideAllInput: true, JupyterHideTaggedInput: false ");
}

}  // namespace
}  // namespace halyard::reports
