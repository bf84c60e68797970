/*
 * Takes a finished render to its end: success gives the output a rendering record and its final
 * directory, may activate it and mails subscribers, while failure picks the error to report and
 * mails that. The order on success matters, because the record's id names the directory and the
 * mails read their files from there. Metadata in the output is expanded into message controls,
 * which are then built, sent and recorded one by one. A failed mail is logged but never changes
 * the result of the render.
 */
#include "reports/report_action.h"

#include <cstdio>
#include <utility>

#include "apps/runas/permissions.h"
#include "branding/branding.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "job/runners/errors.h"
#include "locations/server_address.h"
#include "mailsender/sender.h"
#include "reports/errors.h"
#include "reports/internal/output_metadata.h"
#include "reports/internal/report_action.h"
#include "reports/internal/tracer.h"
#include "reports/links.h"
#include "reports/output.h"
#include "reports/recipients/recipients.h"
#include "store/apps.h"
#include "store/feature_usage.h"
#include "store/renderings.h"
#include "store/users.h"
#include "store/variants.h"
#include "users/enforcers.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::reports {
namespace {

using otel::api::StringAttr;

// Passing a factory lets SendEmailsFromControls build messages without knowing the branding; the
// builders made here share one branding service.
class defaultMessageBuilderFactory final : public MessageBuilderFactory {
 public:
  explicit defaultMessageBuilderFactory(std::shared_ptr<const branding::Service> branding)
      : branding_(std::move(branding)) {}
  std::unique_ptr<MessageBuilder> NewMessageBuilder(const MessageControl& control,
                                                    const std::string& outputFile) const override {
    return NewReportMailBuilder(branding_, control, outputFile);
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
};

// Ends the span when the scope is left, so early returns end it too. It holds its own reference,
// which keeps the span alive until then.
struct spanEnd {
  std::shared_ptr<otel::api::Span> s;
  ~spanEnd() { s->End(); }
};

// Adds the error as an event and also marks the span as failed, since recording an error does not
// by itself set a span's status.
void recordOn(otel::api::Span& span, const Error& err) {
  span.RecordError(err);
  span.SetStatus(otel::api::StatusCode::Error, err.Message());
}

// Finds the users behind the recipient addresses, as far as possible. Unknown addresses are left
// out, so three addresses with one unknown give two GUIDs, and a failed lookup gives an empty list
// instead of an error.
std::vector<store::GUID> buildRecipientGUIDs(const std::vector<users::MailAddress>& addresses, store::Store& db,
                                             job::jogger::SimpleLogger& logger) {
  std::vector<store::GUID> out;
  // Saves a store query that could find nothing.
  if (addresses.empty()) return out;
  std::vector<std::string> emails;
  for (const auto& a : addresses) emails.push_back(a.Address);
  auto found = store::GetUsersByEmails(db, emails);
  if (!found) {
    logger.Errorf("Failed to batch lookup users by email: %v", found.error());
    return out;
  }
  // Walks the addresses and not the lookup result, which keeps their order and allows each
  // unresolved one to be logged.
  for (const auto& email : emails) {
    auto it = found->find(email);
    if (it == found->end()) {
      logger.Debugf("Could not resolve user GUID for recipient %s", email);
      continue;
    }
    out.push_back(it->second.Guid);
  }
  return out;
}

// The mail parties and the records both mail kinds are built from.
struct mailSetup {
  // The sender whose configuration was checked is kept for the actual send, so both steps use the
  // same object.
  std::shared_ptr<const mailsender::MailSender> sender;
  store::AppRecord content;
  store::UserRecord owner;
  store::Variant variant;
  locations::ServerAddress address;
};

// The restore-error mail words its two set-up failures in lower case and
// wraps the address error; the render mails carry the cause's text.
Result<mailSetup> prepareMail(const reportMailDeps& deps, const ExecutionControl& control, bool restore) {
  mailSetup m;
  auto address = locations::NewServerAddress();
  if (!address) {
    if (restore) return Unexpected(Errorf("unable to construct URLs for email: %w", address.error()));
    return Unexpected(errors::New(Sprintf("Unable to construct URLs for email: %s", address.error())));
  }
  m.address = std::move(*address);
  // Checked before the store is read, so a server without mail set-up fails without any of the
  // three queries below.
  m.sender = deps.msf->Create();
  if (!m.sender || !m.sender->IsConfigured()) {
    return Unexpected(errors::New(restore ? "the system has not been configured to send email"
                                          : "The system has not been configured to send email"));
  }
  HY_TRY_ASSIGN(m.content, store::GetAppRecord(*deps.store, control.Source.AppId));
  // The owner is found through the content's principal id, so the content record has to be loaded
  // first.
  HY_TRY_ASSIGN(m.owner, store::GetUserRecordByPrincipalId(*deps.store, m.content.PrincipalId));
  HY_TRY_ASSIGN(m.variant, store::GetVariant(*deps.store, control.Source.VariantId));
  return m;
}

// A fresh context: cancelling the render never cancels its mails. A mail of
// no job carries no job key.
Context mailContext(std::string_view trigger, const std::string& contentGuid, const store::storetypes::JobKey& key) {
  // The attributes travel inside the context, which hands them to the sender without widening its
  // Send call.
  mailsender::EmailAttributes attrs = {StringAttr("email.trigger", std::string(trigger)),
                                       StringAttr("content.guid", contentGuid)};
  if (!key.String().empty()) attrs.push_back(StringAttr("job.key", key.String()));
  return mailsender::WithEmailAttributes(Context::Background(), std::move(attrs));
}

// Holds everything needed to finish one render, copied in at construction, so it does not depend
// on the caller's objects staying alive. One of the two continue methods is called with the
// outcome.
class reportAction final : public postRenderAction {
 public:
  reportAction(reportMailDeps deps, ExecutionControl control, std::shared_ptr<job::jogger::Logger> logger,
               bool prohibitAttachment)
      : deps_(std::move(deps)),
        control_(std::move(control)),
        logger_(std::move(logger)),
        prohibitAttachment_(prohibitAttachment) {}

