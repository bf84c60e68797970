// The interfaces every mailing component holds: a factory that makes the
// sender the configuration names at the moment of the call, and the sender.
// Callers call Create each time they are about to mail and skip mailing when
// IsConfigured is false.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "mailsender/message.h"
#include "otel/api/logs.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::mailsender {

// Tracing attributes that describe one mail ("email.trigger", "content.guid").
using EmailAttributes = std::vector<otel::api::KeyValue>;
// The key under which a caller stores them in the context given to Send or
// SendAsync; the senders only read it.
extern const ContextKey<EmailAttributes> emailAttributesCtxKey;
// A child of ctx carrying the attributes.
Context WithEmailAttributes(const Context& ctx, EmailAttributes attributes);

class MailSender {
 public:
  virtual ~MailSender() = default;
  // Whether this sender really delivers mail (false for the none sender).
  virtual bool IsConfigured() const = 0;
  // Delivers the message and returns once delivery has finished. The context
  // only carries the mail's attributes: delivery is not cancelled with it.
  [[nodiscard]] virtual Status Send(const Context& ctx, const Message& message) const = 0;
  // Queues what Send does on the process's mail queue (DefaultSendQueue)
  // and calls callback with the error only when it fails; returns at once.
  // A full or drained queue fails at once, on the caller's thread. The
  // caller does not change the message afterwards.
  virtual void SendAsync(const Context& ctx, std::shared_ptr<const Message> message,
                         std::function<void(const Error&)> callback) const = 0;
};

class MailSenderFactory {
 public:
  virtual ~MailSenderFactory() = default;
  // A new sender built from the configuration current now.
  virtual std::shared_ptr<const MailSender> Create() const = 0;
};

// A sender's delivery function, given the message in parsed form.
using SendFunc = std::function<Status(const ParsedMessage&)>;

// The send step the sendmail and SMTP senders share: Export, the root span
// "email.send" with the caller's attributes, the delivery, the debug lines.
class mailMessageSendHelper {
 public:
  virtual ~mailMessageSendHelper() = default;
  [[nodiscard]] virtual Status SendWithSender(const Context& ctx, const SendFunc& send,
                                              const Message& message) const = 0;
};

std::shared_ptr<const mailMessageSendHelper> NewDefaultMailMessageSendHelper(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLogger);

// Queues send, the delivery of message, on DefaultSendQueue and reports only
// a failure; the queue's log names the mail by its recipients and subject.
// send is given the queue's stop (SendQueue::Send).
void sendInBackground(const Message& message, std::function<Status(const Context& stop)> send,
                      std::function<void(const Error&)> callback);

}  // namespace halyard::mailsender
