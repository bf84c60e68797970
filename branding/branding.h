// The name, label, mail subject and sender, logo and favicon under which
// the server presents itself, honouring the Branding settings. Every
// operation reads the current configuration, so a reload applies at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace halyard::branding {

// A mail address with its display name.
struct MailAddress {
  std::string Name;
  std::string Address;
  friend bool operator==(const MailAddress&, const MailAddress&) = default;
};

class Service {
 public:
  virtual ~Service() = default;
  // (Branding.Logo, true) when branding is on with a logo set, otherwise
  // (DefaultLogoPath(), false).
  virtual std::pair<std::string, bool> CustomizedLogo() const = 0;
  // subject after the mail subject prefix and a blank; subject alone for an
  // empty prefix.
  virtual std::string EmailSubject(std::string_view subject) const = 0;
  virtual std::string Favicon() const = 0;
  virtual std::string Logo() const = 0;
  // template with every "{systemDisplayName}" replaced by SystemName().
  virtual std::string MessageWithSystemName(std::string_view templ) const = 0;
  // "Powered by Orvane Halyard" while branding is on.
  virtual std::string ProductLabel() const = 0;
  virtual MailAddress SenderEmailAddress() const = 0;
  // The branded display name, or "Orvane Halyard".
  virtual std::string SystemName() const = 0;
};

std::shared_ptr<Service> NewService();

// assets/logoOrvaneHalyard.svg and assets/favicon.ico of the installation.
const std::string& DefaultLogoPath();
const std::string& DefaultFaviconPath();

}  // namespace halyard::branding