  // Exposes, activates and mails in that order. A failure in the first two is returned; if
  // activation fails, the rendering record and its directory already exist and stay.
  Status continueSuccess(const Context& ctx, const store::storetypes::JobKey& jobKey, const std::string& outputDir,
                         TimePoint completion, Duration duration) override {
    otel::api::SpanStartOptions opts;
    opts.attributes = {StringAttr("job.key", jobKey.String())};
    auto [successCtx, success] = ReportsTracer()->Start(ctx, "report.completion.success", opts);
    spanEnd endSuccess{success};
    const std::string& reason = control_.Reason;

    // A placeholder, because the result must outlive the block below; it is overwritten there
    // before anything reads it.
    Result<store::Rendering> rendering = Unexpected(errors::New("not exposed"));
    {
      // The block ends this span as soon as exposing is done, so its duration does not include the
      // activation or the mails.
      auto [c, span] = ReportsTracer()->Start(ctx, "report.completion.expose");
      spanEnd end{span};
      rendering = exposeRendering(jobKey, outputDir, completion, duration);
    }
    if (!rendering) {
      recordOn(*success, rendering.error());
      logger_->Errorf("Unable to expose the %s content: %s", reason, rendering.error());
      return Unexpected(rendering.error());
    }
    // Mail depends on activation: with Activate off, no mail goes out even if Email is set.
    if (control_.Activate) {
      Status activated = Ok();
      {
        auto [c, span] = ReportsTracer()->Start(ctx, "report.completion.activate");
        spanEnd end{span};
        activated = store::ActivateRendering(*deps_.store, *rendering);
      }
      if (!activated) {
        recordOn(*success, activated.error());
        logger_->Errorf("Unable to activate the %s content: %s", reason, activated.error());
        return activated;
      }
      auto [c, span] = ReportsTracer()->Start(ctx, "report.completion.email");
      spanEnd end{span};
      // The rendering is already active at this point, so a mail failure is noted on the span and
      // in the log, and the method still returns success.
      if (auto mailed = emailResult(jobKey, outputDir, &*rendering); !mailed) {
        recordOn(*success, mailed.error());
        logger_->Errorf("Unable to email the %s content: %s", reason, mailed.error());
      }
    }
    logger_->Infof("Completed %s execution", reason);
    return Ok();
  }

