// A logger that keeps its messages for its owner and writes nothing; the
// progress log of long-running tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zqlog/logger.h"

namespace halyard::zqlog {

struct CapturingLoggerOptions {
  LogLevel Level;             // the lowest level captured
  bool WithMetadata = false;  // keep whole TEXT lines instead of bare messages
};

class captureHook;

class CapturingLogger final : public Logger {
 public:
  CapturingLogger(std::shared_ptr<LoggerImpl> logger, std::shared_ptr<captureHook> hook);

  // The captured texts in order of arrival, as they are now.
  std::vector<std::string> Messages() const;
  // The captured texts from index start on (none when start is past the
  // end) and how many there are in all, read at one instant.
  struct Tail {
    std::vector<std::string> Messages;
    std::size_t Count = 0;
  };
  Tail MessagesFrom(std::size_t start) const;
  void Clear();
  const std::shared_ptr<LoggerImpl>& Impl() const { return logger_; }

  void Logv(Level level, std::string_view format, std::span<const Value> args) override;
  void LogvCtx(const Context& ctx, Level level, std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void Fatalv(std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void FatalValues(std::span<const Value> values) override;
  [[noreturn]] void Panicv(std::string_view format, std::span<const Value> args) override;
  void SetFormatter(const OutputFormat& format) override;
  void SetLevel(const LogLevel& level) override;
  void SetOutput(std::vector<std::shared_ptr<io::Writer>> writers) override;
  // Derived loggers share the base logger, hence the capture.
  std::shared_ptr<Logger> WithField(std::string name, Value value) const override;
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override;

 private:
  std::shared_ptr<LoggerImpl> logger_;
  std::shared_ptr<captureHook> hook_;
};

std::shared_ptr<CapturingLogger> NewCapturingLogger(const CapturingLoggerOptions& options);

}  // namespace halyard::zqlog
