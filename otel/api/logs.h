// The logs side of the telemetry API: the record a log entry becomes, and
// the logger and provider interfaces a logs pipeline implements. Header-only
// so the logging framework can forward entries without linking a pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "otel/api/attribute.h"
#include "util/context.h"

namespace halyard::otel::api {

// Severity numbers of the log data model (the first of each band).
enum class Severity : int {
  Undefined = 0,
  Trace = 1,
  Debug = 5,
  Info = 9,
  Warn = 13,
  Error = 17,
  Fatal = 21,
};

// One log record on its way to the pipeline.
class Record {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint Timestamp() const { return timestamp_; }
  void SetTimestamp(TimePoint t) { timestamp_ = t; }
  TimePoint ObservedTimestamp() const { return observed_; }
  void SetObservedTimestamp(TimePoint t) { observed_ = t; }
  Severity GetSeverity() const { return severity_; }
  void SetSeverity(Severity s) { severity_ = s; }
  const std::string& SeverityText() const { return severityText_; }
  void SetSeverityText(std::string s) { severityText_ = std::move(s); }
  const AttrValue& Body() const { return body_; }
  void SetBody(AttrValue body) { body_ = std::move(body); }
  const std::string& EventName() const { return eventName_; }
  void SetEventName(std::string name) { eventName_ = std::move(name); }
  // Appends the attributes in the order given.
  void AddAttributes(std::span<const KeyValue> attrs) { attrs_.insert(attrs_.end(), attrs.begin(), attrs.end()); }
  const std::vector<KeyValue>& Attributes() const { return attrs_; }

 private:
  TimePoint timestamp_{};
  TimePoint observed_{};
  Severity severity_ = Severity::Undefined;
  std::string severityText_;
  AttrValue body_;
  std::string eventName_;
  std::vector<KeyValue> attrs_;
};

// Hands records to a pipeline; must be safe for concurrent use.
class Logger {
 public:
  virtual ~Logger() = default;
  // ctx may carry a span whose identifiers the pipeline records.
  virtual void Emit(const Context& ctx, const Record& record) = 0;
};

class LoggerProvider {
 public:
  virtual ~LoggerProvider() = default;
  // The logger of one instrumentation scope.
  virtual std::shared_ptr<Logger> GetLogger(std::string_view scopeName) = 0;
};

// A provider whose loggers drop every record; for when telemetry is off.
class NoopLoggerProvider final : public LoggerProvider {
 public:
  std::shared_ptr<Logger> GetLogger(std::string_view) override {
    struct noop final : Logger {
      void Emit(const Context&, const Record&) override {}
    };
    return std::make_shared<noop>();
  }
};

}  // namespace halyard::otel::api
