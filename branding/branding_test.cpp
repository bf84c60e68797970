/*
 * Checks the configurable and the fixed branding service against configuration records published
 * by the tests. The fixture saves the process-wide record before a test and puts it back
 * afterwards, and Publish replaces it in between. Both services read the configuration on each
 * call, so one service object can be asked again after every Publish. The expectations cover which
 * settings win, which defaults remain and how the mail subject is put together.
 */
#include "branding/branding.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "branding/fixed.h"
#include "config/configuration.h"

namespace halyard::branding {
namespace {

class BrandingTest : public ::testing::Test {
 protected:
  // The environment variable is set before a test asks for a default path, because those paths are
  // computed once and then kept for the whole process.
  void SetUp() override {
    saved_ = config::Config();
    ::setenv("HALYARD", HALYARD_SOURCE_ROOT "/share", 1);
  }
  // Without this the record of one test would stay in force for later tests in the same process.
  void TearDown() override { config::SetConfig(saved_); }

  // Publishes a record with the catalogue's defaults for the mail settings.
  static void Publish(bool enabled, std::string name, std::string prefix = "[Orvane Halyard]",
                      std::string sender = "Orvane Halyard") {
    // Logo and favicon are set even when enabled is false, so a test with branding off shows that
    // the paths are ignored and not merely absent.
    auto c = std::make_shared<config::Configuration>();
    c->Branding.Enabled = enabled;
    c->Branding.DisplayName = std::move(name);
    c->Branding.Logo = "/etc/brand/logo.png";
    c->Branding.Favicon = "/etc/brand/favicon.ico";
    c->Server.EmailSubjectPrefix = std::move(prefix);
    c->Server.SenderEmailDisplayName = std::move(sender);
    c->Server.SenderEmail = "noreply@example.com";
    config::SetConfig(c);
  }

  std::shared_ptr<const config::Configuration> saved_;
  std::shared_ptr<Service> svc_ = NewService();
};

TEST_F(BrandingTest, ABrandedNameReplacesTheProductsWhereDefaultsStand) {
  Publish(true, "Acme Insights");
  EXPECT_EQ(svc_->SystemName(), "Acme Insights");
  EXPECT_EQ(svc_->ProductLabel(), "Powered by Orvane Halyard");
  EXPECT_EQ(svc_->EmailSubject("Report ready"), "[Acme Insights] Report ready");
  EXPECT_EQ(svc_->SenderEmailAddress(), (MailAddress{"Acme Insights", "noreply@example.com"}));
  EXPECT_EQ(svc_->MessageWithSystemName("Welcome to {systemDisplayName}! {systemDisplayName}"),
            "Welcome to Acme Insights! Acme Insights");
  EXPECT_EQ(svc_->CustomizedLogo(), std::make_pair(std::string("/etc/brand/logo.png"), true));
  EXPECT_EQ(svc_->Favicon(), "/etc/brand/favicon.ico");

  // A prefix and a sender name other than the defaults must survive although branding is on.
  Publish(true, "Acme Insights", "Acme:", "Reports Team");
  EXPECT_EQ(svc_->EmailSubject("Report ready"), "Acme: Report ready");
  EXPECT_EQ(svc_->SenderEmailAddress().Name, "Reports Team");
  // Blanks are trimmed to an empty prefix, which must leave no leading space before the subject.
  Publish(true, "Acme Insights", "   ");
  EXPECT_EQ(svc_->EmailSubject("Report ready"), "Report ready");
}

TEST_F(BrandingTest, WithoutADisplayNameOrWithBrandingOff) {
  // Branding on without a display name is a mixed state: the names fall back to the product's, yet
  // the label still says "Powered by".
  Publish(true, "");
  EXPECT_EQ(svc_->SystemName(), "Orvane Halyard");
  EXPECT_EQ(svc_->ProductLabel(), "Powered by Orvane Halyard");
  EXPECT_EQ(svc_->EmailSubject("S"), "[Orvane Halyard] S");

  Publish(false, "Acme Insights");
  EXPECT_EQ(svc_->SystemName(), "Orvane Halyard");
  EXPECT_EQ(svc_->ProductLabel(), "Orvane Halyard");
  EXPECT_EQ(svc_->SenderEmailAddress().Name, "Orvane Halyard");
  auto [logo, custom] = svc_->CustomizedLogo();
  EXPECT_FALSE(custom);
  EXPECT_EQ(logo, DefaultLogoPath());
  EXPECT_EQ(svc_->Logo(), DefaultLogoPath());
  EXPECT_EQ(svc_->Favicon(), DefaultFaviconPath());
}

TEST_F(BrandingTest, DefaultFilesAreInstalledAssets) {
  EXPECT_TRUE(std::filesystem::is_regular_file(DefaultLogoPath())) << DefaultLogoPath();
  EXPECT_TRUE(std::filesystem::is_regular_file(DefaultFaviconPath())) << DefaultFaviconPath();
  // Only the end of the path is compared, since the directory before it depends on where the
  // sources lie.
  EXPECT_TRUE(DefaultLogoPath().ends_with("/assets/logoOrvaneHalyard.svg"));
}

// The branding settings are ignored: only the mail settings are read.
TEST_F(BrandingTest, FixedServiceKeepsTheProductsNamesAndReadsTheMailSettings) {
  auto fixed = NewFixedService();
  struct Case {
    std::string prefix, want;
  } cases[] = {
      {"[Orvane Halyard]", "[Orvane Halyard] Report ready"},
      {"  Acme:  ", "Acme: Report ready"},
      {"  ", "Report ready"},
      {"", "Report ready"},
  };
  // Branding is on in all the cases, so the first one proves that the default prefix is not
  // exchanged for "[Acme Insights]" here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Publish(true, "Acme Insights", c.prefix, "Reports Team");
    EXPECT_EQ(fixed->EmailSubject("Report ready"), c.want);
  }
  // The record of the last case is still published, with branding on and custom image paths, so
  // these expectations show that the fixed service passes over them.
  EXPECT_EQ(fixed->SystemName(), "Orvane Halyard");
  EXPECT_EQ(fixed->ProductLabel(), "Orvane Halyard");
  EXPECT_EQ(fixed->SenderEmailAddress(), (MailAddress{"Reports Team", "noreply@example.com"}));
  EXPECT_EQ(fixed->MessageWithSystemName("{systemDisplayName} and {systemDisplayName}."),
            "Orvane Halyard and Orvane Halyard.");
  EXPECT_EQ(fixed->CustomizedLogo(), std::make_pair(DefaultLogoPath(), false));
  EXPECT_EQ(fixed->Logo(), DefaultLogoPath());
  EXPECT_EQ(fixed->Favicon(), DefaultFaviconPath());
}

}  // namespace
}  // namespace halyard::branding