  // Always returns an error, the one chosen by transformError; the outcome of the mail affects
  // only the log.
  Status continueError(const Context& ctx, const store::storetypes::JobKey& jobKey, const Error& executionErr,
                       const std::optional<logparser::LoggedError>& loggedErr) override {
    otel::api::SpanStartOptions opts;
    opts.attributes = {StringAttr("job.key", jobKey.String())};
    auto [c, span] = ReportsTracer()->Start(ctx, "report.completion.error", opts);
    spanEnd end{span};
    // Written first, so the detail found in the output stands in the log above the summary line.
    if (loggedErr) loggedErr->Log(*logger_);
    Error result = transformError(executionErr, loggedErr);
    logger_->Errorf("Unable to render the %s content: %s", control_.Reason, result);
    // Asked up front so that a server without mail gets an informational line and not an error
    // about failed mailing.
    if (!mailOn(deps_)) {
      logger_->Infof("Not emailing the error: the system has not been configured to send email");
    } else if (auto mailed = emailStageError(deps_, control_, ExecutionStage::kRender, "report.error", jobKey);
               !mailed) {
      logger_->Errorf("Failure emailing the error: %s", mailed.error());
    }
    return Unexpected(std::move(result));
  }

 private:
  // Makes the private output directory a rendering: permissions, record, rename. If the rename
  // fails the record is taken back, so that it does not point to a directory that was never
  // created.
  Result<store::Rendering> exposeRendering(const store::storetypes::JobKey& jobKey, const std::string& outputDir,
                                           TimePoint completion, Duration duration) {
    logger_->Debugf("Exposing rendering, reason: %s", control_.Reason);
    auto cfg = config::Config();
    // Done while the directory still has its private name, so the final name never shows the
    // looser or unfinished permissions.
    if (auto st = apps::runas::NewPermissionsManager(*cfg)->RestrictRenderingDirectory(outputDir); !st) {
      return Unexpected(errors::New(Sprintf("Failed to adjust rendering permissions: %s", st.error())));
    }
    store::Rendering r;
    r.AppId = control_.Source.AppId;
    r.VariantId = control_.Source.VariantId;
    // The true beside a value marks it as present in a nullable field.
    r.BundleId = {control_.Source.BundleId.Int64(), true};
    r.JobKey = {jobKey.String(), true};
    r.RenderTime = completion;
    r.RenderDuration = duration.ns;
    // r.Id is not set above; creating the record supplies it, and the target path below depends on
    // it. That is why the record comes before the rename.
    if (auto st = store::CreateRendering(*deps_.store, r); !st) {
      return Unexpected(errors::New(Sprintf("Failed to create rendering record: %s", st.error())));
    }
    const std::string target = GetRenderingDir(r.AppId, r.VariantId.Int64(), r.Id.Int64());
    if (std::rename(outputDir.c_str(), target.c_str()) != 0) {
      // Captured before RemoveRendering runs, since that call may change errno.
      const Error renameErr = util::NewLinkError("rename", outputDir, target, errno);
      // If this fails as well, it is only logged, and the caller still receives the rename error
      // as the cause.
      if (auto st = store::RemoveRendering(*deps_.store, r.Id); !st) {
        logger_->Errorf("Failed to remove rendering record after output rename failure: %s", st.error());
      }
      return Unexpected(errors::New(Sprintf("Failed to place document output: %s", renameErr)));
    }
    return r;
  }

