// The telemetry steps of the server's start-up: the service built and
// started when OpenTelemetry.Enabled is set, and its store-backed parts
// connected once the database is open.
#pragma once

#include <memory>

#include "config/configuration.h"
#include "otel/otel.h"
#include "prom/registry.h"
#include "store/store.h"
#include "zqlog/logger.h"

namespace halyard::cmd {

// Null without OpenTelemetry.Enabled. Builds and starts the service (each
// failure fatal), and records the collector's receiver as
// OpenTelemetry.CollectorEndpoint for content processes.
std::unique_ptr<otel::Service> StartTelemetry(const Context& ctx, const std::shared_ptr<zqlog::Logger>& logger,
                                              const std::shared_ptr<config::Configuration>& cfg,
                                              const std::shared_ptr<prom::Registry>& registry);

// Registers the gauges over the store (a failure is fatal) and hands the
// tracer the user and content-owner lookups.
void ConnectTelemetry(otel::Service& telemetry, zqlog::Logger& logger, const std::shared_ptr<store::Store>& store);

// The exit action: Shutdown within 5 s, a failure logged.
void StopTelemetry(otel::Service* telemetry, zqlog::Logger& logger);

}  // namespace halyard::cmd
