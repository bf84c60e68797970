/*
 * Builds report and error mails through the two builders, composes each message to its wire text,
 * parses that text back and compares headers, body parts and files with literal expectations. The
 * helpers run in one chain: build calls BuildMessage and then compose, and leaves flattens the
 * parsed MIME tree so that a test can index its parts. The builders read process-wide settings and
 * the process time zone, so each test holds a mailEnv that installs both and puts them back. One
 * fixture fills the mail control by hand, while the other takes recipients and links from a store
 * and runs once per database backend. Because header values are checked at composing, tests that
 * expect such a failure call compose themselves instead of build.
 */
#include "reports/mail_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "config/configuration.h"
#include "mailsender/errors.h"
#include "mailsender/mime_tree.h"
#include "reports/errors.h"
#include "reports/internal/mail_text.h"
#include "reports/output_metadata.h"
#include "util/encoding.h"
#include "auth/providers/password/password.h"
#include "logger/debug/regions.h"
#include "reports/links.h"
#include "reports/recipients/recipients.h"
#include "store/renderings.h"
#include "store/subscriptions.h"
#include "store/testing/report_test_fixture.h"
#include "users/enforcers.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"

namespace halyard::reports {
namespace {

using mailsender::MimeNode;

// A built mail composed and read back: the headers as exported (with
// "Bcc") and the MIME tree of the composed text.
struct Composed {
  // A name maps to a list of values, so a header such as "Bcc" can carry one entry per recipient.
  mailsender::Header header;
  MimeNode tree;
  // Joins the values of a header with " | ", so two recipients read as "a | b" in one comparison.
  // A missing header gives "<absent>", which keeps it apart from a header that is present with an
  // empty value; the hidden "To" depends on that difference.
  std::string Get(const std::string& name) const {
    auto it = header.find(name);
    if (it == header.end()) return "<absent>";
    std::string out;
    for (const auto& v : it->second) out += (out.empty() ? "" : " | ") + v;
    return out;
  }
};

// Text parts travel with CRLF line ends; the builder writes LF.
void unwire(MimeNode& n) {
  // Parts of other types keep their bytes as parsed, since a CRLF inside an image is data and not
  // a line end.
  if (n.ContentType.starts_with("text/")) {
    std::string out;
    for (size_t i = 0; i < n.Content.size(); ++i) {
      // Drops a CR only when an LF follows, so "a\r\nb" becomes "a\nb" while a lone CR, also one
      // at the very end, stays and would show up as a difference.
      if (n.Content[i] == '\r' && i + 1 < n.Content.size() && n.Content[i + 1] == '\n') continue;
      out += n.Content[i];
    }
    n.Content = std::move(out);
  }
  for (auto& c : n.Children) unwire(c);
}

// Takes the headers from Export and the tree from the written text, so both ways out of a message
// are exercised. Either one failing ends the function with that error, which is how an invalid
// header value reaches the tests.
Result<Composed> compose(const mailsender::Message& m) {
  HY_TRY_ASSIGN(auto parsed, m.Export());
  io::StringWriter w;
  HY_TRY(m.WriteTo(w));
  HY_TRY_ASSIGN(auto tree, mailsender::ParseMimeTree(w.out));
  unwire(tree);
  return Composed{std::move(parsed.header), std::move(tree)};
}

// For mails that must succeed. It returns a value, so it cannot use the ASSERT macros, which need
// a void function; a failure is recorded with EXPECT and an empty Composed is returned, whose
// headers all read "<absent>". The result owns its strings, so it may outlive the builder and the
// message.
Composed build(const MessageBuilder& b) {
  auto msg = b.BuildMessage();
  EXPECT_TRUE(msg) << msg.error().Message();
  if (!msg) return {};
  auto c = compose(**msg);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : Composed{};
}

// The leaves of a tree, depth first.
void leaves(const MimeNode& n, std::vector<const MimeNode*>& out) {
  // A node without children counts as a leaf, so a mail with a single body and no files yields its
  // root.
  if (n.Children.empty()) out.push_back(&n);
  for (const auto& c : n.Children) leaves(c, out);
}
// The pointers lead into n, so the tree must outlive the list and must not be reassigned while the
// list is in use.
std::vector<const MimeNode*> leaves(const MimeNode& n) {
  std::vector<const MimeNode*> out;
  leaves(n, out);
  return out;
}

// Mail settings, the local zone the built-in texts are written in and a
// rendered output file, for one test; the settings and zone are put back
// after it.
class mailEnv {
 public:
  // The zone is set by the member initializer before the body runs, and tzset then makes the C
  // library read it. The current configuration is saved before the test's own is installed, or
  // there would be nothing to go back to. The tests change settings through cfg after this point
  // and expect the builders to see the change.
  explicit mailEnv(const char* zone) : tz_(std::in_place, "TZ", zone) {
    tzset();
    previous_ = config::Config();
    cfg = config::NewDefaultConfiguration().value();
    cfg->Server.SenderEmail = "halyard@example.com";
    cfg->Server.EmailSubjectPrefix = "[Reports]";
    config::SetConfig(cfg);
    branding = branding::NewService();
    output = dir.path() + "/report.html";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a mail attaches it.
    std::ofstream(output) << "<html>rendered</html>";
  }
  // The variable has to be put back before tzset is called. Members are destroyed only after this
  // body has run, so without the explicit reset tzset would read the test's zone once more and
  // leave it in force.
  ~mailEnv() {
    config::SetConfig(previous_);
    tz_.reset();
    tzset();
  }
  // A copy would put the settings and the zone back a second time, possibly while the first object
  // is still in use.
  mailEnv(const mailEnv&) = delete;
  mailEnv& operator=(const mailEnv&) = delete;

