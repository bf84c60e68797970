// One constructor per attribute key that the observable telemetry gauges
// attach, so every gauge spells its keys the same way.
#pragma once

#include <string>

#include "otel/api/attribute.h"

namespace halyard::otel::attr {

// Each returns a string attribute with its fixed key and the value exactly as
// given: no trimming, case folding or truncation; empty stays empty.

// "content.type"
api::KeyValue ContentType(std::string value);
// "schedule.type"
api::KeyValue ScheduleType(std::string value);
// "schedule.status"
api::KeyValue ScheduleStatus(std::string value);
// "job.hostname"
api::KeyValue JobHostname(std::string value);
// "queue.name"
api::KeyValue QueueName(std::string value);
// "integration.template"
api::KeyValue IntegrationTemplate(std::string value);
// "integration.auth_type"
api::KeyValue IntegrationAuthType(std::string value);
// "runtime.language"
api::KeyValue RuntimeLanguage(std::string value);
// "runtime.version"
api::KeyValue RuntimeVersion(std::string value);
// "access.type"
api::KeyValue AccessType(std::string value);
// "application.type"
api::KeyValue ApplicationType(std::string value);
// "role"
api::KeyValue Role(std::string value);
// "window"
api::KeyValue Window(std::string value);

}  // namespace halyard::otel::attr
