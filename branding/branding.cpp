/*
 * Answers each question about the server's name, mail and images from a fresh copy of the
 * settings, so the service object itself holds no state. Current() takes that copy, and the
 * methods choose between the configured value and the product's own. Names depend on Branded(),
 * which wants branding on and a display name set, while logo and favicon want branding on and
 * their own path set. The placeholder substitution is kept apart from the class, because the fixed
 * service uses it too.
 */
#include "branding/branding.h"

#include "branding/internal/system_name.h"
#include "config/configuration.h"
#include "project/project.h"

namespace halyard::branding {

namespace {

constexpr std::string_view kProductName = "Orvane Halyard";
constexpr std::string_view kDefaultSubjectPrefix = "[Orvane Halyard]";

// The settings one call needs, from the current record (the built-in
// defaults before one is published).
struct Settings {
  bool enabled = false;
  std::string displayName;
  std::string logo;
  std::string favicon;
  std::string subjectPrefix{kDefaultSubjectPrefix};
  std::string senderName{kProductName};
  std::string senderEmail;
};

// Copies the strings out, so the answer does not depend on the record staying published, and a
// method that calls this once cannot mix the values of two records.
Settings Current() {
  Settings s;
  auto cfg = config::Config();
  if (!cfg) return s;
  s.enabled = cfg->Branding.Enabled;
  s.displayName = cfg->Branding.DisplayName;
  s.logo = cfg->Branding.Logo;
  s.favicon = cfg->Branding.Favicon;
  s.subjectPrefix = cfg->Server.EmailSubjectPrefix;
  s.senderName = cfg->Server.SenderEmailDisplayName;
  s.senderEmail = cfg->Server.SenderEmail;
  return s;
}

bool Branded(const Settings& s) { return s.enabled && !s.displayName.empty(); }

// The early return for an all-blank text is needed, since substr would throw on npos. For "  Acme:
// " b is 2 and e is 6, which gives the 5 characters "Acme:".
std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

class service final : public Service {
 public:
  std::pair<std::string, bool> CustomizedLogo() const override {
    Settings s = Current();
    if (s.enabled && !s.logo.empty()) return {s.logo, true};
    return {DefaultLogoPath(), false};
  }

  std::string EmailSubject(std::string_view subject) const override {
    Settings s = Current();
    // The display name replaces the prefix only where that still equals the default; a prefix
    // somebody chose is kept and trimmed.
    std::string prefix = Branded(s) && s.subjectPrefix == kDefaultSubjectPrefix ? "[" + s.displayName + "]"
                                                                                 : TrimSpace(s.subjectPrefix);
    if (prefix.empty()) return std::string(subject);
    return prefix + " " + std::string(subject);
  }

  std::string Favicon() const override {
    Settings s = Current();
    if (s.enabled && !s.favicon.empty()) return s.favicon;
    return DefaultFaviconPath();
  }

  std::string Logo() const override { return CustomizedLogo().first; }

  std::string MessageWithSystemName(std::string_view templ) const override {
    return internal::ReplaceSystemName(templ, SystemName());
  }

  std::string ProductLabel() const override {
    return Current().enabled ? "Powered by " + std::string(kProductName) : std::string(kProductName);
  }

  MailAddress SenderEmailAddress() const override {
    Settings s = Current();
    // As with the prefix, a sender name that differs from the product's name wins over the display
    // name.
    std::string name = Branded(s) && s.senderName == kProductName ? s.displayName : s.senderName;
    return MailAddress{std::move(name), s.senderEmail};
  }

  std::string SystemName() const override {
    Settings s = Current();
    return Branded(s) ? s.displayName : std::string(kProductName);
  }
};

}  // namespace

namespace internal {

// Searches templ alone and never the inserted name, so a name that itself contains the placeholder
// cannot loop. For "Hi {systemDisplayName}!" and "Acme", at is 3, pos moves on by 19 to 22, and
// the rest "!" completes "Hi Acme!".
std::string ReplaceSystemName(std::string_view templ, std::string_view name) {
  constexpr std::string_view kPlaceholder = "{systemDisplayName}";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = templ.find(kPlaceholder, pos);
    if (at == std::string_view::npos) break;
    out.append(templ.substr(pos, at - pos));
    out += name;
    pos = at + kPlaceholder.size();
  }
  out.append(templ.substr(pos));
  return out;
}

}  // namespace internal

std::shared_ptr<Service> NewService() { return std::make_shared<service>(); }

const std::string& DefaultLogoPath() {
  // Resolved at the first call and kept for the life of the process, so whatever project::Path
  // depends on must be set before then.
  static const std::string path = project::Path("assets/logoOrvaneHalyard.svg");
  return path;
}

const std::string& DefaultFaviconPath() {
  static const std::string path = project::Path("assets/favicon.ico");
  return path;
}

}  // namespace halyard::branding