 private:
  // Optional so that the destructor can end the override at a chosen moment instead of at member
  // destruction.
  std::optional<util::testing::ScopedEnv> tz_;
  std::shared_ptr<const config::Configuration> previous_;

 public:
  util::testing::TempDir dir;
  std::shared_ptr<config::Configuration> cfg;
  std::shared_ptr<const branding::Service> branding;
  std::string output;
};

// Works on a hand-filled control, without a store, in a zone with summer time so that both
// abbreviations can be checked.
class MailBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_->Server.SenderEmailDisplayName = "Reports Server"; }

  // A fresh control for each call, which a test may change freely. AttachOutput and the custom
  // bodies keep their defaults: the output is attached, as the attachment test expects without
  // setting it, and the built-in text is used.
  MessageControl Control() const {
    MessageControl c;
    c.Targeting.From = {"Owner Person", "owner@example.com"};
    // Covers three kinds of recipient: name and address, name alone, and address alone. The second
    // is left out of the mail and the third is written without a display name, so the "Bcc" has
    // two entries.
    c.Targeting.To = {{"Ann", "ann@example.com"}, {"Nobody", ""}, {"", "bob@example.com"}};
    c.URLs.ContentURL = "https://h/content/g/?view_hit_source=email";
    c.URLs.RenderingURL = "https://h/content/g/_rev42/?view_hit_source=email";
    c.URLs.SubscriptionsURL = "https://h/halyard/#/apps/g/subscriptions";
    c.URLs.LogsURL = "https://h/halyard/#/apps/g/logs/3?logKey=k";
    c.Name = "Sales (weekly)";
    c.SystemDisplayName = "Orvane Halyard";
    // 2026-07-04 16:05:09 UTC, a summer time in New York.
    c.RenderingTime = std::chrono::system_clock::time_point(std::chrono::seconds(1783181109));
    // Without the configured prefix; the builder puts "[Reports] " in front of it.
    c.EmailSubject = c.Name;
    return c;
  }

  // Declared before the references below, which bind to its members and are initialized in
  // declaration order.
  mailEnv env_{"America/New_York"};
  util::testing::TempDir& dir_ = env_.dir;
  const std::string& output_ = env_.output;
  std::shared_ptr<config::Configuration>& cfg_ = env_.cfg;
  std::shared_ptr<const branding::Service>& branding_ = env_.branding;
};

