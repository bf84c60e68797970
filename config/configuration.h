// The one configuration record of the process: the generated sections plus
// the members loading and resolution keep. Built with defaults, filled by
// Load (files, environment, flags), published with SetConfig and read
// through Config(); a published record is never changed in place.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/record_gen.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}
namespace halyard::flag {
class FlagSet;
}

namespace halyard::config {

// A deprecated or removed setting found while resolving.
struct DeprecatedSetting {
  std::string Name;
  std::string Guidance;
  // "The setting %s is deprecated and will be removed in an upcoming release.%s%s"
  std::string String() const;
};

class Configuration : public Sections {
 public:
  Configuration();

  // Fills the record from the configuration files, the HALYARD_ environment
  // overrides and the command-line flags `args` (without the program name).
  // Without a file it fails when requireFile is set.
  Status Load(bool requireFile, const std::vector<std::string>& args);
  // Reads one file into the record; unknown settings are collected (or are
  // the error under HALYARD_STRICT_CONFIG=1).
  Status LoadFromFile(const std::string& path);

  // When Load last started.
  std::chrono::system_clock::time_point LastReload() const;
  // The absolute paths of the files the last Load read.
  const std::vector<std::string>& SourceFiles() const { return sourceFiles_; }
  // The reader's warnings about unknown sections and keys, all files.
  const std::vector<std::string>& UnrecognizedSettings() const { return unrecognizedSettings_; }

  void SetLogger(std::shared_ptr<zqlog::Logger> logger) { logger_ = std::move(logger); }
  // The service logger (the default logger until one is set).
  std::shared_ptr<zqlog::Logger> Logger() const;

  // Logs "Warning: <text>" and records the setting.
  void AddDeprecatedSetting(std::string name, std::string guidance);
  bool UsesDeprecatedSettings() const { return !deprecatedSettings_.empty(); }
  std::vector<DeprecatedSetting> GetDeprecatedSettings() const { return deprecatedSettings_; }

  // Values of the utility flags.
  const std::string& GenerateFile() const { return generateFile_; }
  const std::string& GenerateOptions() const { return generateOptions_; }
  const std::vector<std::string>& GenerateSections() const { return generateSections_; }
  bool EncryptingValue() const { return encryptingValue_; }
  bool InitializeSchema() const { return initializeSchema_; }

 private:
  void initFlags(flag::FlagSet& flags);
  void markEncryptedSettings();

  std::vector<std::string> sourceFiles_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::chrono::system_clock::time_point lastReload_{};
  // Shared by copies of the record, as a reload copies it.
  std::shared_ptr<std::shared_mutex> reloadLock_;
  std::string generateFile_;
  std::string generateOptions_;
  std::vector<std::string> generateSections_;
  bool encryptingValue_ = false;
  bool initializeSchema_ = false;
  std::vector<DeprecatedSetting> deprecatedSettings_;
  std::vector<std::string> unrecognizedSettings_;
};

// The settings read before anything else, from HALYARD_LOGGING_* alone.
struct PreConfiguration {
  LoggingConfig Logging;
};

// A record holding the built-in defaults of the running edition.
Result<std::shared_ptr<Configuration>> NewDefaultConfiguration();
// The environment-only pre-configuration; its error is the override error.
Result<PreConfiguration> NewPreConfiguration();

// The process arguments (program name included), saved at start for the
// scan of --config that every Load repeats.
void SetProcessArguments(std::vector<std::string> args);

// The files Load reads: --config/-config arguments of the process, else the
// comma-separated KELBROOK_HALYARD_CONFIG, each made absolute.
Result<std::vector<std::string>> ConfigurationFiles();

// Publishes a record as the current configuration.
void SetConfig(std::shared_ptr<const Configuration> record);
// The current configuration (nullptr before the first SetConfig).
std::shared_ptr<const Configuration> Config();

}  // namespace halyard::config
