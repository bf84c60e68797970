/*
 * Runs the SAML step on a configuration with catalogue defaults and a capturing logger, then
 * checks both the returned status and the exact messages logged.
 */
#include "config/saml_settings.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/resolve_steps.h"
#include "zqlog/capturing_logger.h"

namespace halyard::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Folds a status into one string, so a failed comparison shows the error text itself.
std::string result(const Status& st) { return st ? "ok" : st.error().Message(); }

class SAMLSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ApplyCatalogueDefaults(c_));
    // The logger captures from Info level up, so an empty message list also rules out stray
    // informational output.
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    c_.SetLogger(logger_);
  }
  Configuration c_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
};

TEST_F(SAMLSettingsTest, WithoutProfileGroupsFromTheProfileMustBeOff) {
  c_.SAML.IdPAttributeProfileGroups = true;
  EXPECT_EQ(result(resolveSAMLSettings(c_)), "ok");
  c_.SAML.IdPAttributeProfileGroups = false;
  EXPECT_EQ(result(resolveSAMLSettings(c_)),
            "SAML.IdPAttributeProfile must be specified when SAML.IdPAttributeProfileGroups is false.");
  EXPECT_THAT(logger_->Messages(), IsEmpty());
}

TEST_F(SAMLSettingsTest, ProfileOverridesSingleAttributesWithOneWarning) {
  ASSERT_TRUE(c_.SAML.IdPAttributeProfile.UnmarshalText("okta"));
  c_.SAML.IdPAttributeProfileGroups = false;
  EXPECT_EQ(result(resolveSAMLSettings(c_)), "ok");
  // A profile alone is silent, so the single message expected further down can come only from the
  // second call.
  EXPECT_THAT(logger_->Messages(), IsEmpty());

  // EmailAttribute is assigned before UniqueIDAttribute, yet the expected text names
  // UniqueIDAttribute first, because the settings table fixes the order.
  c_.SAML.EmailAttribute = "mail";
  c_.SAML.UniqueIDAttribute = "uid";
  c_.SAML.RoleAttribute = "role";  // not one of the overridden settings
  EXPECT_EQ(result(resolveSAMLSettings(c_)), "ok");
  EXPECT_THAT(logger_->Messages(),
              ElementsAre("Warning: Specific SAML IdP attributes (SAML.UniqueIDAttribute, SAML.EmailAttribute) will be "
                          "overridden by the specified IdP attribute profile."));
}

}  // namespace
}  // namespace halyard::config