// The owner's name is shown in "From" in each mail that gets built; the table settles which
// address goes with it. The server address is used unless it is missing, or unless
// EmailFromUserAddresses is set and the owner has an address. In that last case the server moves
// to "Sender"; when the server address stands in "From" and the owner has one, the owner's goes to
// "Reply-To".
TEST_F(MailBuilderTest, SenderTable) {
  struct Case {
    std::string name, senderEmail, ownerAddress;
    bool fromUser;
    std::string from, sender, replyTo, err;
  } cases[] = {
      {"no sender, no owner address", "", "", false, "", "", "", ""},
      {"no sender", "", "owner@example.com", false, "\"Owner Person\" <owner@example.com>", "<absent>", "<absent>",
       ""},
      {"owner without address", "halyard@example.com", "", true, "\"Owner Person\" <halyard@example.com>",
       "<absent>", "<absent>", ""},
      {"from user addresses", "halyard@example.com", "owner@example.com", true,
       "\"Owner Person\" <owner@example.com>", "\"Reports Server\" <halyard@example.com>", "<absent>", ""},
      {"reply to the owner", "halyard@example.com", "owner@example.com", false,
       "\"Owner Person\" <halyard@example.com>", "<absent>", "\"Owner Person\" <owner@example.com>", ""},
  };
  // Filled in here because the text is long; it belongs to the first row, so that row has to stay
  // first.
  cases[0].err = "Server.SenderEmail is not configured and sender Owner Person does not have an email address";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Server.SenderEmail = c.senderEmail;
    cfg_->Server.EmailFromUserAddresses = c.fromUser;
    auto control = Control();
    control.Targeting.From.Address = c.ownerAddress;
    // The builder is a temporary that is gone after this statement, while composing happens later.
    // The message must therefore hold by itself whatever composing needs.
    auto msg = NewReportMailBuilder(branding_, control, output_)->BuildMessage();
    // A missing sender is reported by BuildMessage, so there is no message to compose for this
    // row.
    if (!c.err.empty()) {
      ASSERT_FALSE(msg);
      EXPECT_EQ(msg.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(msg) << msg.error().Message();
    auto got = compose(**msg);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Get("From"), c.from);
    EXPECT_EQ(got->Get("Sender"), c.sender);
    EXPECT_EQ(got->Get("Reply-To"), c.replyTo);
  }
}

TEST_F(MailBuilderTest, RecipientsAreHiddenAndEmailToIsShown) {
  auto got = build(*NewReportMailBuilder(branding_, Control(), output_));
  // An empty string here means that the header exists without a value; a header left out would
  // read "<absent>".
  EXPECT_EQ(got.Get("To"), "");
  EXPECT_EQ(got.Get("Bcc"), "\"Ann\" <ann@example.com> | <bob@example.com>");

  // The configured text is shown in "To" exactly as written, and the real recipients stay in "Bcc"
  // as before.
  cfg_->Server.EmailTo = "Undisclosed Recipients <list@example.com>";
  got = build(*NewReportMailBuilder(branding_, Control(), output_));
  EXPECT_EQ(got.Get("To"), "Undisclosed Recipients <list@example.com>");
  EXPECT_EQ(got.Get("Bcc"), "\"Ann\" <ann@example.com> | <bob@example.com>");

  // A configured "To" is no recipient.
  auto control = Control();
  // EmailTo is still set from above, so the single recipient without an address is what makes both
  // kinds of mail fail with NoEmailRecipients.
  control.Targeting.To = {{"Nobody", ""}};
  for (bool errorMail : {false, true}) {
    SCOPED_TRACE(errorMail);
    auto msg = errorMail ? NewErrMailBuilder(branding_, {control.Targeting, control.URLs, "n", "s", "", {}})
                               ->BuildMessage()
                         : NewReportMailBuilder(branding_, control, output_)->BuildMessage();
    ASSERT_FALSE(msg);
    EXPECT_TRUE(errors::Is(msg.error(), NoEmailRecipients)) << msg.error().Message();
  }
}