  // With a rendering, files are read from its final directory and sends are recorded; with a null
  // pointer, outputDir is read and the id 0 keeps sends from being recorded.
  Status emailResult(const store::storetypes::JobKey& jobKey, const std::string& outputDir,
                     const store::Rendering* rendering) {
    if (!control_.Email) return Ok();
    HY_TRY_ASSIGN(mailSetup m, prepareMail(deps_, control_, false));
    std::optional<store::Rendering> shown;
    if (rendering != nullptr) shown = *rendering;
    HY_TRY_ASSIGN(ContentURLs urls,
                  NewContentURLs(*deps_.store, m.address, jobKey, m.content, m.variant, shown, kEmailLinkSource));
    HY_TRY_ASSIGN(auto recipients,
                  deps_.recipientsService->List(m.content, m.variant, targeting::EmailTargeting::kSubscribers));

    // Holds the defaults shared by the mails of this render. Metadata may replace the subject and
    // body, but not the sender, recipients or links.
    MessageControl base;
    base.Targeting.From = users::UserToAddress(m.owner);
    base.Targeting.To = users::UsersToAddresses(recipients.To);
    base.URLs = std::move(urls);
    base.Name = control_.Source.Name;
    base.SystemDisplayName = deps_.branding->SystemName();
    base.EmailSubject = control_.Source.Name;

    // After the rename outputDir no longer exists, so the path has to be worked out again from the
    // record.
    const std::string dir =
        rendering != nullptr ? GetRenderingDir(rendering->AppId, rendering->VariantId.Int64(), rendering->Id.Int64())
                             : outputDir;
    HY_TRY_ASSIGN(const std::string outputFile, ResolveOutputFile(dir));
    // The time shown in the mail is the modification time of the output file, not the completion
    // time in the record. Lstat does not follow links, so for a link it is the link's own time.
    HY_TRY_ASSIGN(util::FileInfo info, util::Lstat(outputFile));
    base.RenderingTime = info.mod_time;

    HY_TRY_ASSIGN(OutputMetadata metadata, NewOutputMetadata(dir));
    if (metadata.IsCustomEmail()) store::MarkFeatureUsed(*deps_.store, "custom_email");
    std::vector<MessageControl> controls = UpdateMessageControlsFromOutputMetadata(base, metadata);
    // Possible only for version 2 metadata with an empty list of emails; the other form yields
    // exactly one control.
    if (controls.empty()) {
      logger_->Infof("No emails to send");
      return Ok();
    }
    const auto builders = NewDefaultMessageBuilderFactory(deps_.branding);
    SendResult result = SendEmailsFromControls(mailContext("report.completion", m.content.Guid.String(), jobKey),
                                               *m.sender, *deps_.store,
                                               rendering != nullptr ? rendering->Id : store::storetypes::RenderingId(0),
                                               *logger_, std::move(controls), outputFile, prohibitAttachment_,
                                               *builders, std::string(kEmailSendScheduled), std::nullopt);
    // Some mails may have gone out even so: with three controls of which the second fails, two are
    // sent and this still returns an error.
    if (!result.errors.empty()) {
      logger_->Warnf("Failed to send some emails: %v", result.errors);
      return Unexpected(errors::New(Sprintf("failed to send some emails: %v", result.errors)));
    }
    // No errors and nothing sent means that each control was suppressed or had no recipients,
    // which counts as success.
    if (result.sent > 0) {
      logger_->Infof("All %d emails sent successfully", result.sent);
    } else {
      logger_->Infof("No emails sent: all emails were skipped or suppressed.");
    }
    return Ok();
  }

