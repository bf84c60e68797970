/*
 * Composes two kinds of mail, the report mail and the mail about a failed run. Each factory
 * returns a builder that owns its data, and every BuildMessage call makes a new message from it.
 * Sender and recipients are settled first by a function both builders share, so a mail that cannot
 * be sent fails before its body or attachments are handled.
 */
#include "reports/mail_builder.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "reports/errors.h"
#include "reports/internal/mail_text.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/timefmt.h"

namespace halyard::reports {

// Makes one pass from left to right and never scans inserted text again, so a URL that happened to
// contain a mark would stay as it is. A mark whose link is empty simply disappears.
std::string replacePlaceholders(std::string_view text, const ContentURLs& urls) {
  const std::array<std::pair<std::string_view, const std::string*>, 3> marks = {{
      {"[[==HLX_REPORT_URL==]]", &urls.ContentURL},
      {"[[==HLX_REPORT_RENDERING_URL==]]", &urls.RenderingURL},
      {"[[==HLX_REPORT_SUBSCRIPTION_URL==]]", &urls.SubscriptionsURL},
  }};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '[') {
      for (const auto& [mark, value] : marks) {
        // Near the end of the text substr returns a shorter piece, so a mark that is cut off does
        // not match and is copied unchanged.
        if (text.substr(i, mark.size()) == mark) {
          out += *value;
          i += mark.size();
          replaced = true;
          break;
        }
      }
    }
    // Advances by one character, so in "[[[==HLX_REPORT_URL==]]" the first bracket is copied and
    // the mark is found at the second.
    if (!replaced) out += text[i++];
  }
  return out;
}

// The standard text for a report whose content supplied no body. Lines for links that are empty
// are left out.
std::string reportMailText(const MessageControl& c) {
  std::string t = Sprintf("\"%s\" was generated at %s.\n\n", c.Name,
                          util::FormatTime(c.RenderingTime, util::kRFC1123, false));
  if (!c.URLs.RenderingURL.empty()) t += "This Version: " + c.URLs.RenderingURL + "\n";
  if (!c.URLs.ContentURL.empty()) t += "Latest Version: " + c.URLs.ContentURL + "\n";
  t += "\n---\n\nIf you wish to stop receiving emails for this content, you may unsubscribe ";
  // Without a subscriptions link the reader is pointed to the dashboard by its name.
  t += c.URLs.SubscriptionsURL.empty() ? "in the " + c.SystemDisplayName + " dashboard."
                                       : "here: " + c.URLs.SubscriptionsURL;
  t += "\n";
  if (c.AttachOutput) {
    t += "\nNOTE: Some mail clients may not properly view HTML attachments; please download them for the best "
         "experience.\n";
  }
  return t;
}

std::string errMailText(const ErrorMessageControl& c) {
  // Carries its own leading space, so the sentence also reads properly when there is no reason.
  const std::string when = c.Reason.empty() ? "" : " when " + c.Reason;
  const std::string logs = Sprintf("You can review the logs for this run in the %s dashboard: %s",
                                   c.SystemDisplayName, c.URLs.LogsURL);
  const std::string latest = "The latest published version is always available at " + c.URLs.ContentURL;
  // Only this stage says that rendering never began; every other stage gets the wording below.
  if (c.Stage == ExecutionStage::kRestore) {
    return Sprintf("Environment restoration for %s encountered an error%s.\n\nThe %s step failed, preventing "
                   "rendering from beginning. %s\n\n%s\n\n",
                   c.Name, when, c.StageLabel(), logs, latest);
  }
  return Sprintf("Rendering %s encountered an error%s. %s\n\n%s\n\n", c.Name, when, logs, latest);
}

// Picks the From address from the server's sender address and the owner's, then puts the
// recipients in Bcc. On an error the message may already carry some headers, so the caller must
// drop it.
Status configureMessageParties(const branding::Service& branding, mailsender::Message& msg,
                               const MessageTargeting& targeting) {
  const auto cfg = config::Config();
  const branding::MailAddress sender = branding.SenderEmailAddress();
  const mailsender::Address owner{targeting.From.Name, targeting.From.Address};
  // The owner's name with the server's address: readers see who the mail is from, while it is sent
  // under the server's address.
  const mailsender::Address ownerAtServer{targeting.From.Name, sender.Address};
  auto header = [&](const std::string& name, const mailsender::Address& a) {
    msg.SetHeader(name, mailsender::AddressesToHeaderValues({a}));
  };
  // With no server address the owner's is the only choice, and without that either there is no
  // possible sender.
  if (sender.Address.empty()) {
    if (owner.Address.empty()) {
      return Unexpected(Errorf("Server.SenderEmail is not configured and sender %s does not have an email address",
                               owner.Name));
    }
    header("From", owner);
  } else if (owner.Address.empty()) {
    header("From", ownerAtServer);
  } else if (cfg->Server.EmailFromUserAddresses) {
    header("From", owner);
    // From names the owner here, so Sender states the server's address as the one actually
    // sending.
    header("Sender", mailsender::Address{sender.Name, sender.Address});
  } else {
    header("From", ownerAtServer);
    // From holds the server's address here, so replies need this header to reach the owner.
    header("Reply-To", owner);
  }
  if (!cfg->Server.EmailTo.empty()) msg.SetHeader("To", {cfg->Server.EmailTo});
  std::vector<mailsender::Address> to;
  to.reserve(targeting.To.size());
  for (const auto& a : targeting.To) to.push_back({a.Name, a.Address});
  // Invalid addresses are dropped quietly; the mail fails only when none is left, for example with
  // an empty list.
  const auto valid = mailsender::FilterValidRecipients(to);
  if (valid.empty()) return Unexpected(NoEmailRecipients);
  // Bcc keeps the recipients from seeing each other's addresses; the configured To address is the
  // one shown.
  msg.SetHeader("Bcc", mailsender::AddressesToHeaderValues(valid));
  return Ok();
}