TEST_F(MailBuilderTest, BuiltInReportText) {
  // The rendering time is 16:05:09 UTC, and summer time in New York is four hours behind, hence
  // 12:05:09 EDT.
  const std::string head = "\"Sales (weekly)\" was generated at Sat, 04 Jul 2026 12:05:09 EDT.\n\n";
  // Stops before the end of the sentence, because the rest depends on the case: a link when there
  // is a subscriptions URL, otherwise a mention of the dashboard by its display name.
  const std::string unsubscribe =
      "\n---\n\nIf you wish to stop receiving emails for this content, you may unsubscribe ";
  // Expected only in the row that attaches the output.
  const std::string note =
      "\nNOTE: Some mail clients may not properly view HTML attachments; please download them for the best "
      "experience.\n";
  struct Case {
    std::string name;
    bool renderingURL, subscriptionsURL, attachOutput;
    std::string want;
  } cases[] = {
      {"every line", true, true, true,
       head + "This Version: https://h/content/g/_rev42/?view_hit_source=email\n" +
           "Latest Version: https://h/content/g/?view_hit_source=email\n" + unsubscribe +
           "here: https://h/halyard/#/apps/g/subscriptions\n" + note},
      {"no rendering URL", false, true, false,
       head + "Latest Version: https://h/content/g/?view_hit_source=email\n" + unsubscribe +
           "here: https://h/halyard/#/apps/g/subscriptions\n"},
      {"no subscriptions page", true, false, false,
       head + "This Version: https://h/content/g/_rev42/?view_hit_source=email\n" +
           "Latest Version: https://h/content/g/?view_hit_source=email\n" + unsubscribe +
           "in the Orvane Halyard dashboard.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = Control();
    // An empty rendering URL drops the whole "This Version" line, not just the link in it.
    if (!c.renderingURL) control.URLs.RenderingURL.clear();
    if (!c.subscriptionsURL) control.URLs.SubscriptionsURL.clear();
    control.AttachOutput = c.attachOutput;
    auto got = build(*NewReportMailBuilder(branding_, control, output_));
    EXPECT_EQ(got.Get("Subject"), "[Reports] Sales (weekly)");
    auto parts = leaves(got.tree);
    // The attached output is a leaf of its own after the body, so the count goes from one to two.
    ASSERT_EQ(parts.size(), c.attachOutput ? 2u : 1u);
    EXPECT_EQ(parts[0]->ContentType, "text/plain");
    EXPECT_EQ(parts[0]->Content, c.want);
  }
  // A winter time takes the other abbreviation.
  auto control = Control();
  // This is 2026-01-01 00:00:00 UTC, five hours ahead of New York in winter, so the day, the month
  // and the year all change in the local text.
  control.RenderingTime = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  EXPECT_TRUE(reportMailText(control).starts_with(
      "\"Sales (weekly)\" was generated at Wed, 31 Dec 2025 19:00:00 EST.\n\n"));
}

TEST_F(MailBuilderTest, CustomBodiesWithPlaceholders) {
  // The first placeholder appears twice to show that each occurrence is replaced, and the last is
  // followed directly by a full stop that must be kept.
  const std::string text = "See [[==HLX_REPORT_URL==]] and [[==HLX_REPORT_URL==]]; this one "
                           "[[==HLX_REPORT_RENDERING_URL==]]; stop at [[==HLX_REPORT_SUBSCRIPTION_URL==]].";
  const std::string wantText = "See https://h/content/g/?view_hit_source=email and "
                               "https://h/content/g/?view_hit_source=email; this one "
                               "https://h/content/g/_rev42/?view_hit_source=email; stop at "
                               "https://h/halyard/#/apps/g/subscriptions.";
  // The logs placeholder is not among those replaced in a report body, so it comes out unchanged.
  const std::string html = "<a href=\"[[==HLX_REPORT_URL==]]\">[[==HLX_LOGS_URL==]]</a>";
  const std::string wantHTML = "<a href=\"https://h/content/g/?view_hit_source=email\">[[==HLX_LOGS_URL==]]</a>";
  struct Case {
    std::string name, text, html;
    std::vector<std::pair<std::string, std::string>> want;  // content type and content of each body part
  } cases[] = {
      {"text and HTML", text, html, {{"text/plain", wantText}, {"text/html", wantHTML}}},
      {"text only", text, "", {{"text/plain", wantText}}},
      {"HTML only", "", html, {{"text/html", wantHTML}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = Control();
    control.EmailBodyText = c.text;
    control.EmailBodyHTML = c.html;
    // With no file attached the leaves are the bodies alone, and the root of the tree can be
    // compared as the container of the two alternatives.
    control.AttachOutput = false;
    auto got = build(*NewReportMailBuilder(branding_, control, output_));
    auto parts = leaves(got.tree);
    ASSERT_EQ(parts.size(), c.want.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i]->ContentType, c.want[i].first);
      EXPECT_EQ(parts[i]->Content, c.want[i].second);
    }
    // The plain text comes before the HTML: in multipart/alternative the later part is the
    // preferred one, so swapping them would make mail clients favour the text.
    if (c.want.size() == 2) {
      EXPECT_EQ(got.tree.ContentType, "multipart/alternative");
    }
  }
  // A URL that holds a placeholder is not searched again.
  ContentURLs urls;
  // The first value looks like the second placeholder. Replacing one name after the other over the
  // whole text would turn it into "r" as well and give "rr"; a single pass leaves inserted text
  // alone and gives the placeholder followed by "r".
  urls.ContentURL = "[[==HLX_REPORT_RENDERING_URL==]]";
  urls.RenderingURL = "r";
  EXPECT_EQ(replacePlaceholders("[[==HLX_REPORT_URL==]][[==HLX_REPORT_RENDERING_URL==]]", urls),
            "[[==HLX_REPORT_RENDERING_URL==]]r");
}

TEST_F(MailBuilderTest, OutputBeforeListedAttachmentsAndInlineImages) {
  const std::string figure = dir_.path() + "/figure.csv";
  std::ofstream(figure) << "a,b\n1,2\n";
  // Holds a CRLF and a byte outside ASCII, so the comparison below shows that binary content
  // survives the transfer encoding unchanged.
  const std::string pixel = "\x89PNG\r\n\x1a\nfake";
  auto control = Control();
  control.Attachments = {figure};
  // The key is the bare content ID, as used after "cid:" in the HTML. The angle brackets of the
  // Content-ID header are added on the way, which is why "<chart1>" is expected below.
  control.EmailImages = {{"chart1", util::Base64Encode(pixel)}};
  control.EmailBodyHTML = "<img src=\"cid:chart1\">";
  auto got = build(*NewReportMailBuilder(branding_, control, output_));
  // Keeps the order of the leaves, so the index of a file in the result is its position in the
  // mail. The pointers lead into the tree passed in.
  auto byDisposition = [](const MimeNode& tree, const std::string& disposition) {
    std::vector<const MimeNode*> out;
    for (const MimeNode* n : leaves(tree)) {
      if (n->Disposition == disposition) out.push_back(n);
    }
    return out;
  };
  auto files = byDisposition(got.tree, "attachment");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->Filename, "report.html");
  EXPECT_EQ(files[0]->Content, "<html>rendered</html>");
  EXPECT_EQ(files[1]->Filename, "figure.csv");
  EXPECT_EQ(files[1]->Content, "a,b\n1,2\n");
  auto images = byDisposition(got.tree, "inline");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]->ContentID, "<chart1>");
  EXPECT_EQ(images[0]->Content, pixel);
  // The body stays the first leaf even when images and files are present.
  EXPECT_EQ(leaves(got.tree)[0]->ContentType, "text/html");

  control.AttachOutput = false;
  // Assigning to got replaces the tree that files and images point into, so files is collected
  // again and images must not be used after this.
  got = build(*NewReportMailBuilder(branding_, control, output_));
  files = byDisposition(got.tree, "attachment");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->Filename, "figure.csv");

  // Three characters are no base64 even padded to four.
  control.EmailImages = {{"chart1", "ab="}};
  // Inline images are decoded while the message is built, so the error comes from BuildMessage and
  // nothing has to be composed.
  auto bad = NewReportMailBuilder(branding_, control, output_)->BuildMessage();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Content for ID 'chart1' could not be decoded: "))
      << bad.error().Message();
  // The line break at the end belongs to the error text, and trimming it would fail here.
  EXPECT_TRUE(bad.error().Message().ends_with("\n"));
}

