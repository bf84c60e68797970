#include "mailsender/factory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "mailsender/smtp_sender.h"
#include "otel/api/testing/recording.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::mailsender {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class failingWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view) override { return {0, errors::New("write /dev/stdout: broken pipe")}; }
};

// Standard output redirected into a file for one scope.
class capturedStdout {
 public:
  capturedStdout() {
    ::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~capturedStdout() { restore(); }
  std::string text() {
    restore();
    return util::testing::ReadFile(dir_ / "out");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  util::testing::TempDir dir_;
  int saved_ = -1;
};

class Senders : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
    debug_ = std::make_shared<zqlog::DebugLogger>(logger_, 17);
    zqlog::Enable(17);
    previous_ = config::Config();
  }
  void TearDown() override {
    zqlog::Disable(17);
    if (previous_) config::SetConfig(previous_);
  }

  // Publishes a configuration with the given provider text.
  void useProvider(const std::string& provider, const std::string& integration = "") {
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    (*cfg)->Server.EmailProvider = config::EmailProviderType(provider);
    (*cfg)->SMTP.Host = "127.0.0.1";
    (*cfg)->SMTP.Port = config::PortNumber(1);
    (*cfg)->SMTP.OAuthIntegration = integration;
    config::SetConfig(*cfg);
  }

