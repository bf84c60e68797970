// The local telemetry collector: its configuration written from the
// server's settings, the program started as the metrics account, its
// health check awaited, and the process stopped at shutdown.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/configuration.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::otel::collector {

struct OTLPEndpointData {
  std::string Endpoint;
  bool Logs = false;
  bool Traces = false;
  bool Metrics = false;
};

struct ClickHouseExporterConfig {
  std::string Endpoint;
  std::string Database;
  std::string Username;
  std::string Password;
  bool CreateSchema = true;
  std::string TTL;
};

struct OTelCollectorConfigData {
  std::string BindHost;
  int ReceiverPort = 0;
  int HealthCheckPort = 0;
  std::string NodeName;
  std::string ConfigDir;
  std::string PersistenceDir;
  bool PersistenceEnabled = true;
  int64_t PersistenceNumBackups = 5;
  int64_t PersistenceMaxSizeMb = 50;
  int64_t PersistenceMaxDays = 30;
  bool PublicTracesOnly = true;
  // By name; listed in name order wherever they appear.
  std::map<std::string, OTLPEndpointData> Endpoints;
  std::optional<ClickHouseExporterConfig> ClickHouse;
};

OTelCollectorConfigData NewOTelCollectorConfigData(const config::Configuration& cfg, int receiverPort,
                                                   int healthCheckPort);

// The collector's YAML configuration; fails when nothing would receive the
// signals.
[[nodiscard]] Result<std::string> GenerateOTelCollectorConfig(const OTelCollectorConfigData& data);

class OTelCollectorManager {
 public:
  // binaryPath: the collector program. The ports are the configured ones;
  // 0 is chosen from the port authority at first use.
  OTelCollectorManager(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const config::Configuration> cfg,
                       std::string binaryPath);
  ~OTelCollectorManager();
  OTelCollectorManager(const OTelCollectorManager&) = delete;
  OTelCollectorManager& operator=(const OTelCollectorManager&) = delete;

  // Writes the configuration, starts the collector and waits up to 5 s for
  // its health check.
  [[nodiscard]] Status Start(const Context& ctx);
  // Interrupt, then kill after 5 s; releases the ports. Never fails.
  void Stop();
  bool Running() const;
  // -1 when no free port can be found.
  int ReceiverPort();
  int HealthCheckPort();
  // "http://<advertise host>:<receiver port>"; empty without a port.
  std::string ReceiverEndpoint();
  const std::string& ConfigPath() const { return configPath_; }

 private:
  struct account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string group;
  };
  int choose(int& port);
  [[nodiscard]] Result<account> metricsUser() const;
  [[nodiscard]] Result<std::string> writeOTelCollectorConfig(const account& a);
  [[nodiscard]] Status waitUntilReady(std::chrono::milliseconds limit);
  void checkClickHouseDatabase();

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<const config::Configuration> cfg_;
  pid_t pid_ = -1;
  int receiverPort_ = 0;
  int healthCheckPort_ = 0;
  std::string configPath_;
  std::string binaryPath_;
  bool clickHouseChecked_ = false;
};

}  // namespace halyard::otel::collector
