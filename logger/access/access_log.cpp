#include "logger/access/access_log.h"

#include <cctype>
#include <mutex>
#include <vector>

#include "logger/access/lines.h"
#include "util/fmt.h"
#include "util/timer_service.h"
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

// Shared with the flush timer, which may fire after the logger is gone.
struct AccessLogger::batch {
  explicit batch(std::shared_ptr<io::Writer> w) : writer(std::move(w)) {}

  void flush() {
    // Batches go out in the order they were cut.
    std::lock_guard write(writeMu);
    std::string out;
    {
      std::lock_guard lock(mu);
      out.swap(lines);
      armed = false;
    }
    // One write per batch of whole lines keeps them whole on a shared
    // append-mode file.
    if (!out.empty()) (void)writer->Write(out);
  }

  std::mutex mu;
  std::string lines;
  bool armed = false;  // a flush timer is pending
  std::mutex writeMu;
  std::shared_ptr<io::Writer> writer;
};

AccessLogger::AccessLogger(std::shared_ptr<io::Writer> writer, LineBuilder build)
    : batch_(std::make_shared<batch>(std::move(writer))), build_(build) {}

AccessLogger::~AccessLogger() { Flush(); }

bool AccessLogger::ShowsURL() const { return build_ != &AppendCommonLogLine && build_ != &AppendCombinedLogLine; }

bool AccessLogger::ShowsRefererAndUserAgent() const {
  return build_ != &AppendCommonLogLine && build_ != &AppendJSONLogLine;
}

void AccessLogger::Log(const RequestValues& values) const {
  if (!batch_) return;
  // One buffer a thread, kept: a line costs no allocation of its own.
  thread_local std::string line;
  line.clear();
  build_(line, values);
  bool full = false;
  bool arm = false;
  {
    std::lock_guard lock(batch_->mu);
    batch_->lines.append(line);
    full = batch_->lines.size() >= kBatchBytes;
    arm = !full && !batch_->armed;
    if (arm) batch_->armed = true;
  }
  if (full) {
    batch_->flush();
  } else if (arm) {
    util::Timers().After(Duration(std::chrono::seconds(1)), [b = batch_] { b->flush(); });
  }
}

void AccessLogger::Flush() const {
  if (batch_) batch_->flush();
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

  AccessLogger::LineBuilder build = AppendCommonLogLine;
  if (outputFormat_.String() == AccessLogFormatJSON) {
    build = AppendJSONLogLine;
  } else if (outputFormat_.String() == AccessLogFormatCombined) {
    build = AppendCombinedLogLine;
  }
  return std::make_shared<const AccessLogger>(std::move(writer), build);
}

}  // namespace halyard::logger::access
