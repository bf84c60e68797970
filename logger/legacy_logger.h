// The Logger of the command-line tools: every level, trace to error, writes
// one plain line through the standard line logger (util/stdlog.h) with the
// logger's fields as a bracketed preamble and no level marker. The tools
// install it as the default logger so the shared code they link writes
// time-stamped lines on standard error.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zqlog/fields.h"
#include "zqlog/logger.h"

namespace halyard::logger {

class LegacyLogger final : public zqlog::Logger {
 public:
  explicit LegacyLogger(zqlog::Fields preambleFields);

  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override;
  // The context is ignored.
  void LogvCtx(const Context& ctx, zqlog::Level level, std::string_view format,
               std::span<const Value> args) override;
  // The fatal and panic forms write the bare text, without preamble, and
  // end the process with status 1; nothing is unwound.
  [[noreturn]] void Fatalv(std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void FatalValues(std::span<const Value> values) override;
  [[noreturn]] void Panicv(std::string_view format, std::span<const Value> args) override;
  // Without effect: there is no level, format or destination to change.
  void SetFormatter(const zqlog::OutputFormat& format) override;
  void SetLevel(const zqlog::LogLevel& level) override;
  void SetOutput(std::vector<std::shared_ptr<io::Writer>> writers) override;
  // New loggers holding a copy of the fields with the given ones set; the
  // receiver keeps its own.
  std::shared_ptr<zqlog::Logger> WithField(std::string name, Value value) const override;
  std::shared_ptr<zqlog::Logger> WithFields(const zqlog::Fields& fields) const override;

 private:
  void handleOutput(std::string_view format, std::span<const Value> args) const;

  const zqlog::Fields preambleFields_;
};

// A LegacyLogger without fields.
std::shared_ptr<LegacyLogger> NewLegacyLogger();

}  // namespace halyard::logger