  bool logged(const std::string& text) const {
    auto lines = logger_->Messages();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
};

Message sample() {
  Message m;
  m.SetHeader("From", {"halyard@example.com"});
  m.SetHeader("To", {"a@example.com", "b@example.com", "c@example.com"});
  m.SetHeader("Reply-To", {"hidden@example.com"});
  m.SetHeader("Subject", {"Grüße"});
  m.SetBody("text/plain", "plain body");
  return m;
}

TEST_F(Senders, PrintLayoutShowsSixHeadersAndOnlyTheSectionsInUse) {
  Message m = sample();
  EXPECT_EQ(FormatPrintMailMessage(NewPrintMailMessage(m)),
            "\n"
            "------------------- Begin Email Message -------------------\n"
            "---- Headers ----\n"
            "From: halyard@example.com\n"
            "To: a@example.com\n"
            "To: b@example.com\n"
            "To: c@example.com\n"
            "Subject: =?UTF-8?q?Gr=C3=BC=C3=9Fe?=\n"
            "\n"
            "---- Body (text/plain) ----\n"
            "plain body\n"
            "\n"
            "-------------------- End Email Message --------------------\n");

  m.Attach("/var/reports/out.pdf");
  ASSERT_TRUE(m.Embed("logo.png", "png"));
  m.AddAlternative("text/html", "<p>html</p>");
  EXPECT_THAT(FormatPrintMailMessage(NewPrintMailMessage(m)),
              HasSubstr("To: c@example.com\n"
                        "Subject: =?UTF-8?q?Gr=C3=BC=C3=9Fe?=\n"
                        "\n"
                        "---- Attachments ----\n"
                        "/var/reports/out.pdf\n"
                        "\n"
                        "---- Content IDs ----\n"
                        "logo.png\n"
                        "\n"
                        "---- Body (text/plain) ----\n"
                        "plain body\n"
                        "\n"
                        "---- Alternative Bodies ----\n"
                        "-- (text/html) --\n"
                        "<p>html</p>\n"
                        "\n"
                        "-------------------- End Email Message --------------------\n"));
}

TEST_F(Senders, PrintAndNoneShowTheMailAndNeverFail) {
  for (bool none : {false, true}) {
    SCOPED_TRACE(none ? "none" : "print");
    auto out = std::make_shared<io::StringWriter>();
    auto s = none ? NewNoneMailSender(logger_, debug_, out) : NewPrintMailSender(logger_, debug_, out);
    EXPECT_EQ(s->IsConfigured(), !none);
    // A missing attachment is not opened: the mail is only shown.
    Message m = sample();
    m.Attach("/nonexistent/file.pdf");
    ASSERT_TRUE(s->Send(Context::Background(), m));
    EXPECT_EQ(out->out, FormatPrintMailMessage(NewPrintMailMessage(m)));
    EXPECT_TRUE(logged("Sending mail to console with print provider"));
    EXPECT_TRUE(logged("Sent mail to console with print provider"));

    auto broken = none ? NewNoneMailSender(logger_, debug_, std::make_shared<failingWriter>())
                       : NewPrintMailSender(logger_, debug_, std::make_shared<failingWriter>());
    EXPECT_TRUE(broken->Send(Context::Background(), m));
    EXPECT_TRUE(logged("write /dev/stdout: broken pipe"));
    logger_->Clear();
  }
}

TEST_F(Senders, FactoryFollowsTheProviderCurrentAtEachCreate) {
  auto factory = NewMailSenderFactory(nullptr, nullptr, logger_, debug_);
  util::testing::ScopedEnv path("PATH", "/nonexistent");
  struct Case {
    std::string provider;
    std::string integration;
    bool configured;
    std::string sendError;  // "" for a printed mail
  } cases[] = {
      {"print", "", true, ""},
      {"none", "", false, ""},
      {"Sendmail", "", true, "exec: \"sendmail\": executable file not found in $PATH"},
      {"SMTP", "", true, "Cannot connect to SMTP host: 127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection refused"},
      {"SMTP", "mail-integration", true, "Store is required for OAuth integration but was not provided"},
      {"carrier-pigeon", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.integration);
    useProvider(c.provider, c.integration);
    auto sender = factory->Create();
    EXPECT_TRUE(logged("Mail sending configured with " + c.provider));
    EXPECT_EQ(sender->IsConfigured(), c.configured);
    EXPECT_EQ(dynamic_cast<const smtpMailSender*>(sender.get()) != nullptr, c.provider == "SMTP");
    capturedStdout out;
    auto st = sender->Send(Context::Background(), sample());
    std::string printed = out.text();
    if (c.sendError.empty()) {
      EXPECT_TRUE(st);
      EXPECT_THAT(printed, HasSubstr("---- Body (text/plain) ----\nplain body\n"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.sendError);
      EXPECT_EQ(printed, "");
    }
    EXPECT_EQ(logged("Warning: Unknown email provider type in the legacy mail sending config: carrier-pigeon"),
              c.provider == "carrier-pigeon");
    logger_->Clear();
  }
}

TEST_F(Senders, SenderBuiltBeforeAReloadKeepsItsSettings) {
  auto factory = NewMailSenderFactory(nullptr, nullptr, logger_, debug_);
  useProvider("print");
  auto before = factory->Create();
  useProvider("none");
  auto after = factory->Create();
  EXPECT_TRUE(before->IsConfigured());
  EXPECT_FALSE(after->IsConfigured());
}

TEST_F(Senders, SendWithSenderExportsFirstAndReportsTheOutcome) {
  auto recorder = std::make_shared<otel::api::testing::RecordingTracerProvider>();
  otel::api::SetTracerProvider(recorder);
  struct restore {
    ~restore() { otel::api::SetTracerProvider(nullptr); }
  } restoreProvider;
  auto helper = NewDefaultMailMessageSendHelper(logger_, debug_);
  int calls = 0;
  SendFunc ok = [&](const ParsedMessage& p) {
    calls++;
    EXPECT_EQ(p.header.at("Subject").front(), "=?UTF-8?q?Gr=C3=BC=C3=9Fe?=");
    return Ok();
  };
  ASSERT_TRUE(helper->SendWithSender(Context::Background(), ok, sample()));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logged("Sending mail from [halyard@example.com] to [a@example.com b@example.com c@example.com]"));
  EXPECT_TRUE(logged("Sent mail from [halyard@example.com] to [a@example.com b@example.com c@example.com]"));

  auto spans = recorder->Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].scope, "halyard/mailsender");
  EXPECT_EQ(spans[0].name, "email.send");
  EXPECT_TRUE(spans[0].attributes.empty());
  EXPECT_EQ(spans[0].status, otel::api::StatusCode::Unset);

  logger_->Clear();
  // The caller's attributes, and its span is not the parent.
  auto parent = otel::api::TraceIDFromHex("0af7651916cd43dd8448eb211c80319c");
  auto parentSpan = otel::api::SpanIDFromHex("b7ad6b7169203331");
  ASSERT_TRUE(parent && parentSpan);
  Context ctx = otel::api::ContextWithSpanContext(Context::Background(),
                                                  otel::api::SpanContext(*parent, *parentSpan, 1));
  const EmailAttributes attrs = {otel::api::StringAttr("email.trigger", "report.completion"),
                                 otel::api::StringAttr("content.guid", "4ab1c3d2-0000-4000-8000-000000000001")};
  ctx = WithEmailAttributes(ctx, attrs);
  const Error refused = errors::New("550 refused");
  auto st = helper->SendWithSender(ctx, [&](const ParsedMessage&) -> Status {
    calls++;
    return Unexpected(refused);
  }, sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), refused));
  EXPECT_TRUE(logged("Error sending mail from [halyard@example.com] to [a@example.com b@example.com c@example.com]: "
                     "550 refused"));
  spans = recorder->Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].attributes, attrs);
  EXPECT_FALSE(spans[1].parent.IsValid());
  EXPECT_NE(spans[1].context.GetTraceID(), *parent);
  EXPECT_EQ(spans[1].status, otel::api::StatusCode::Error);
  EXPECT_EQ(spans[1].statusDescription, "550 refused");
  EXPECT_THAT(spans[1].errors, ::testing::ElementsAre("550 refused"));

  logger_->Clear();
  Message missing = sample();
  missing.Attach("/nonexistent/report.pdf");
  st = helper->SendWithSender(Context::Background(), ok, missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /nonexistent/report.pdf: no such file or directory");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(logger_->Messages().size(), 1u);
  EXPECT_EQ(recorder->Ended().size(), 2u);
}

TEST_F(Senders, SendAsyncCallsBackOnceOnFailureOnly) {
  util::testing::ScopedEnv path("PATH", "/nonexistent");
  auto sendmail = newSendmailMailSender(NewDefaultMailMessageSendHelper(logger_, debug_));
  std::promise<std::string> failed;
  std::atomic<int> calls{0};
  sendmail->SendAsync(Context::Background(), std::make_shared<const Message>(sample()), [&](const Error& e) {
    if (calls++ == 0) failed.set_value(e.Message());
  });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "exec: \"sendmail\": executable file not found in $PATH");

  auto out = std::make_shared<io::StringWriter>();
  std::promise<void> shown;
  auto print = NewPrintMailSender(logger_, debug_, out);
  print->SendAsync(Context::Background(), std::make_shared<const Message>(sample()), [&](const Error&) { calls++; });
  for (int i = 0; i < 200 && !logged("Sent mail to console with print provider"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged("Sent mail to console with print provider"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace halyard::mailsender