// The stage selects the text and the label separately. A stage value other than the two named ones
// is labelled "unknown" and yet gets the render text, and an empty reason drops the "when" clause
// together with the space before it.
TEST_F(MailBuilderTest, ErrorMailTexts) {
  const std::string logs =
      "You can review the logs for this run in the Orvane Halyard dashboard: https://h/halyard/#/apps/g/logs/3?logKey=k";
  const std::string latest = "The latest published version is always available at https://h/content/g/";
  struct Case {
    ExecutionStage stage;
    std::string reason, label, want;
  } cases[] = {
      {ExecutionStage::kRender, "scheduled", "Rendering",
       "Rendering Sales encountered an error when scheduled. " + logs + "\n\n" + latest + "\n\n"},
      {ExecutionStage::kRender, "", "Rendering", "Rendering Sales encountered an error. " + logs + "\n\n" + latest +
                                                     "\n\n"},
      {ExecutionStage::kRestore, "requested", "Environment restoration",
       "Environment restoration for Sales encountered an error when requested.\n\nThe Environment restoration step "
       "failed, preventing rendering from beginning. " +
           logs + "\n\n" + latest + "\n\n"},
      {static_cast<ExecutionStage>(7), "", "unknown",
       "Rendering Sales encountered an error. " + logs + "\n\n" + latest + "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto base = Control();
    // The values are matched to the fields by position. The name and the system name are both
    // strings, so exchanging them would still compile and would only show in the text.
    ErrorMessageControl control{base.Targeting, base.URLs, "Sales", "Orvane Halyard", c.reason, c.stage};
    // The URL goes into the text as given, with no query added.
    control.URLs.ContentURL = "https://h/content/g/";
    EXPECT_EQ(control.StageLabel(), c.label);
    auto got = build(*NewErrMailBuilder(branding_, control));
    EXPECT_EQ(got.Get("Subject"), "[Reports] Error with Sales");
    EXPECT_EQ(got.Get("Bcc"), "\"Ann\" <ann@example.com> | <bob@example.com>");
    auto parts = leaves(got.tree);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]->ContentType, "text/plain");
    EXPECT_EQ(parts[0]->Content, c.want);
  }
}

