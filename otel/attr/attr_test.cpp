/*
 * Runs every attribute constructor once and compares its result with a string attribute built
 * directly from the expected key and value.
 */
#include "otel/attr/attr.h"

#include <gtest/gtest.h>

namespace halyard::otel::attr {
namespace {

TEST(AttrTest, EachConstructorKeepsItsKeyAndTheValueUnchanged) {
  struct Case {
    api::KeyValue got;
    std::string key;
    std::string value;
  };
  // Some values would expose unwanted clean-up: "Active" would change under case folding, "
  // default " under trimming, and "" must still give an attribute.
  const Case cases[] = {
      {ContentType("python-api"), "content.type", "python-api"},
      {ScheduleType("weekly"), "schedule.type", "weekly"},
      {ScheduleStatus("Active"), "schedule.status", "Active"},
      {JobHostname("host-1.example"), "job.hostname", "host-1.example"},
      {QueueName(" default "), "queue.name", " default "},
      {IntegrationTemplate("custom"), "integration.template", "custom"},
      {IntegrationAuthType("Viewer"), "integration.auth_type", "Viewer"},
      {RuntimeLanguage("python"), "runtime.language", "python"},
      {RuntimeVersion("3.11.2"), "runtime.version", "3.11.2"},
      {AccessType("acl"), "access.type", "acl"},
      {ApplicationType("brisca"), "application.type", "brisca"},
      {Role("administrator"), "role", "administrator"},
      {Window(""), "window", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.got, api::StringAttr(c.key, c.value));
    // An attribute of another kind would fail here.
    EXPECT_EQ(c.got.Value.kind(), api::AttrValue::Kind::String);
  }
}

}  // namespace
}  // namespace halyard::otel::attr
