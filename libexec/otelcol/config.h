// The collector's configuration file: the part of the YAML layout that the
// server's collector manager writes, read strictly (a key we do not know,
// a component we do not build, or a pipeline naming an undefined component
// fails with its place in the file).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "libexec/otelcol/codec.h"
#include "util/errors.h"
#include "util/nlohmann_json.h"

namespace halyard::otelcol {

// A span condition of the filter processor: attributes["key"] == or != value.
struct SpanCondition {
  std::string key;
  bool equal = true;
  nlohmann::json value;
};

struct ProcessorConfig {
  enum class Type { kBatch, kFilter, kTransform };
  Type type = Type::kBatch;
  std::chrono::milliseconds timeout{200};
  size_t sendBatchSize = 8192;
  std::vector<SpanCondition> dropSpans;   // filter: a span matching any is dropped
  std::vector<std::string> deleteKeys;    // transform: span attributes removed
};

// The database exporter: where it writes, how, and its queue and retries.
struct ClickHouseConfig {
  std::string endpoint;  // tcp:// (read as the host's HTTP port), http:// or https://
  std::string database = "otel";
  std::string username;
  std::string password;
  bool createSchema = true;
  std::chrono::seconds ttl{0};  // 0: rows are kept
  bool asyncInsert = false;
  bool compress = false;  // any method named: the HTTP body is sent gzip-compressed
  std::chrono::milliseconds timeout{5000};
  bool retry = true;
  std::chrono::milliseconds initialInterval{5000};
  std::chrono::milliseconds maxInterval{30000};
  std::chrono::milliseconds maxElapsedTime{300000};
  bool queue = true;
  size_t numConsumers = 10;
  size_t queueSize = 1000;
};

struct ExporterConfig {
  enum class Type { kNop, kFile, kOTLPHTTP, kClickHouse };
  Type type = Type::kNop;
  std::string path;      // file
  int64_t maxMegabytes = 100;
  int64_t maxDays = 0;   // 0: backups kept whatever their age
  int64_t maxBackups = 100;
  std::string endpoint;  // otlp_http: the base URL, "/v1/<signal>" appended
  ClickHouseConfig clickhouse;
};

struct PipelineConfig {
  std::string name;
  Signal signal = Signal::kTraces;
  std::vector<std::string> processors;
  std::vector<std::string> exporters;
};

struct Config {
  std::string healthEndpoint;    // "host:port"
  std::string receiverEndpoint;  // "host:port"
  std::map<std::string, ProcessorConfig> processors;
  std::map<std::string, ExporterConfig> exporters;
  std::vector<PipelineConfig> pipelines;
  std::vector<std::string> logPaths;
  std::vector<std::string> errorLogPaths;
};

// Reads the YAML text.
[[nodiscard]] Result<Config> ParseConfig(const std::string& text);

// Reads the file at path.
[[nodiscard]] Result<Config> LoadConfig(const std::string& path);

}  // namespace halyard::otelcol
