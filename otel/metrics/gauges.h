// The store-backed gauge groups of the telemetry metrics: users, content,
// integrations, running applications, schedules, bundles and the queue,
// each read from the database when a reader collects. Collections go
// through one gate: one at a time, and one within 5 s of the last replays
// its values instead of querying again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "auth/oauth2/templates.h"
#include "otel/api/metric.h"
#include "otel/metrics/queue.h"
#include "otel/metrics/service.h"
#include "zqlog/logger.h"

namespace halyard::otel::metrics {

// Serialises the gauges' store collections and reuses a recent one; shared
// by every group of one service.
class CollectionGate;
std::shared_ptr<CollectionGate> NewCollectionGate(std::chrono::milliseconds reuse = std::chrono::seconds(5));

// The seven groups, in the order the service initialises them.
std::unique_ptr<ObservableMetrics> NewUserMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                  std::shared_ptr<api::Meter> meter,
                                                  std::shared_ptr<CollectionGate> gate);
std::unique_ptr<ObservableMetrics> NewContentMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                     std::shared_ptr<api::Meter> meter,
                                                     std::shared_ptr<CollectionGate> gate);
std::unique_ptr<ObservableMetrics> NewIntegrationMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                         std::shared_ptr<api::Meter> meter,
                                                         std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templates,
                                                         std::shared_ptr<CollectionGate> gate);
std::unique_ptr<ObservableMetrics> NewRunningAppsMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                         std::shared_ptr<api::Meter> meter,
                                                         std::shared_ptr<CollectionGate> gate);
std::unique_ptr<ObservableMetrics> NewScheduleMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                      std::shared_ptr<api::Meter> meter,
                                                      std::shared_ptr<CollectionGate> gate);
std::unique_ptr<ObservableMetrics> NewBundleMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                    std::shared_ptr<api::Meter> meter,
                                                    std::shared_ptr<CollectionGate> gate);
// The queue gauges on the group NewQueueMetrics made.
std::unique_ptr<ObservableMetrics> NewQueueGauges(std::shared_ptr<QueueMetrics> queue,
                                                  std::shared_ptr<CollectionGate> gate);

// The name of an integration's auth type: "Viewer", ..., "Unrecognized".
std::string AuthTypeMetricName(auth::oauth2::AuthType t);

}  // namespace halyard::otel::metrics