// The mails of a version-2 file are built one by one: a subject with a line
// break fails its own mail when composed and leaves the others whole.
TEST_F(MailBuilderTest, LineBreakInAContentSubjectFailsThatMailAlone) {
  // The loop below stands in for a caller that turns each entry of the metadata into a mail of its
  // own.
  OutputMetadata meta;
  meta.HlxEmailVersion = 2;
  // The loop reads the subjects of the entries alone, so this text must not turn up in the list
  // compared at the end.
  meta.HlxEmailSubject = "ignored in version 2";
  auto entry = [](int64_t id, std::string subject, std::string text, std::string html) {
    Email e;
    e.EmailID = id;
    e.Subject = std::move(subject);
    e.BodyText = std::move(text);
    e.BodyHTML = std::move(html);
    return e;
  };
  // Entry 2 has a CRLF followed by what would read as a header line of its own, entry 3 a bare LF,
  // and entry 4 no subject at all. Either kind of line break must be refused.
  meta.Emails = {entry(1, "Quarterly", "one", ""), entry(2, "Evil\r\nBcc: victim@example.org", "two", ""),
                 entry(3, "Line\nbreak", "three", ""), entry(4, "", "", "<p>four</p>")};
  std::vector<std::string> subjects;
  for (const auto& e : meta.Emails) {
    SCOPED_TRACE(e.EmailID);
    auto control = Control();
    // An entry without a subject keeps the report name set by Control, so entry 4 is sent as
    // "[Reports] Sales (weekly)".
    if (!e.Subject.empty()) control.EmailSubject = e.Subject;
    control.EmailBodyText = e.BodyText;
    control.EmailBodyHTML = e.BodyHTML;
    control.AttachOutput = e.SendReportAsAttachment;
    auto msg = NewReportMailBuilder(branding_, control, output_)->BuildMessage();
    // Building succeeds for the entries with line breaks too, since header values are not looked
    // at until the message is composed.
    ASSERT_TRUE(msg) << msg.error().Message();
    auto got = compose(**msg);
    if (e.EmailID == 2 || e.EmailID == 3) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), mailsender::ErrInvalidHeader)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    subjects.push_back(got->Get("Subject"));
    EXPECT_EQ(got->Get("Bcc"), "\"Ann\" <ann@example.com> | <bob@example.com>");
  }
  // Entries 1 and 4 remain, in their order, which shows that the failures between them did not end
  // the run or alter a later mail.
  EXPECT_EQ(subjects, (std::vector<std::string>{"[Reports] Quarterly", "[Reports] Sales (weekly)"}));
}

