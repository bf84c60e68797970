// The collector's pipelines: each takes the requests of its signal, runs
// its processors (filtering and editing spans, batching by size and time)
// and hands the result to its exporters (nop, JSON lines in rotated files,
// OTLP/HTTP, ClickHouse). Flush at shutdown sends whatever batches hold.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libexec/otelcol/config.h"
#include "util/context.h"
#include "util/nlohmann_json.h"

namespace halyard::otelcol {

using LogFunc = std::function<void(const std::string& level, const std::string& message)>;

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Sends one request of the signal; failures are logged, never returned:
  // the data is then dropped, as a collector does.
  virtual void Export(const Context& ctx, Signal s, const nlohmann::json& request) = 0;
  // Sends what the exporter still holds, giving up when ctx ends; called
  // once, after the pipelines have stopped.
  virtual void Shutdown(const Context&) {}
};

// The exporter a configuration entry describes.
std::shared_ptr<Exporter> NewExporter(const ExporterConfig& c, LogFunc log);

// Drops spans that match the filter conditions and deletes attributes the
// transform names, in place; empty scope and resource entries go too.
void ApplyProcessor(const ProcessorConfig& p, Signal s, nlohmann::json& request);

class Pipeline {
 public:
  Pipeline(PipelineConfig c, const Config& all, std::vector<std::shared_ptr<Exporter>> exporters, LogFunc log);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  Signal signal() const { return c_.signal; }
  // Takes one request: processors before the batch at once; with a batch,
  // the rest when the batch is sent.
  void Consume(const nlohmann::json& request);
  // Sends what the batch holds and ends its thread; later requests are
  // exported at once.
  void Stop(const Context& ctx);

 private:
  void run();
  void send(const Context& ctx, nlohmann::json request);

  PipelineConfig c_;
  std::vector<ProcessorConfig> before_;
  std::vector<ProcessorConfig> after_;
  bool batched_ = false;
  ProcessorConfig batch_;
  std::vector<std::shared_ptr<Exporter>> exporters_;
  LogFunc log_;

  std::mutex mu_;
  std::condition_variable cv_;
  nlohmann::json pending_;  // the merged request held by the batch
  size_t items_ = 0;
  std::chrono::steady_clock::time_point since_;
  bool stopping_ = false;
  std::thread thread_;
};

// Items a request holds: spans, log records or metric data points.
size_t CountItems(Signal s, const nlohmann::json& request);

}  // namespace halyard::otelcol