  reportMailDeps deps_;
  ExecutionControl control_;
  std::shared_ptr<job::jogger::Logger> logger_;
  bool prohibitAttachment_;
};

}  // namespace

// Chooses the most specific error available: first a known meaning of the process exit status,
// then the error found in the log, and last the execution error itself.
Error transformError(const Error& executionErr, const std::optional<logparser::LoggedError>& loggedErr) {
  if (const auto* p = errors::As<job::runners::ProcessResultError>(executionErr)) {
    // An exit code without a mapping falls through to the choices below.
    if (auto mapped = cerrors::FromExitStatus(p->ExitCode())) return *mapped;
  }
  // Carries over just the text, so the execution error cannot be found in the result by
  // errors::As; the last return wraps it and keeps it reachable.
  if (loggedErr) return errors::New(loggedErr->Error());
  return Errorf("rendering exited abnormally: %w", executionErr);
}

std::shared_ptr<MessageBuilderFactory> NewDefaultMessageBuilderFactory(
    std::shared_ptr<const branding::Service> branding) {
  return std::make_shared<defaultMessageBuilderFactory>(std::move(branding));
}

// Expands the defaults into one control per mail. Version 2 metadata gives one for each entry,
// possibly none, and any other version gives a single control from the top-level fields.
std::vector<MessageControl> UpdateMessageControlsFromOutputMetadata(const MessageControl& controlIn,
                                                                    const OutputMetadata& metadata) {
  std::vector<MessageControl> out;
  // An empty value leaves the default alone, so a mail without its own subject keeps the content's
  // name. Images replace the whole map and are not merged.
  auto apply = [](MessageControl& c, const std::string& subject, const std::string& html, const std::string& text,
                  const std::map<std::string, std::string>& images) {
    if (!subject.empty()) c.EmailSubject = subject;
    if (!html.empty()) c.EmailBodyHTML = html;
    if (!text.empty()) c.EmailBodyText = text;
    if (!images.empty()) c.EmailImages = images;
  };
  if (metadata.HlxEmailVersion == 2) {
    for (const Email& e : metadata.Emails) {
      // Starts again from the defaults for each entry, so nothing set by one email carries over to
      // the next.
      MessageControl c = controlIn;
      apply(c, e.Subject, e.BodyHTML, e.BodyText, e.Images);
      // Unlike the fields in apply, these are assigned even when empty.
      c.Attachments = e.Attachments;
      // The key's own meaning: true attaches, false does not.
      c.AttachOutput = e.SendReportAsAttachment;
      c.SuppressScheduled = e.SuppressScheduled;
      out.push_back(std::move(c));
    }
    return out;
  }
  MessageControl c = controlIn;
  apply(c, metadata.HlxEmailSubject, metadata.HlxEmailBodyHTML, metadata.HlxEmailBodyText, metadata.HlxEmailImages);
  c.Attachments = metadata.HlxEmailAttachments;
  // This key has the opposite sense to the version 2 key, hence the negation: a suppress value of
  // false attaches the output.
  c.AttachOutput = !metadata.HlxEmailSuppressReportAttachment;
  c.SuppressScheduled = metadata.HlxEmailSuppressScheduled;
  out.push_back(std::move(c));
  return out;
}

// Handles the controls in order, and a failure does not stop the rest. Skipped mails count neither
// as sent nor as errors: of three controls, one suppressed, one without recipients and one
// delivered, the result is sent = 1 with no errors.
SendResult SendEmailsFromControls(const Context& ctx, const mailsender::MailSender& sender, store::Store& store,
                                  store::storetypes::RenderingId renderingId, job::jogger::SimpleLogger& logger,
                                  std::vector<MessageControl> controls, const std::string& outputFile,
                                  bool prohibitAttachment, const MessageBuilderFactory& builders,
                                  const store::EmailSendSource& source,
                                  const std::optional<store::GUID>& senderUserGuid) {
  SendResult r;
  const int n = static_cast<int>(controls.size());
  // Counts from 1 because the number appears in logs and error texts, as in "Email 1/3"; the index
  // is one less.
  for (int i = 1; i <= n; ++i) {
    MessageControl& c = controls[i - 1];
    if (c.SuppressScheduled) {
      logger.Infof("Email %d/%d suppressed: suppress_scheduled = true", i, n);
      continue;
    }
    // Can only turn the attached output off, never on, and leaves the control's own Attachments
    // list as it is.
    if (prohibitAttachment) c.AttachOutput = false;
    auto msg = builders.NewMessageBuilder(c, outputFile)->BuildMessage();
    if (!msg) {
      // Having nobody to write to is a normal outcome, so it is told apart from a real building
      // failure and not added to the errors.
      if (errors::Is(msg.error(), NoEmailRecipients)) {
        logger.Infof("Email %d/%d skipped: no recipients", i, n);
        continue;
      }
      logger.Errorf("Email %d/%d message building failed: %v", i, n, msg.error());
      r.errors.push_back(Errorf("email %d: %w", i, msg.error()));
      continue;
    }
    // The status is held back instead of acted on at once, because a failed attempt is recorded as
    // well.
    const Status sent = sender.Send(ctx, **msg);
    // An id of 0 means there is no rendering for the record to belong to.
    if (renderingId.Int64() > 0) {
      store::EmailSendRecord rec;
      rec.RenderingId = renderingId;
      rec.SentAt = std::chrono::system_clock::now();
      rec.SendSource = source;
      if (senderUserGuid) rec.SenderUserGuid = {*senderUserGuid, true};
      rec.Success = sent.has_value();
      // A failure to record is logged and nothing more; the mail still counts by its own send
      // status.
      if (auto st = store::CreateEmailSend(store, rec, buildRecipientGUIDs(c.Targeting.To, store, logger)); !st) {
        logger.Errorf("Failed to record email send for rendering %d: %v", renderingId.Int64(), st.error());
      }
    }
    if (!sent) {
      logger.Errorf("Email %d/%d sending failed: %v", i, n, sent.error());
      r.errors.push_back(Errorf("email %d: %w", i, sent.error()));
      continue;
    }
    logger.Infof("Email %d/%d sent successfully", i, n);
    ++r.sent;
  }
  return r;
}

// Tolerates a missing factory, which prepareMail does not check for, and so serves as the question
// to ask before preparing an error mail. The sender created here is used just for the check.
bool mailOn(const reportMailDeps& deps) {
  if (!deps.msf) return false;
  const std::shared_ptr<const mailsender::MailSender> sender = deps.msf->Create();
  return sender && sender->IsConfigured();
}

// Mails a failed stage to the error recipients. The first step that fails is returned, and nothing
// is sent in that case.
Status emailStageError(const reportMailDeps& deps, const ExecutionControl& control, ExecutionStage stage,
                       std::string_view trigger, const store::storetypes::JobKey& jobKey) {
  // The stage decides the wording of the set-up errors, with restore getting the lower-case form.
  HY_TRY_ASSIGN(mailSetup m, prepareMail(deps, control, stage == ExecutionStage::kRestore));
  // A failed run has no rendering, so the links are built without one.
  HY_TRY_ASSIGN(ContentURLs urls, NewContentURLs(*deps.store, m.address, jobKey, m.content, m.variant, std::nullopt,
                                                 kEmailLinkSource));
  // No subscribers are asked for; the addresses used below come from the separate ErrTo list.
  HY_TRY_ASSIGN(auto recipients, deps.recipientsService->List(m.content, m.variant, targeting::EmailTargeting::kNone));
  ErrorMessageControl c;
  c.Targeting.From = users::UserToAddress(m.owner);
  c.Targeting.To = users::UsersToAddresses(recipients.ErrTo);
  c.URLs = std::move(urls);
  c.Name = control.Source.Name;
  c.SystemDisplayName = deps.branding->SystemName();
  c.Reason = control.Reason;
  c.Stage = stage;
  HY_TRY_ASSIGN(auto msg, NewErrMailBuilder(deps.branding, std::move(c))->BuildMessage());
  return m.sender->Send(mailContext(trigger, m.content.Guid.String(), jobKey), *msg);
}

std::shared_ptr<postRenderAction> newReportAction(reportMailDeps deps, ExecutionControl control,
                                                  std::shared_ptr<job::jogger::Logger> logger,
                                                  bool prohibitAttachment) {
  // Returns the action through its interface, which keeps the class private to this source; the
  // deps and the control are moved in, not shared with the caller.
  return std::make_shared<reportAction>(std::move(deps), std::move(control), std::move(logger), prohibitAttachment);
}

}  // namespace halyard::reports
