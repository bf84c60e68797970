#include "logger/access/access_log.h"

#include <cctype>
#include <vector>

#include "logger/access/lines.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::logger::access {

Status AccessLogFormat::UnmarshalText(std::string_view text) {
  std::string up(text);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up != AccessLogFormatCommon && up != AccessLogFormatCombined && up != AccessLogFormatJSON) {
    std::vector<std::string> allowed = {std::string(AccessLogFormatCommon), std::string(AccessLogFormatCombined),
                                        std::string(AccessLogFormatJSON)};
    return Unexpected(Errorf("invalid AccessLogFormat value '%s'. Allowed values are %v", text, allowed));
  }
  text_ = std::move(up);
  return Ok();
}

void AccessLogger::Log(const RequestValues& values) const {
  if (!writer_) return;
  // One write per line keeps lines whole on a shared append-mode file.
  (void)writer_->Write(build_(values));
}

accessLogHelper NewAccessLogHelper(std::string_view output, AccessLogFormat outputFormat,
                                   std::shared_ptr<zqlog::OutputBuilder> outputBuilder) {
  zqlog::LogOutputType type;
  std::string path;
  if (!type.UnmarshalText(output)) {
    type = zqlog::LogOutputType(zqlog::LogOutputFile);
    path = std::string(output);
  }
  return accessLogHelper(std::move(outputBuilder), std::move(type), std::move(outputFormat), std::move(path));
}

Result<std::shared_ptr<const AccessLogger>> accessLogHelper::ConfigureAccessLog() const {
  if (outputType_.String() == zqlog::LogOutputFile && outputFilePath_.empty()) {
    zqlog::Warnf("Access logging is disabled, empty Logging.AccessLog configured.");
    return std::make_shared<const AccessLogger>();
  }
  HY_TRY_ASSIGN(auto writer, outputBuilder_->Build({zqlog::OutputDest{outputType_, outputFilePath_, ""}}));
  const std::string& dest = outputType_.String() == zqlog::LogOutputFile ? outputFilePath_ : outputType_.String();
  zqlog::Infof("Writing Access log in %s format to %s", outputFormat_.String(), dest);

  AccessLogger::LineBuilder build = BuildCommonLogLine;
  if (outputFormat_.String() == AccessLogFormatJSON) {
    build = BuildJSONLogLine;
  } else if (outputFormat_.String() == AccessLogFormatCombined) {
    build = BuildCombinedLogLine;
  }
  return std::make_shared<const AccessLogger>(std::move(writer), build);
}

}  // namespace halyard::logger::access
