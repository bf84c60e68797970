/*
 * Turns a mail into readable text and writes it to a writer, standard output by default, instead
 * of delivering it. NewPrintMailMessage copies the parts to show into a flat struct,
 * FormatPrintMailMessage makes one string of it, and Send passes that string on in a single Write.
 * SendAsync runs the same Send through the background queue. The two factories build senders that
 * print alike and differ only in what IsConfigured returns.
 */
#include <unistd.h>

#include <cerrno>

#include "mailsender/factory.h"
#include "util/file_info.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::mailsender {
namespace {

class stdoutWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(1, p.data() + done, p.size() - done);
      // A signal can interrupt the call before any byte is taken; done is unchanged then, so the
      // retry neither skips nor repeats text.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, util::NewPathError("write", "/dev/stdout", errno)};
      // The kernel may take less than asked: if 60 of 100 bytes go out, done becomes 60 and the
      // next round writes the last 40.
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }
};

// Must be held by a shared_ptr, as shared_from_this in SendAsync throws without one. A null out
// selects the stdout writer.
class printMailSender : public MailSender, public std::enable_shared_from_this<printMailSender> {
 public:
  printMailSender(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                  std::shared_ptr<io::Writer> out)
      : logger_(std::move(logger)), debugLogger_(std::move(debugLogger)),
        out_(out ? std::move(out) : std::make_shared<stdoutWriter>()) {}

  bool IsConfigured() const override { return true; }

  Status Send(const Context&, const Message& message) const override {
    debugLogger_->Debugf("Sending mail to console with print provider");
    // A failed write is only logged: Send still returns Ok, so neither its caller nor a SendAsync
    // callback hears of it.
    if (auto r = out_->Write(FormatPrintMailMessage(NewPrintMailMessage(message))); !r) {
      logger_->Errorf("%s", *r.err);
    }
    debugLogger_->Debugf("Sent mail to console with print provider");
    return Ok();
  }

  // The queued closure shares ownership of the sender and the message and copies ctx, so all three
  // last until it runs. message must not be null, since it is dereferenced here.
  void SendAsync(const Context& ctx, std::shared_ptr<const Message> message,
                 std::function<void(const Error&)> callback) const override {
    // Writing to the console needs no stop.
    sendInBackground(
        *message, [self = shared_from_this(), ctx, message](const Context&) { return self->Send(ctx, *message); },
        std::move(callback));
  }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<const zqlog::DebugLogger> debugLogger_;
  std::shared_ptr<io::Writer> out_;
};

class noneMailSender final : public printMailSender {
 public:
  using printMailSender::printMailSender;
  bool IsConfigured() const override { return false; }
};

}  // namespace

// Keeps the headers in the fixed order below, one entry per value: two To values give two To
// entries, and a header with no values gives none.
PrintMailMessage NewPrintMailMessage(const Message& message) {
  PrintMailMessage m;
  for (const char* name : {"From", "Sender", "To", "Cc", "Bcc", "Subject"}) {
    for (auto& v : message.GetHeader(name)) m.Headers.push_back({name, std::move(v)});
  }
  m.Attachments = message.Attachments();
  m.ContentIDs = message.ContentIDs();
  m.Body = message.GetBody();
  m.ContentType = message.GetContentType();
  m.Alternatives = message.GetAlternatives();
  return m;
}

// Attachments, content IDs and alternatives get a title only when there are some; the header and
// body titles appear regardless.
std::string FormatPrintMailMessage(const PrintMailMessage& m) {
  std::string out = "\n------------------- Begin Email Message -------------------\n---- Headers ----\n";
  for (const auto& h : m.Headers) out += h.Header + ": " + h.Value + "\n";
  if (!m.Attachments.empty()) {
    out += "\n---- Attachments ----\n";
    for (const auto& a : m.Attachments) out += a + "\n";
  }
  if (!m.ContentIDs.empty()) {
    out += "\n---- Content IDs ----\n";
    for (const auto& id : m.ContentIDs) out += id + "\n";
  }
  out += "\n---- Body (" + m.ContentType + ") ----\n" + m.Body + "\n";
  if (!m.Alternatives.empty()) {
    out += "\n---- Alternative Bodies ----\n";
    for (const auto& a : m.Alternatives) out += "-- (" + a.ContentType + ") --\n" + a.Body + "\n";
  }
  out += "\n-------------------- End Email Message --------------------\n";
  return out;
}

std::shared_ptr<const MailSender> NewPrintMailSender(std::shared_ptr<zqlog::Logger> logger,
                                                     std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                     std::shared_ptr<io::Writer> out) {
  return std::make_shared<printMailSender>(std::move(logger), std::move(debugLogger), std::move(out));
}

std::shared_ptr<const MailSender> NewNoneMailSender(std::shared_ptr<zqlog::Logger> logger,
                                                    std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                    std::shared_ptr<io::Writer> out) {
  return std::make_shared<noneMailSender>(std::move(logger), std::move(debugLogger), std::move(out));
}

}  // namespace halyard::mailsender
