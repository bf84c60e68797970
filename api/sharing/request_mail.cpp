/*
 * Builds the mails that ask for access to a piece of content and the ones that tell recipients it
 * was shared with them. A Setup call stores who, what and which kind of mail; BuildMail then turns
 * that state into subject, addresses, link data and finally a text and an HTML body. Both bodies
 * draw on one record, so they can't disagree about names or links. The factory hands out a fresh
 * builder on each call, and the builders share only the branding service.
 */
#include "api/sharing/internal/request_mail.h"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "api/api_error.h"
#include "apps/paths.h"
#include "auth/authroles/app_role.h"
#include "config/configuration.h"
#include "locations/server_address.h"
#include "project/project.h"
#include "project/template.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/value.h"
#include "zqlog/logger.h"

namespace halyard::api::sharing::internal {
namespace {

using auth::authroles::AppRole;

// This path goes to the template loader as it stands, while the two images below are resolved
// through project::Path before they are read.
constexpr std::string_view kHTMLTemplate = "templates/mail/request-access-email.html";
constexpr std::string_view kDefaultLogo = "templates/mail/logo.png";
constexpr std::string_view kQuestionMark = "templates/mail/question-mark.png";
// Approval and share mails invite the recipient to view what they got.
constexpr std::string_view kGrantedPermission = "view";

// genMailURLS fills ContentAccess and Documentation on each build. The other three stay empty, and
// htmlData turns them into absent values.
struct requestMailURLS {
  std::string ContentAccess;
  std::string Documentation;
  std::string SupportCenter;
  std::string PrivacyPolicy;
  std::string Blog;
};

// The record behind both bodies. A new field has to be added to metaField to be usable in the
// texts and to htmlData to be usable in the page.
struct requestMailMeta {
  std::string RequesterName;
  std::string ApproverName;
  std::string Permission;
  std::string ContentTitle;
  std::string ProductLabel;
  bool AccessGranted = false;
  requestMailURLS URLS;
};

// The one field a text template names, or nullopt for a name the record
// does not have.
std::optional<std::string> metaField(const requestMailMeta& m, std::string_view name) {
  // Names keep their leading dot, because the parser strips only braces and spaces: "{{ .URLS.Blog
  // }}" arrives here as ".URLS.Blog".
  if (name == ".RequesterName") return m.RequesterName;
  if (name == ".ApproverName") return m.ApproverName;
  if (name == ".Permission") return m.Permission;
  if (name == ".ContentTitle") return m.ContentTitle;
  if (name == ".ProductLabel") return m.ProductLabel;
  if (name == ".AccessGranted") return m.AccessGranted ? "true" : "false";
  if (name == ".URLS.ContentAccess") return m.URLS.ContentAccess;
  if (name == ".URLS.Documentation") return m.URLS.Documentation;
  if (name == ".URLS.SupportCenter") return m.URLS.SupportCenter;
  if (name == ".URLS.PrivacyPolicy") return m.URLS.PrivacyPolicy;
  if (name == ".URLS.Blog") return m.URLS.Blog;
  return std::nullopt;
}

// A plain-text template of literal text and "{{ .Field }}" actions over
// requestMailMeta, without escaping; the two texts need nothing more.
class textTemplate {
 public:
  // Throws on an unclosed action or an unknown field: the texts are ours,
  // so that is a programmer error that stops the process at start.
  explicit textTemplate(std::string_view text) {
    // An empty record that serves only to ask metaField whether a name exists; its values are
    // thrown away.
    const requestMailMeta probe;
    while (!text.empty()) {
      const size_t open = text.find("{{");
      if (open == std::string_view::npos) {
        segments_.push_back({std::string(text), false});
        break;
      }
      // An action at the very start, or right after another one, has no literal before it and so
      // adds no empty segment.
      if (open > 0) segments_.push_back({std::string(text.substr(0, open)), false});
      const size_t close = text.find("}}", open);
      if (close == std::string_view::npos) throw std::logic_error("template: requestAccess: unclosed action");
      // For "{{ .Permission }}" open is 0 and close is 15, so this takes 13 characters, "
      // .Permission ", and the two loops trim the spaces.
      std::string_view action = text.substr(open + 2, close - open - 2);
      while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
      while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
      // Execute relies on this check: it dereferences metaField's result without testing it.
      if (!metaField(probe, action)) {
        throw std::logic_error("template: requestAccess: can't evaluate field " + std::string(action));
      }
      segments_.push_back({std::string(action), true});
      // Both positions count from the start of the remaining text, so cutting the view here keeps
      // the next round's arithmetic right.
      text.remove_prefix(close + 2);
    }
  }
  std::string Execute(const requestMailMeta& m) const {
    std::string out;
    for (const segment& s : segments_) out += s.field ? *metaField(m, s.text) : s.text;
    return out;
  }

