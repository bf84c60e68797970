// The records the render scripts read on standard input: DCF text for the R
// document and site scripts, one compact JSON object for the notebook
// script, and a one-line text of each for diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::reports {

// Input of "R/build_report.R". Every field has its line, empty ones too.
struct buildRReportInput {
  std::string HalyardDir;
  std::string Version;
  std::string InstalledRVersion;
  std::string RPackageManager;
  std::string XdmFile;
  std::string OutputDir;
  std::string ForcePandocVersion;
  std::string MinimumPandoc2ProsedownVersion;
  std::string MinimumPandoc211ProsedownVersion;
  std::string Pandoc1Dir;
  std::string Pandoc2Dir;
  std::string Pandoc211Dir;
  std::string InstalledPythonVersion;
  std::string PythonExecutable;
  std::string PythonEnvironmentManager;
  // Self-test check names joined by single spaces.
  std::string SystemCheck;
  std::string RLibraryDir;

  static constexpr auto Fields() {
    using R = buildRReportInput;
    return std::tuple{util::Field("HalyardDir", &R::HalyardDir),
                      util::Field("Version", &R::Version),
                      util::Field("InstalledRVersion", &R::InstalledRVersion),
                      util::Field("RPackageManager", &R::RPackageManager),
                      util::Field("XdmFile", &R::XdmFile),
                      util::Field("OutputDir", &R::OutputDir),
                      util::Field("ForcePandocVersion", &R::ForcePandocVersion),
                      util::Field("MinimumPandoc2ProsedownVersion", &R::MinimumPandoc2ProsedownVersion),
                      util::Field("MinimumPandoc211ProsedownVersion", &R::MinimumPandoc211ProsedownVersion),
                      util::Field("Pandoc1Dir", &R::Pandoc1Dir),
                      util::Field("Pandoc2Dir", &R::Pandoc2Dir),
                      util::Field("Pandoc211Dir", &R::Pandoc211Dir),
                      util::Field("InstalledPythonVersion", &R::InstalledPythonVersion),
                      util::Field("PythonExecutable", &R::PythonExecutable),
                      util::Field("PythonEnvironmentManager", &R::PythonEnvironmentManager),
                      util::Field("SystemCheck", &R::SystemCheck),
                      util::Field("RLibraryDir", &R::RLibraryDir)};
  }

  // The DCF text; a value with a line feed fails with "can't encode field
  // <name>".
  [[nodiscard]] Result<std::string> DCF() const;
  std::string String() const;
};

// Input of "R/build_site.R": the R document input less its document,
// output-directory and system-check fields.
struct buildSiteInput {
  std::string HalyardDir;
  std::string Version;
  std::string InstalledRVersion;
  std::string RPackageManager;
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
    using R = buildSiteInput;
    return std::tuple{util::Field("HalyardDir", &R::HalyardDir),
                      util::Field("Version", &R::Version),
                      util::Field("InstalledRVersion", &R::InstalledRVersion),
                      util::Field("RPackageManager", &R::RPackageManager),
                      util::Field("ForcePandocVersion", &R::ForcePandocVersion),
                      util::Field("MinimumPandoc2ProsedownVersion", &R::MinimumPandoc2ProsedownVersion),
                      util::Field("MinimumPandoc211ProsedownVersion", &R::MinimumPandoc211ProsedownVersion),
                      util::Field("Pandoc1Dir", &R::Pandoc1Dir),
                      util::Field("Pandoc2Dir", &R::Pandoc2Dir),
                      util::Field("Pandoc211Dir", &R::Pandoc211Dir),
                      util::Field("InstalledPythonVersion", &R::InstalledPythonVersion),
                      util::Field("PythonExecutable", &R::PythonExecutable),
                      util::Field("PythonEnvironmentManager", &R::PythonEnvironmentManager),
                      util::Field("RLibraryDir", &R::RLibraryDir)};
  }

  // As buildRReportInput::DCF.
  [[nodiscard]] Result<std::string> DCF() const;
  std::string String() const;
};

// Input of "python/build_report.py".
struct buildPyReportInput {
  std::string PyVersion;
  std::string EnvironmentManager;
  std::string Entrypoint;
  std::string OutputDir;
  // Whole seconds.
  int64_t MaxEnvironmentBuildDuration = 0;
  std::string Version;
  bool JupyterHideAllInput = false;
  bool JupyterHideTaggedInput = false;

  // One compact JSON object, keys in field order.
  std::string JSON() const;
  // Leaves out EnvironmentManager and ends with a blank.
  std::string String() const;
};

}  // namespace halyard::reports
