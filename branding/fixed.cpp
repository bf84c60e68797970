/*
 * Answers with the product's own name and the installed images whatever the Branding settings say,
 * and reads just the mail settings from the current configuration on each call.
 */
#include "branding/fixed.h"

#include "branding/internal/system_name.h"
#include "config/configuration.h"
#include "util/text_helpers.h"

namespace halyard::branding {

namespace {

constexpr std::string_view kProductName = "Orvane Halyard";

class fixedService final : public Service {
 public:
  std::pair<std::string, bool> CustomizedLogo() const override { return {DefaultLogoPath(), false}; }

  std::string EmailSubject(std::string_view subject) const override {
    auto cfg = config::Config();
    // Without a published configuration the prefix is empty and the subject goes out alone,
    // whereas the configurable service falls back to its default prefix.
    std::string prefix = cfg ? std::string(util::TrimSpace(cfg->Server.EmailSubjectPrefix)) : std::string();
    if (prefix.empty()) return std::string(subject);
    return prefix + " " + std::string(subject);
  }

  std::string Favicon() const override { return DefaultFaviconPath(); }
  std::string Logo() const override { return DefaultLogoPath(); }

  std::string MessageWithSystemName(std::string_view templ) const override {
    return internal::ReplaceSystemName(templ, kProductName);
  }

  std::string ProductLabel() const override { return std::string(kProductName); }

  MailAddress SenderEmailAddress() const override {
    auto cfg = config::Config();
    // With no configuration both the name and the address are empty, so a caller must be ready for
    // an empty sender.
    if (!cfg) return {};
    return MailAddress{cfg->Server.SenderEmailDisplayName, cfg->Server.SenderEmail};
  }

  std::string SystemName() const override { return std::string(kProductName); }
};

}  // namespace

std::shared_ptr<Service> NewFixedService() { return std::make_shared<fixedService>(); }

}  // namespace halyard::branding