 private:
  // With field set, text is a field name to look up on each Execute; otherwise it is copied out as
  // it is.
  struct segment {
    std::string text;
    bool field;
  };
  std::vector<segment> segments_;
};

// Permission is "viewing" or "editing" here, to fit before "access". The other text needs a verb
// and gets "view".
const textTemplate requestMsgTmpl(
    "{{ .RequesterName }} has requested {{ .Permission }} access to {{ .ContentTitle }}.\n"
    "\n"
    "Please visit the following link to manage access:\n"
    "{{ .URLS.ContentAccess }}\n"
    "\n");

const textTemplate accessGrantedTmpl(
    "{{ .ApproverName }} has shared {{ .ContentTitle }} with you.\n"
    "\n"
    "Please visit the following link to {{ .Permission }} the content:\n"
    "{{ .URLS.ContentAccess }}\n"
    "\n");

// A link the template shows only when there is one: the page engine renders
// a section for any string, the empty one included.
Value optionalLink(const std::string& url) { return url.empty() ? Value() : Value(url); }

// The keys are the names the page template can refer to. ProductLabel is no link but goes through
// optionalLink too, so that an empty label hides its section.
Value htmlData(const requestMailMeta& m) {
  ValueMap urls{{"ContentAccess", m.URLS.ContentAccess},
                {"Documentation", m.URLS.Documentation},
                {"SupportCenter", optionalLink(m.URLS.SupportCenter)},
                {"PrivacyPolicy", optionalLink(m.URLS.PrivacyPolicy)},
                {"Blog", optionalLink(m.URLS.Blog)}};
  return Value(ValueMap{{"RequesterName", m.RequesterName},
                        {"ApproverName", m.ApproverName},
                        {"Permission", m.Permission},
                        {"ContentTitle", m.ContentTitle},
                        {"ProductLabel", optionalLink(m.ProductLabel)},
                        {"AccessGranted", m.AccessGranted},
                        {"URLS", Value(std::move(urls))}});
}

// A title that is null or empty falls back to the name, and an empty name to a fixed text, so
// subject and bodies always have something to show.
std::string contentTitle(const store::AppRecord& app) {
  if (app.Title.Valid && !app.Title.String.empty()) return app.Title.String;
  if (!app.Name.empty()) return app.Name;
  return "Untitled Content";
}

// A header carries one line: a title or name with line breaks would
// otherwise make the composer refuse the whole mail.
std::string oneLine(std::string_view text) {
  std::string out;
  // Remembers that the last character was a break, so a run collapses into one space: "a\r\n\r\nb"
  // becomes "a b".
  bool broke = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!broke) out += ' ';
      broke = true;
      continue;
    }
    broke = false;
    out += c;
  }
  return out;
}

// Only Owner reads as "editing"; every other role, None included, reads as "viewing".
std::string permissionWord(AppRole role) { return role == AppRole::Owner ? "editing" : "viewing"; }

mailsender::Address addressOf(const store::UserRecord& u) { return {u.DisplayName(), u.Email}; }

// The Setup methods fill the capitalised fields, and AccessGranted tells the later steps which of
// them count. message_ and mailMeta_ are started afresh by BuildMail, so nothing from an earlier
// mail is carried into them.
class requestMailBuilder final : public MailBuilder {
 public:
  explicit requestMailBuilder(std::shared_ptr<const branding::Service> branding) : branding_(std::move(branding)) {}

