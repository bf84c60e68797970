/*
 * Wraps a delivery in debug lines and an email.send span, and passes background deliveries to the
 * process's queue. WithEmailAttributes stores attributes in a context, and SendWithSender looks
 * them up under the same key to put them on the span. The delivery itself is the caller's send
 * function, which gets the exported form of the message.
 */
#include "mailsender/send_queue.h"
#include "mailsender/sender.h"
#include "otel/api/tracer.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::mailsender {

const ContextKey<EmailAttributes> emailAttributesCtxKey;

Context WithEmailAttributes(const Context& ctx, EmailAttributes attributes) {
  return WithValue(ctx, emailAttributesCtxKey, std::move(attributes));
}

namespace {

// Taken once; it delegates to whichever provider is installed later.
const std::shared_ptr<otel::api::Tracer>& mailTracer() {
  static const std::shared_ptr<otel::api::Tracer> tracer = otel::api::GetTracer("halyard/mailsender");
  return tracer;
}

class defaultMailMessageSendHelper final : public mailMessageSendHelper {
 public:
  defaultMailMessageSendHelper(std::shared_ptr<zqlog::Logger> logger,
                               std::shared_ptr<const zqlog::DebugLogger> debugLogger)
      : logger_(std::move(logger)), debugLogger_(std::move(debugLogger)) {}

  Status SendWithSender(const Context& ctx, const SendFunc& send, const Message& message) const override {
    // For the log lines only: the values as the composer holds them.
    const auto from = message.GetHeader("From");
    const auto to = message.GetHeader("To");
    debugLogger_->Debugf("Sending mail from %v to %v", from, to);
    // Export comes before the span starts, so a message that cannot be exported returns its error
    // with no span and no call to send.
    HY_TRY_ASSIGN(ParsedMessage parsed, message.Export());
    otel::api::SpanStartOptions options;
    if (const auto* attrs = ctx.Value(emailAttributesCtxKey)) options.attributes = *attrs;
    // Always a root span: the caller's context only carries the attributes.
    auto [spanCtx, span] = mailTracer()->Start(Context::Background(), "email.send", options);
    // Ends the span on every way out from here, also when send throws.
    struct ender {
      otel::api::Span& span;
      ~ender() { span.End(); }
    } end{*span};
    auto result = send(parsed);
    if (!result) {
      // The error and status must be set before the span ends, since an ended span ignores
      // changes.
      span->RecordError(result.error());
      span->SetStatus(otel::api::StatusCode::Error, result.error().Message());
      debugLogger_->Debugf("Error sending mail from %v to %v: %s", from, to, result.error());
      return result;
    }
    debugLogger_->Debugf("Sent mail from %v to %v", from, to);
    return Ok();
  }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<const zqlog::DebugLogger> debugLogger_;
};

}  // namespace

std::shared_ptr<const mailMessageSendHelper> NewDefaultMailMessageSendHelper(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLogger) {
  return std::make_shared<defaultMailMessageSendHelper>(std::move(logger), std::move(debugLogger));
}

// Reads message only for the label and keeps no reference to it, so send must own whatever it
// needs when a sender thread calls it later.
void sendInBackground(const Message& message, std::function<Status(const Context& stop)> send,
                      std::function<void(const Error&)> callback) {
  DefaultSendQueue().Push(Sprintf("to %v, subject %v", message.GetHeader("To"), message.GetHeader("Subject")),
                          std::move(send), std::move(callback));
}

}  // namespace halyard::mailsender
