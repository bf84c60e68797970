// Configuration::Write: the sample file of --generate-config.
#include <cstdlib>
#include <filesystem>

#include "config/configuration.h"
#include "config/datadirs.h"
#include "config/schema/key_table.h"
#include "config/sample_writer.h"
#include "project/project.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::config {

// Renders the whole text in memory and opens the target only once that has worked, so a failed
// rendering leaves an existing file as it was. Failures are logged and also returned.
Status Configuration::Write() {
  std::shared_ptr<zqlog::Logger> log = Logger();
  log->Infof("Generating %s configuration", project::ServerFullDisplayName());
  SampleOptions options;
  // Pieces are matched exactly and unknown ones are ignored: "modified, document" sets two flags
  // and leaves internal off.
  for (const std::string& piece : SplitOptions(generateOptions_)) {
    if (piece == "modified") options.modified = true;
    if (piece == "internal") options.internal = true;
    if (piece == "document") options.document = true;
  }
  options.sections = generateSections_;
  std::error_code ec;
  // The error_code overload does not throw; a failure becomes an empty working directory, which
  // the writer replaces by its own fallback.
  std::filesystem::path wd = std::filesystem::current_path(ec);
  const char* tmp = std::getenv("TMPDIR");
  SampleEnvironment env{project::ServerFullDisplayName(), Server.NodeName, ec ? std::string() : wd.string(),
                        tmp != nullptr ? tmp : ""};
  auto fail = [&](const Error& err) -> Status {
    log->Infof("Failed to generate config file: %s", err);
    return Unexpected(err);
  };
  auto text = WriteCanonical(SectionTable(), static_cast<const Sections*>(this), options, env);
  if (!text) return fail(text.error());
  // The resolved path replaces the stored one, so the closing log line names the file actually
  // written.
  generateFile_ = resolvePath(generateFile_);
  if (generateFile_.empty()) return fail(errors::New("open : no such file or directory"));
  // The sample may hold configured secrets, so a new file is the owner's.
  if (Status st = util::WriteFile(generateFile_, *text, 0600); !st) return fail(st.error());
  log->Infof("Generated server configuration into: %s", generateFile_);
  return Ok();
}

}  // namespace halyard::config