  // Token and variant are reset so that an earlier request setup can't leak into the link.
  // Requester and Role may keep old values, since no step reads them while AccessGranted is true.
  void SetupApprovalNotification(const store::UserRecord& approver, const std::vector<store::UserRecord>& recipients,
                                 const store::AppRecord& app) override {
    App = app;
    VariantId = store::storetypes::VariantId(0);
    Approver = approver;
    RequestToken.clear();
    AccessGranted = true;
    setRecipients(recipients);
  }

  // A request without a role counts as None and is worded as "viewing"; an unknown role is an
  // error. The record is then only partly set, so BuildMail must not follow.
  Status SetupRequestNotification(const std::vector<store::UserRecord>& recipients, const store::UserRecord& requester,
                                  const store::PermissionRequest& request, const store::AppRecord& app,
                                  store::storetypes::VariantId variantId) override {
    App = app;
    VariantId = variantId;
    Requester = requester;
    RequestToken = request.Token;
    AccessGranted = false;
    std::optional<AppRole> role =
        request.Role.empty() ? std::optional<AppRole>(AppRole::None) : auth::authroles::AppRoleFromString(request.Role);
    if (!role) return Unexpected(errors::New("Unrecognized app role."));
    Role = *role;
    setRecipients(recipients);
    return Ok();
  }

  // Needs a Setup call first. The message must exist before the helpers write to it, and the meta
  // record must be filled before the body is rendered from it. The first failing step ends the
  // build, and the caller gets no half-finished message.
  Result<std::shared_ptr<mailsender::Message>> BuildMail(zqlog::Logger& logger) override {
    message_ = mailsender::NewMessage();
    setSubject();
    HY_TRY(setAddresses(logger));
    HY_TRY(buildMailMeta());
    HY_TRY(buildEmailBody());
    return message_;
  }

 private:
  // Users without a mail address are dropped silently. If that leaves nobody, setAddresses reports
  // it at build time.
  void setRecipients(const std::vector<store::UserRecord>& users) {
    Recipients.clear();
    for (const store::UserRecord& u : users) {
      if (!u.Email.empty()) Recipients.push_back(addressOf(u));
    }
  }

  // For an Owner request on "Sales" the text is "Request for editing access - Sales" before
  // branding has its turn.
  void setSubject() {
    std::string subject = AccessGranted ? "Shared with you" : "Request for " + permissionWord(Role) + " access";
    subject += " - " + contentTitle(App);
    // Line breaks are removed last, which covers the title as well as anything the branding
    // service adds.
    message_->SetHeader("Subject", {oneLine(branding_->EmailSubject(subject))});
  }

  Status setAddresses(zqlog::Logger& logger) {
    const branding::MailAddress sender = branding_->SenderEmailAddress();
    if (sender.Address.empty()) {
      logger.Errorf("Unable to send email: Server.SenderEmail is not configured");
      return Unexpected(NewApiUserError(43));
    }
    if (Recipients.empty()) return Unexpected(NewApiUserError(160));
    message_->SetHeader("From", mailsender::AddressesToHeaderValues({{sender.Name, sender.Address}}));
    // A single recipient is named openly. Several go into Bcc so that they don't see each other's
    // addresses, and To then carries the configured address, or is left out when there is none.
    if (Recipients.size() == 1) {
      message_->SetHeader("To", mailsender::AddressesToHeaderValues(Recipients));
    } else {
      message_->SetHeader("Bcc", mailsender::AddressesToHeaderValues(Recipients));
      const auto cfg = config::Config();
      if (cfg && !cfg->Server.EmailTo.empty()) message_->SetHeader("To", {cfg->Server.EmailTo});
    }
    // Answers should reach the person who acted, not the server's sender address.
    const store::UserRecord& replyTo = AccessGranted ? Approver : Requester;
    message_->SetHeader("Reply-To", mailsender::AddressesToHeaderValues({addressOf(replyTo)}));
    return Ok();
  }

