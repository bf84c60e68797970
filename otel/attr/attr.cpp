/*
 * Pairs each telemetry attribute key with a string value through api::StringAttr. The key texts
 * are spelled out only in these functions, so changing one here renames that attribute for every
 * caller that uses the constructor.
 */
#include "otel/attr/attr.h"

#include <utility>

namespace halyard::otel::attr {

// The value is taken by value and moved on, so a caller passing a temporary pays for no copy;
// ContentType("python-api") gives content.type = python-api.
api::KeyValue ContentType(std::string value) { return api::StringAttr("content.type", std::move(value)); }
api::KeyValue ScheduleType(std::string value) { return api::StringAttr("schedule.type", std::move(value)); }
api::KeyValue ScheduleStatus(std::string value) { return api::StringAttr("schedule.status", std::move(value)); }
api::KeyValue JobHostname(std::string value) { return api::StringAttr("job.hostname", std::move(value)); }
api::KeyValue QueueName(std::string value) { return api::StringAttr("queue.name", std::move(value)); }
api::KeyValue IntegrationTemplate(std::string value) {
  return api::StringAttr("integration.template", std::move(value));
}
api::KeyValue IntegrationAuthType(std::string value) {
  return api::StringAttr("integration.auth_type", std::move(value));
}
api::KeyValue RuntimeLanguage(std::string value) { return api::StringAttr("runtime.language", std::move(value)); }
api::KeyValue RuntimeVersion(std::string value) { return api::StringAttr("runtime.version", std::move(value)); }
api::KeyValue AccessType(std::string value) { return api::StringAttr("access.type", std::move(value)); }
api::KeyValue ApplicationType(std::string value) { return api::StringAttr("application.type", std::move(value)); }
api::KeyValue Role(std::string value) { return api::StringAttr("role", std::move(value)); }
api::KeyValue Window(std::string value) { return api::StringAttr("window", std::move(value)); }

}  // namespace halyard::otel::attr