std::string ErrorMessageControl::StageLabel() const {
  switch (Stage) {
    case ExecutionStage::kRestore:
      return "Environment restoration";
    case ExecutionStage::kRender:
      return "Rendering";
    default:
      return "unknown";
  }
}

namespace {

// Builds the report mail from the content's own subject, bodies, attachments and images, falling
// back to the standard text.
class reportMailBuilder final : public MessageBuilder {
 public:
  reportMailBuilder(std::shared_ptr<const branding::Service> branding, MessageControl control, std::string outputPath)
      : branding_(std::move(branding)), control_(std::move(control)), outputPath_(std::move(outputPath)) {}

  Result<std::shared_ptr<mailsender::Message>> BuildMessage() const override {
    auto msg = mailsender::NewMessage();
    HY_TRY(configureMessageParties(*branding_, *msg, control_.Targeting));
    // A line break in a subject the content wrote is refused when the
    // message is composed, failing this mail alone.
    msg->SetHeader("Subject", {branding_->EmailSubject(control_.EmailSubject)});
    // Marks are replaced before the bodies are tested for being empty, so a body made of nothing
    // but a mark with an empty link counts as missing.
    const std::string text = replacePlaceholders(control_.EmailBodyText, control_.URLs);
    const std::string html = replacePlaceholders(control_.EmailBodyHTML, control_.URLs);
    if (!text.empty() && !html.empty()) {
      msg->SetBody("text/plain", text);
      // The HTML comes second because mail programs prefer the last alternative they can show.
      msg->AddAlternative("text/html", html);
    } else if (!text.empty()) {
      msg->SetBody("text/plain", text);
    } else if (!html.empty()) {
      msg->SetBody("text/html", html);
    } else {
      msg->SetBody("text/plain", reportMailText(control_));
    }
    if (control_.AttachOutput) msg->Attach(outputPath_);
    for (const auto& path : control_.Attachments) msg->Attach(path);
    for (const auto& [id, encoded] : control_.EmailImages) {
      auto bytes = util::Base64Decode(encoded);
      // One image that cannot be decoded fails the whole mail, so none goes out with a picture
      // missing.
      if (!bytes) return Unexpected(Errorf("Content for ID '%s' could not be decoded: %s\n", id, bytes.error()));
      HY_TRY(msg->Embed(id, std::move(*bytes)));
    }
    return msg;
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
  MessageControl control_;
  std::string outputPath_;
};

// Builds the mail about a failed run: plain text only, with no attachments, and a subject made
// from the content's name.
class errMailBuilder final : public MessageBuilder {
 public:
  errMailBuilder(std::shared_ptr<const branding::Service> branding, ErrorMessageControl control)
      : branding_(std::move(branding)), control_(std::move(control)) {}

  Result<std::shared_ptr<mailsender::Message>> BuildMessage() const override {
    auto msg = mailsender::NewMessage();
    HY_TRY(configureMessageParties(*branding_, *msg, control_.Targeting));
    msg->SetHeader("Subject", {branding_->EmailSubject("Error with " + control_.Name)});
    msg->SetBody("text/plain", errMailText(control_));
    return msg;
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
  ErrorMessageControl control_;
};

}  // namespace

std::unique_ptr<MessageBuilder> NewReportMailBuilder(std::shared_ptr<const branding::Service> branding,
                                                     MessageControl control, std::string outputPath) {
  // The arguments are moved into the builder, so it does not depend on the caller's objects
  // staying alive.
  return std::make_unique<reportMailBuilder>(std::move(branding), std::move(control), std::move(outputPath));
}

std::unique_ptr<MessageBuilder> NewErrMailBuilder(std::shared_ptr<const branding::Service> branding,
                                                  ErrorMessageControl control) {
  return std::make_unique<errMailBuilder>(std::move(branding), std::move(control));
}

}  // namespace halyard::reports
