// Forwards every admitted entry of a logger family to a telemetry logs
// pipeline as a log record (LoggerImpl::EnableOTelLogging adds the hook).
#pragma once

#include <memory>
#include <vector>

#include "otel/api/logs.h"
#include "util/value.h"
#include "zqlog/base_logger.h"
#include "zqlog/level.h"

namespace halyard::zqlog {

// Registered for all seven levels; keeps no state of its own, so it may fire
// on many threads at once.
class otelHook final : public Hook {
 public:
  explicit otelHook(std::shared_ptr<otel::api::Logger> logger) : logger_(std::move(logger)) {}
  std::vector<Level> Levels() const override { return AllLevels(); }
  // Emits one record for the entry; never fails.
  [[nodiscard]] Status Fire(const Entry& entry) override;

 private:
  std::shared_ptr<otel::api::Logger> logger_;
};

// A hook writing through the provider's logger of scope "halyard/zqlog".
std::shared_ptr<otelHook> newOtelHook(otel::api::LoggerProvider& provider);

// Panic and fatal 21, error 17, warning 13, debug 5, trace 1, the rest 9.
otel::api::Severity mapLevelToOTel(Level level);

// Texts, 32- and 64-bit signed integers, floats and booleans keep their
// kind; everything else becomes its default text ("<nil>" when missing).
otel::api::AttrValue convertToOTelValue(const Value& value);

}  // namespace halyard::zqlog
