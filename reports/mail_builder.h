// The mails renders produce, composed and ready for a mail sender: the
// report mail carrying a new rendering and the error mail of a failed
// render or environment restoration. Nothing here sends.
#pragma once

#include <memory>
#include <string>

#include "branding/branding.h"
#include "mailsender/message.h"
#include "reports/execution.h"
#include "reports/message_control.h"
#include "util/errors.h"

namespace halyard::reports {

// What an error mail is built from.
struct ErrorMessageControl {
  MessageTargeting Targeting;
  ContentURLs URLs;
  std::string Name;
  std::string SystemDisplayName;
  ExecutionReason Reason;
  ExecutionStage Stage = ExecutionStage::kUnknown;

  // "Environment restoration", "Rendering", else "unknown".
  std::string StageLabel() const;
};

class MessageBuilder {
 public:
  virtual ~MessageBuilder() = default;
  // A new message with its parties, subject, body and files. Fails with
  // "Server.SenderEmail is not configured and sender %s does not have an
  // email address" without a usable sender and with NoEmailRecipients when
  // no recipient has an address. Header values are checked, and files
  // opened, only when the message is composed.
  [[nodiscard]] virtual Result<std::shared_ptr<mailsender::Message>> BuildMessage() const = 0;
};

// The report mail of control; outputPath is the rendered main output file,
// attached first when control.AttachOutput is set. An inline image that is
// not base64 fails the mail.
std::unique_ptr<MessageBuilder> NewReportMailBuilder(std::shared_ptr<const branding::Service> branding,
                                                     MessageControl control, std::string outputPath);

// The error mail of control: the restoration text for stage restore, the
// render text otherwise.
std::unique_ptr<MessageBuilder> NewErrMailBuilder(std::shared_ptr<const branding::Service> branding,
                                                  ErrorMessageControl control);

}  // namespace halyard::reports
