/*
 * Bytes pass through a line writer, which hands each finished line to loggerTarget, which logs it.
 * The line writer's own warnings go to the default logger, not to the given one.
 */
#include "logger/logger_writer.h"

#include <string>

#include "util/line_writer.h"

namespace halyard::logger {

namespace {

class loggerTarget final : public io::Writer {
 public:
  explicit loggerTarget(std::shared_ptr<zqlog::Logger> logger) : logger_(std::move(logger)) {}

  io::IOResult Write(std::string_view p) override {
    std::string_view line = p;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // The "%s" keeps percent signs in a helper's output from being read as a format.
    logger_->Infof("%s", line);
    // Counts the removed newline too, so the caller does not see a short write.
    return io::IOResult{p.size(), std::nullopt};
  }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
};

}  // namespace

std::shared_ptr<io::WriteCloser> NewLoggerWriter(std::shared_ptr<zqlog::Logger> logger) {
  return util::NewLineWriter(std::make_shared<loggerTarget>(std::move(logger)),
                             [](const std::string& warning) { zqlog::DefaultLogger()->Warnf("%s", warning); });
}

std::pair<std::shared_ptr<io::WriteCloser>, std::shared_ptr<io::WriteCloser>> NewLoggerWriters(
    const std::shared_ptr<zqlog::Logger>& baseLogger) {
  return {NewLoggerWriter(baseLogger->WithField("stream", "stdout")),
          NewLoggerWriter(baseLogger->WithField("stream", "stderr"))};
}

}  // namespace halyard::logger
