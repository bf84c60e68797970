// What becomes of a finished render: its output published as a new
// rendering, made the variant's current one and mailed to the recipients,
// or its failure turned into the error the runner reports and mailed to the
// error recipients. The send endpoint shares the mail steps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/jogger/jogger.h"
#include "reports/execution.h"
#include "reports/mail_builder.h"
#include "reports/message_control.h"
#include "reports/output_metadata.h"
#include "reports/process_runner.h"
#include "store/email_sends.h"
#include "store/guid.h"
#include "store/storetypes/ids.h"

namespace halyard {
namespace branding {
class Service;
}
namespace mailsender {
class MailSender;
class MailSenderFactory;
}  // namespace mailsender
namespace reports::recipients {
class Service;
}
namespace store {
class Store;
}
}  // namespace halyard

namespace halyard::reports {

// The store's names of what caused a mail.
inline constexpr std::string_view kEmailSendScheduled = "scheduled";
inline constexpr std::string_view kEmailSendManual = "manual";

class MessageBuilderFactory {
 public:
  virtual ~MessageBuilderFactory() = default;
  virtual std::unique_ptr<MessageBuilder> NewMessageBuilder(const MessageControl& control,
                                                            const std::string& outputFile) const = 0;
};

// The report mail builder over branding.
std::shared_ptr<MessageBuilderFactory> NewDefaultMessageBuilderFactory(
    std::shared_ptr<const branding::Service> branding);

// The mails one rendering's metadata asks for, each from controlIn: one for
// version 1, one per entry for version 2 (none for an empty list).
std::vector<MessageControl> UpdateMessageControlsFromOutputMetadata(const MessageControl& controlIn,
                                                                    const OutputMetadata& metadata);

struct SendResult {
  int sent = 0;
  // "email <i>: <cause>" for each mail that could not be built or sent.
  std::vector<Error> errors;
};

// Builds and sends each control's mail in order, skipping suppressed ones
// and those without recipients; with a rendering id above 0 every mail handed
// to the sender is recorded, also a failed one. prohibitAttachment keeps the
// rendered output out of every mail.
SendResult SendEmailsFromControls(const Context& ctx, const mailsender::MailSender& sender, store::Store& store,
                                  store::storetypes::RenderingId renderingId, job::jogger::SimpleLogger& logger,
                                  std::vector<MessageControl> controls, const std::string& outputFile,
                                  bool prohibitAttachment, const MessageBuilderFactory& builders,
                                  const store::EmailSendSource& source,
                                  const std::optional<store::GUID>& senderUserGuid);

// The services a report action mails through.
struct reportMailDeps {
  std::shared_ptr<const branding::Service> branding;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const mailsender::MailSenderFactory> msf;
  std::shared_ptr<recipients::Service> recipientsService;
};

// Whether the server sends mail at all: the sender the configuration names
// now delivers. With mail off an error mail is not tried.
bool mailOn(const reportMailDeps& deps);

// The error mail of one failed stage of a render, to the error recipients
// of the control's variant, on a context of its own ("email.trigger" given;
// "job.key" only with a job key).
[[nodiscard]] Status emailStageError(const reportMailDeps& deps, const ExecutionControl& control,
                                     ExecutionStage stage, std::string_view trigger,
                                     const store::storetypes::JobKey& jobKey);

// One render's action: publish, activate (control.Activate) and mail
// (control.Email); site and project renders prohibit attaching the output.
std::shared_ptr<postRenderAction> newReportAction(reportMailDeps deps, ExecutionControl control,
                                                  std::shared_ptr<job::jogger::Logger> logger,
                                                  bool prohibitAttachment);

}  // namespace halyard::reports
