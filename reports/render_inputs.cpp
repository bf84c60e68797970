/*
 * Turns the render input records into the text the scripts read and the text shown in logs. The
 * DCF forms are driven by each record's Fields() list, while JSON and String name their members by
 * hand. A new field therefore has to be added to the list and to each handwritten text separately.
 */
#include "reports/render_inputs.h"

#include "util/dcf.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::reports {

// Names and order come from Fields(), and an encoding failure is passed to the caller unchanged,
// so no partial text is returned.
Result<std::string> buildRReportInput::DCF() const { return util::EncodeDCFString(*this); }

// The blanks before some colons are part of the text that logs show.
std::string buildRReportInput::String() const {
  // The 17 placeholders are matched to the 17 arguments by position. All are strings, so two
  // swapped arguments would still compile and print under each other's labels.
  return Sprintf(
      "HalyardDir: %s, Version : %s, InstalledRVersion: %s, RPackageManager: %s, XdmFile: %s, OutputDir: %s, "
      "ForcePandocVersion: %s, MinimumPandoc2ProsedownVersion: %s, MinimumPandoc211ProsedownVersion: %s, "
      "Pandoc1Dir: %s, Pandoc2Dir: %s, Pandoc211Dir: %s, InstalledPythonVersion: %s, PythonExecutable : %s, "
      "PythonEnvironmentManager : %s, SystemCheck : %s, RLibraryDir: %s",
      HalyardDir, Version, InstalledRVersion, RPackageManager, XdmFile, OutputDir, ForcePandocVersion,
      MinimumPandoc2ProsedownVersion, MinimumPandoc211ProsedownVersion, Pandoc1Dir, Pandoc2Dir, Pandoc211Dir,
      InstalledPythonVersion, PythonExecutable, PythonEnvironmentManager, SystemCheck, RLibraryDir);
}

Result<std::string> buildSiteInput::DCF() const { return util::EncodeDCFString(*this); }

std::string buildSiteInput::String() const {
  // Has 14 placeholders for 14 members, and its labels carry no blank before the colon, unlike the
  // R document text.
  return Sprintf(
      "HalyardDir: %s, Version: %s, InstalledRVersion: %s, RPackageManager: %s, ForcePandocVersion: %s, "
      "MinimumPandoc2ProsedownVersion: %s, MinimumPandoc211ProsedownVersion: %s, Pandoc1Dir: %s, Pandoc2Dir: %s, "
      "Pandoc211Dir: %s, InstalledPythonVersion: %s, PythonExecutable: %s, PythonEnvironmentManager: %s, "
      "RLibraryDir: %s",
      HalyardDir, Version, InstalledRVersion, RPackageManager, ForcePandocVersion, MinimumPandoc2ProsedownVersion,
      MinimumPandoc211ProsedownVersion, Pandoc1Dir, Pandoc2Dir, Pandoc211Dir, InstalledPythonVersion,
      PythonExecutable, PythonEnvironmentManager, RLibraryDir);
}

std::string buildPyReportInput::JSON() const {
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json doc = {{"PyVersion", PyVersion},
                                {"EnvironmentManager", EnvironmentManager},
                                {"Entrypoint", Entrypoint},
                                {"OutputDir", OutputDir},
                                {"MaxEnvironmentBuildDuration", MaxEnvironmentBuildDuration},
                                {"Version", Version},
                                {"JupyterHideAllInput", JupyterHideAllInput},
                                {"JupyterHideTaggedInput", JupyterHideTaggedInput}};
  return util::MarshalJSON(doc);
}

std::string buildPyReportInput::String() const {
  // The duration is printed as a plain number and the two flags as true or false; text matching on
  // logs depends on this exact form.
  return Sprintf(
      "PyVersion: %s, Entrypoint: %s, OutputDir: %s, MaxEnvironmentBuildDuration: %d, Version: %s, "
      "JupyterHideAllInput: %v, JupyterHideTaggedInput: %v ",
      PyVersion, Entrypoint, OutputDir, MaxEnvironmentBuildDuration, Version, JupyterHideAllInput,
      JupyterHideTaggedInput);
}

}  // namespace halyard::reports