  Status genMailURLS() {
    HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddress());
    if (!RequestToken.empty()) {
      // The token lets the dashboard open on the pending request. A variant id below 1 stands for
      // the content itself, so 0 gives the plain access link and 7 the link of variant 7.
      const locations::QueryArgs query{{"permission_request", {RequestToken}}};
      mailMeta_.URLS.ContentAccess =
          VariantId.Underlying() < 1 ? apps::DashboardAccessURL(App, address, query)
                                     : apps::DashboardAccessVariantURL(App, address, VariantId.Underlying(), query);
    } else {
      mailMeta_.URLS.ContentAccess = apps::DashboardURL(App, address);
    }
    // No slash is added here, so the server address has to end in one.
    mailMeta_.URLS.Documentation = address.String() + "__docs__/admin";
    // The outside support, privacy and news pages: this server links none.
    return Ok();
  }

  Status buildMailMeta() {
    // The branches below each set only one of the two names, so the reset keeps the other one
    // empty.
    mailMeta_ = {};
    HY_TRY(genMailURLS());
    mailMeta_.ContentTitle = contentTitle(App);
    mailMeta_.ProductLabel = branding_->ProductLabel();
    if (AccessGranted) {
      mailMeta_.AccessGranted = true;
      mailMeta_.ApproverName = Approver.DisplayName();
      mailMeta_.Permission = std::string(kGrantedPermission);
    } else {
      mailMeta_.Permission = permissionWord(Role);
      mailMeta_.RequesterName = Requester.DisplayName();
    }
    return Ok();
  }

  Status buildEmailBody() {
    HY_TRY_ASSIGN(project::Template html, project::LoadHTMLTemplate(kHTMLTemplate));
    const std::string text = (AccessGranted ? accessGrantedTmpl : requestMsgTmpl).Execute(mailMeta_);
    io::StringWriter htmlOut;
    // The page is rendered into memory before the message is touched, so a template error leaves
    // the message without any body.
    HY_TRY(html.RenderToWriter(htmlOut, htmlData(mailMeta_)));
    // Alternative parts run from plainest to richest, and mail readers prefer the last one they
    // can show, so the text comes before the HTML.
    message_->SetBody("text/plain", text);
    message_->AddAlternative("text/html", std::move(htmlOut.out));
    auto [customLogo, customised] = branding_->CustomizedLogo();
    // A customised logo comes with its own path, which is used without project::Path.
    const std::string logoPath = customised ? customLogo : project::Path(kDefaultLogo);
    HY_TRY_ASSIGN(std::string logo, util::ReadFile(logoPath));
    HY_TRY_ASSIGN(std::string qmark, util::ReadFile(project::Path(kQuestionMark)));
    // The embedded name is the same for either logo, so the page can refer to one fixed name.
    HY_TRY(message_->Embed("logo.png", std::move(logo)));
    HY_TRY(message_->Embed("qmark.png", std::move(qmark)));
    return Ok();
  }

  std::shared_ptr<const branding::Service> branding_;
  store::UserRecord Approver;
  std::vector<mailsender::Address> Recipients;
  store::UserRecord Requester;
  store::AppRecord App;
  store::storetypes::VariantId VariantId{0};
  // Empty for approvals; genMailURLS takes that as the sign to link to the plain dashboard.
  std::string RequestToken;
  AppRole Role = AppRole::None;
  bool AccessGranted = false;
  std::shared_ptr<mailsender::Message> message_;
  requestMailMeta mailMeta_;
};

class defaultMailBuilderFactory final : public MailBuilderFactory {
 public:
  explicit defaultMailBuilderFactory(std::shared_ptr<const branding::Service> branding)
      : branding_(std::move(branding)) {}
  std::unique_ptr<MailBuilder> newMailBuilder() const override {
    // The builder gets its own reference to the branding service and may outlive the factory.
    return std::make_unique<requestMailBuilder>(branding_);
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
};

}  // namespace

std::shared_ptr<const MailBuilderFactory> NewDefaultMailBuilderFactory(
    std::shared_ptr<const branding::Service> branding) {
  return std::make_shared<defaultMailBuilderFactory>(std::move(branding));
}

}  // namespace halyard::api::sharing::internal