// One variant's mails on a real store: recipients from the service, links
// from the store, every targeting's report mail and both error mails.
class ReportMail : public store::testing::ReportTest {
 protected:
  // The base fixture is set up first, because the store, the owner and the app used below come
  // from it. The mail environment is a member and is already in place by then.
  void SetUp() override {
    ReportTest::SetUp();
    env_.cfg->Server.MailAll = true;
    env_.cfg->Authorization.UserGroups = true;

    SetUserEmail(owner_, "owner@example.com");
    editor_ = MakeMailUser("editor");
    viewer_ = MakeMailUser("viewer");
    subscriber_ = MakeMailUser("subscriber");
    // The editor gets access through a group and not directly, so the recipient list has to
    // resolve group membership to find this user. The viewer is permitted directly.
    store::GroupRecord editors = MakeGroup("editors", editor_);
    Permit(editors.PrincipalId, app_.Id, "editor");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    app_.Title = store::NullString{"Sales", true};
    app_.AccessType = "logged_in";
    // The same title and access type are set on the record in memory and on the stored row, so
    // code that reads either one sees the same app.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET title = ?, access_type = ? WHERE id = ?"), "Sales",
                             "logged_in", app_.Id));
    weekly_ = MakeVariant(app_.Id, "weekly");
    // The subscriber is given no permission here, and so appears only under the targetings that
    // include subscribers.
    auto sub = store::CreateOrUpdateSubscription(*store_, app_.Id, weekly_.Id, subscriber_.PrincipalId, true);
    ASSERT_TRUE(sub) << sub.error().Message();
    rendering_ = MakeRendering(weekly_, std::chrono::system_clock::now());

    auto provider = auth::providers::password::NewAuthProvider(store_, nullptr);
    ASSERT_TRUE(provider) << provider.error().Message();
    recipients_ = recipients::NewService(zqlog::NewDebugLogger(logger::debug::Recipients), store_, *provider);
    auto url = util::ParseURL("https://reports.example.com/");
    ASSERT_TRUE(url);
    address_ = locations::ServerAddress(*url);
    // The job key ends up as "logKey=job7" in the logs link, and the link source as
    // "view_hit_source=email" in the content links.
    auto urls = NewContentURLs(*store_, address_, store::storetypes::JobKey("job7"), app_, weekly_, rendering_,
                               kEmailLinkSource);
    ASSERT_TRUE(urls) << urls.error().Message();
    urls_ = *urls;
  }

  // The owner is the sender of each mail, whoever receives it.
  MessageTargeting Targeting(const recipients::UserList& to) const {
    return {users::UserToAddress(owner_), users::UsersToAddresses(to)};
  }
  // The sorted bare addresses of a Bcc header.
  static std::vector<std::string> Addresses(const Composed& c) {
    std::vector<std::string> out;
    auto it = c.header.find("Bcc");
    if (it == c.header.end()) return out;
    for (const auto& v : it->second) out.push_back(v.substr(v.find('<')));
    // Sorted so that the comparison does not depend on the order in which the recipients were
    // listed; the expected lists must be in sorted order too.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Ends with a slash, so a revision segment or a query can be appended directly.
  std::string Base() const { return "https://reports.example.com/content/" + app_.Guid.String() + "/v" + weekly_.Key.String() + "/"; }

  mailEnv env_{"Europe/Berlin"};
  const std::string& output_ = env_.output;
  std::shared_ptr<const branding::Service>& branding_ = env_.branding;
  store::UserRecord editor_, viewer_, subscriber_;
  store::Variant weekly_;
  store::Rendering rendering_;
  std::shared_ptr<recipients::Service> recipients_;
  locations::ServerAddress address_;
  ContentURLs urls_;
};

