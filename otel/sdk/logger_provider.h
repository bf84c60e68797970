// The logs pipeline behind the telemetry facade: loggers whose records,
// with the span of their context, queue in a batch processor for a log
// exporter. Attach it to the service logger (EnableOTelLogging); Shutdown
// sends what is queued.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "otel/api/logs.h"
#include "otel/api/trace.h"
#include "otel/sdk/batch_options.h"
#include "otel/sdk/metric_data.h"

namespace halyard::otel::sdk {

struct LogData {
  std::string Scope;
  api::Record Record;
  api::SpanContext Span;  // invalid when the record's context had none
  // Valid while its provider lives.
  std::shared_ptr<const Resource> Res;
};

class LogExporter {
 public:
  virtual ~LogExporter() = default;
  [[nodiscard]] virtual Status ExportLogs(const Context& ctx, std::vector<std::shared_ptr<const LogData>> logs) = 0;
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
};

// The batch log processor's defaults: a one-second schedule.
BatchOptions DefaultLogBatchOptions();

class LoggerProvider final : public api::LoggerProvider {
 public:
  LoggerProvider(Resource resource, std::shared_ptr<LogExporter> exporter, BatchOptions o = DefaultLogBatchOptions());
  ~LoggerProvider() override;

  std::shared_ptr<api::Logger> GetLogger(std::string_view scopeName) override;
  [[nodiscard]] Status ForceFlush(const Context& ctx);
  // Sends what is queued and shuts the exporter down; later records drop.
  [[nodiscard]] Status Shutdown(const Context& ctx);

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace halyard::otel::sdk