TEST_P(ReportMail, ReportMailOfEachTargeting) {
  using targeting::EmailTargeting;
  const std::string content = Base() + "?view_hit_source=email";
  const std::string rendering = Base() + "_rev" + rendering_.Id.String() + "/?view_hit_source=email";
  const std::string subscriptions =
      "https://reports.example.com/halyard/#/apps/" + app_.Guid.String() + "/subscriptions";
  EXPECT_EQ(urls_.ContentURL, content);
  EXPECT_EQ(urls_.RenderingURL, rendering);
  struct Case {
    EmailTargeting targeting;
    std::vector<std::string> bcc;  // empty: no recipient, no mail
  } cases[] = {
      {EmailTargeting::kNone, {}},
      {EmailTargeting::kMe, {}},
      {EmailTargeting::kCollaborators, {"<editor@example.com>", "<owner@example.com>"}},
      {EmailTargeting::kCollaboratorsViewers,
       {"<editor@example.com>", "<owner@example.com>", "<viewer@example.com>"}},
      {EmailTargeting::kAll,
       {"<editor@example.com>", "<owner@example.com>", "<subscriber@example.com>", "<viewer@example.com>"}},
      {EmailTargeting::kSubscribers, {"<owner@example.com>", "<subscriber@example.com>"}},
  };
  // 2026-01-15 13:30:00 UTC.
  const auto renderedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1768483800));
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.targeting));
    // A targeting that selects nobody is not an error at this step. The list comes back empty, and
    // the failure appears when the mail is built.
    auto r = recipients_->List(app_, weekly_, c.targeting);
    ASSERT_TRUE(r) << r.error().Message();
    MessageControl control;
    control.Targeting = Targeting(r->To);
    control.URLs = urls_;
    // The app title and the variant name combine to "Sales (weekly)", which serves as both the
    // name in the text and the subject.
    control.Name = GetReportName(app_, weekly_);
    control.SystemDisplayName = branding_->SystemName();
    // 13:30 UTC is 14:30 in Berlin, which is one hour ahead in January, hence "14:30:00 CET"
    // below.
    control.RenderingTime = renderedAt;
    control.EmailSubject = control.Name;
    auto msg = NewReportMailBuilder(branding_, control, output_)->BuildMessage();
    if (c.bcc.empty()) {
      ASSERT_FALSE(msg);
      EXPECT_TRUE(errors::Is(msg.error(), NoEmailRecipients));
      continue;
    }
    ASSERT_TRUE(msg) << msg.error().Message();
    auto got = compose(**msg);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Get("From"), "\"owner\" <halyard@example.com>");
    // The server address is configured and the owner has an address, so replies go to the owner
    // although the mail comes from the server.
    EXPECT_EQ(got->Get("Reply-To"), "\"owner\" <owner@example.com>");
    EXPECT_EQ(got->Get("Subject"), "[Reports] Sales (weekly)");
    EXPECT_EQ(Addresses(*got), c.bcc);
    auto parts = leaves(got->tree);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->Content,
              "\"Sales (weekly)\" was generated at Thu, 15 Jan 2026 14:30:00 CET.\n"
              "\n"
              "This Version: " + rendering + "\n"
              "Latest Version: " + content + "\n"
              "\n"
              "---\n"
              "\n"
              "If you wish to stop receiving emails for this content, you may unsubscribe here: " + subscriptions + "\n"
              "\n"
              "NOTE: Some mail clients may not properly view HTML attachments; please download them for the best "
              "experience.\n");
    EXPECT_EQ(parts[1]->Filename, "report.html");
  }
}

TEST_P(ReportMail, ErrorMailsOfBothStages) {
  // Sending reports to nobody does not silence failures: To is empty for this targeting, while
  // ErrTo still names the owner and the editor.
  auto r = recipients_->List(app_, weekly_, targeting::EmailTargeting::kNone);
  ASSERT_TRUE(r) << r.error().Message();
  // The logs link names the variant by its Id, whereas the content link in Base uses its Key.
  const std::string logs = "https://reports.example.com/halyard/#/apps/" + app_.Guid.String() + "/logs/" +
                           weekly_.Id.String() + "?logKey=job7";
  // Begins with a space because it continues the sentence of either stage on the same line.
  const std::string tail = " You can review the logs for this run in the Orvane Halyard dashboard: " + logs +
                           "\n\nThe latest published version is always available at " + Base() +
                           "?view_hit_source=email\n\n";
  struct Case {
    ExecutionStage stage;
    std::string want;
  } cases[] = {
      {ExecutionStage::kRender, "Rendering Sales (weekly) encountered an error when scheduled." + tail},
      {ExecutionStage::kRestore,
       "Environment restoration for Sales (weekly) encountered an error when scheduled.\n\nThe Environment "
       "restoration step failed, preventing rendering from beginning." + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    // Takes ErrTo and not To, which would leave this mail without recipients.
    ErrorMessageControl control{Targeting(r->ErrTo), urls_, GetReportName(app_, weekly_), branding_->SystemName(),
                                "scheduled", c.stage};
    auto built = build(*NewErrMailBuilder(branding_, control));
    EXPECT_EQ(built.Get("Subject"), "[Reports] Error with Sales (weekly)");
    EXPECT_EQ(Addresses(built), (std::vector<std::string>{"<editor@example.com>", "<owner@example.com>"}));
    auto parts = leaves(built.tree);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]->Content, c.want);
  }
}

// The first argument is left empty, so the test names carry no prefix. Each TEST_P above runs once
// for SQLite and once for Postgres, and BackendName supplies the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(, ReportMail,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::reports
