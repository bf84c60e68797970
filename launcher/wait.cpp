/*
 * Follows one launcher job through its status and output streams, then turns a last fetch of the
 * job into the result. TraceAndWaitToFinishWithContext waits for the job to leave the pending
 * state, then starts a thread that feeds output to the tracer while a second status stream is read
 * for the end. A failed wait does not settle the outcome alone: tryFinalJobStatus asks the
 * launcher again. Wait failures are wrapped with %w, so that the cancellation checks and
 * GetExitCode find the cause inside a joined error.
 */
#include "launcher/wait.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "job/jogger/jogger.h"
#include "launcher/errors.h"
#include "launcher/jobs.h"
#include "logger/debug/regions.h"
#include "otel/api/baggage.h"
#include "otel/api/tracer.h"
#include "util/channel.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/nlohmann_json.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::launcher {

// The count starts after the final status fetch, not at the job's last event.
Duration outputWaitTimeout = std::chrono::seconds(30);

namespace {

std::shared_ptr<otel::api::Tracer> tracer() {
  static const auto t = otel::api::GetTracer("halyard/launcher");
  return t;
}

// Marks the span as failed but leaves it open; the caller still has to end it.
void failSpan(otel::api::Span& span, const halyard::Error& err) {
  span.RecordError(err);
  span.SetStatus(otel::api::StatusCode::Error, err.Message());
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A missing key and a value of another type both give an empty string, so {"status": 5} becomes an
// event without a status, not an error.
std::string text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class defaultJobOutputTracer final : public JobOutputTracer {
 public:
  explicit defaultJobOutputTracer(TraceFunc fn) : traceFn_(std::move(fn)) {}
  void Close() override {}
  void Trace(const JobOutput& o) override { traceFn_(o); }

 private:
  TraceFunc traceFn_;
};

// Keeps unfinished lines between calls, so interleaved pieces of different types do not mix. It
// has no lock, so Trace and Close must not overlap; the output thread below makes both calls.
class lineJobOutputTracer final : public JobOutputTracer {
 public:
  explicit lineJobOutputTracer(TraceFunc fn) : traceFn_(std::move(fn)) {}
  void Trace(const JobOutput& o) override {
    // A completed line carries the type of the piece that completed it: after "a\nrest" of type
    // weird, a "\n" of type stderr passes rest as stderr.
    std::string& frag = o.OutputType == "stdout" ? stdout_ : o.OutputType == "mixed" ? mixed_ : stderr_;
    frag += o.Output;
    size_t start = 0;
    // With b left over and "c\nd\n" arriving, frag is "bc\nd\n": the loop passes bc, moves start
    // to 3, passes d and ends with start at 5. Without a newline start stays 0 and nothing is
    // erased.
    for (size_t nl; (nl = frag.find('\n', start)) != std::string::npos; start = nl + 1) {
      traceFn_({frag.substr(start, nl - start), o.OutputType});
    }
    frag.erase(0, start);
  }
  void Close() override {
    const std::pair<std::string*, const char*> order[] = {{&stdout_, "stdout"}, {&stderr_, "stderr"}, {&mixed_, "mixed"}};
    for (auto [frag, type] : order) {
      if (!frag->empty()) traceFn_({*frag, type});
      // Clearing keeps a second Close from passing the same rest again.
      frag->clear();
    }
  }

 private:
  std::string stdout_, stderr_, mixed_;
  TraceFunc traceFn_;
};

// The open stream of one GET, or its failure in the texts of the caller.
Result<std::unique_ptr<httpclient::Response>> openStream(const halyard::Context& ctx, Client& client,
                                                         const std::string& url, std::string_view buildText,
                                                         std::string_view loadText) {
  (void)buildText;
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  auto resp = client.Do(std::move(req));
  if (!resp) {
    // Cancellation is tested first and returns the context's own error, which callers match with
    // errors::Is; the other failures become plain text without their cause.
    if (ctx.Done()) return Unexpected(*ctx.Err());
    return Unexpected(errors::New(Sprintf("%s from %s: %s", loadText, url, resp.error())));
  }
  if ((*resp)->Status != 200) {
    const int status = (*resp)->Status;
    (*resp)->Close();
    return Unexpected(errors::New(Sprintf("%s from %s; response code: %d", loadText, url, status)));
  }
  // The response is still open here, and the caller must close it.
  return resp;
}

// The final fetch and what it makes of the wait's outcome.
Status tryFinalJobStatus(const halyard::Context& jobCtx, const Config& cfg, Client& client, const std::string& jobId,
                         const std::optional<halyard::Error>& earlier, zqlog::DebugLogger& jobsLog,
                         const std::vector<otel::api::KeyValue>& attrs) {
  otel::api::SpanStartOptions opts;
  opts.attributes = attrs;
  opts.links = {otel::api::SpanContextFromContext(jobCtx)};
  // Starting from the background context keeps the fetch out of the job's span; the link alone
  // ties the two together.
  auto [fetchCtx, span] = tracer()->Start(halyard::Context::Background(), "launcher.job.status.fetch", opts);
  struct ender {
    std::shared_ptr<otel::api::Span> s;
    ~ender() { s->End(); }
  } endSpan{span};
  if (earlier) {
    jobsLog.Debugf("Error encountered while waiting for job to complete (%s). Attempting to get final job status.",
                   *earlier);
  }
  // No context is passed, so the final status is asked for even when jobCtx has already ended.
  auto job = GetJob(cfg, client, jobId);
  if (!job) {
    jobsLog.Debugf("Unable to get final job status");
    failSpan(*span, job.error());
    // Both errors stay in the chain, so a cancellation in earlier can still be found when the
    // fetch fails too.
    if (earlier) return Unexpected(Errorf("%w: %w", *earlier, job.error()));
    return Unexpected(job.error());
  }
  std::vector<otel::api::KeyValue> result = {
      otel::api::StringAttr("job.status", job->Status), otel::api::Int64Attr("job.exit_code", job->ExitCode),
      otel::api::Int64Attr("launcher.job.exit_code", job->ExitCode),
      otel::api::StringAttr("launcher.job.status", job->Status)};
  span->SetAttributes(result);
  // A finished job settles the result and earlier is dropped: after a broken status stream, exit
  // code 0 gives Ok and 3 gives ExitCodeError(3).
  if (job->Status == StatusFinished) {
    if (job->ExitCode != 0) return Unexpected(errors::Make<ExitCodeError>(job->ExitCode));
    return Ok();
  }
  // The waiting ended while the launcher still runs the job: nobody would
  // stop it, so it is ended here.
  if (earlier && !job->IsDone() && (errors::Is(*earlier, ErrCanceled) || errors::Is(*earlier, ErrDeadlineExceeded))) {
    if (auto k = CancelOrKill(cfg, client, jobId); !k) {
      jobsLog.Errorf("Unable to stop launcher job %s after its context ended: %s", jobId, k.error());
    }
  }
  // The status was fetched before the stop request above, so a job stopped there is reported with
  // its older status. A cancelled wait on a Running job gives "status error: (running)", and
  // GetExitCode answers 258, not 137.
  halyard::Error status = errors::Make<StatusError>(job->Status, job->StatusMessage);
  if (earlier) return Unexpected(Errorf("%w: %w", *earlier, status));
  return Unexpected(status);
}

}  // namespace

std::string ExitCodeError::Message() const { return Sprintf("nonzero exit status: %d", Code); }

// Only the text is lower-cased; Status keeps its case for the comparison with StatusKilled in
// GetExitCode.
std::string StatusError::Message() const {
  std::string s = Sprintf("status error: (%s)", lower(Status));
  if (!StatusMessage.empty()) s += " " + StatusMessage;
  return s;
}

halyard::Error NewStatusError(const JobStatusObject& event) {
  return errors::Make<StatusError>(event.Status, event.StatusMessage);
}

bool IsUnrecoverableErrorStatusMessage(std::string_view message) {
  // The patterns are compiled once, on the first call. A claim name must start and end with a
  // lower-case letter or digit and may have up to 1 + 251 + 1 = 253 characters, so "data-1"
  // matches while "Data" and an empty name do not.
  static const RE2 patterns[] = {
      RE2("Back-off pulling image"),
      RE2("error looking up service account"),
      RE2("Failed to apply default image tag"),
      RE2("persistentvolumeclaim \"[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?\" not found"),
      RE2("MountVolume.SetUp failed for volume \"([^\"]+)\""),
  };
  for (const RE2& re : patterns) {
    if (RE2::PartialMatch(message, re)) return true;
  }
  return false;
}

// With the flag set, the message is tested before the state, so a pending job whose image pull
// backs off fails the wait at once instead of holding it open.
Result<bool> StatusChecker::CheckNotPending(const JobStatusObject& event) const {
  if (errOnUnrecoverableStatus_ && IsUnrecoverableErrorStatusMessage(event.StatusMessage)) {
    return Unexpected(NewStatusError(event));
  }
  return event.NotPending();
}

// The message comes first here too: with the flag set, even an event that is done gives an error
// if its message is unrecoverable.
Result<bool> StatusChecker::CheckDone(const JobStatusObject& event) const {
  if (errOnUnrecoverableStatus_ && IsUnrecoverableErrorStatusMessage(event.StatusMessage)) {
    return Unexpected(NewStatusError(event));
  }
  return event.IsDone();
}

StatusChecker NewDefaultStatusChecker(const Config& cfg) { return StatusChecker(cfg.KubernetesErrOnJobEventsEnabled); }

std::shared_ptr<JobOutputTracer> NewJobOutputTracer(TraceFunc fn) {
  return std::make_shared<defaultJobOutputTracer>(std::move(fn));
}
std::shared_ptr<JobOutputTracer> NewLineJobOutputTracer(TraceFunc fn) {
  return std::make_shared<lineJobOutputTracer>(std::move(fn));
}

Status WaitForStatus(const halyard::Context& ctx, const Config& cfg, Client& client, const std::string& jobId,
                     const StatusTest& test) {
  auto statusLog = zqlog::NewDebugLogger(logger::debug::LauncherJobStatus)->WithFields({{"jobId", jobId}});
  const std::string url = cfg.NewURL(Sprintf("/v1/jobs/%s/status", jobId));
  const otel::api::SpanContext waitSpan = otel::api::SpanContextFromContext(ctx);
  const std::string jobKey = otel::api::BaggageMember(ctx, "jobKey").value_or("");
  auto [openCtx, openSpan] = tracer()->Start(
      ctx, "launcher.status.connection.open",
      {{}, {otel::api::StringAttr("launcher.job.id", jobId), otel::api::StringAttr("job.key", jobKey)}, {}, {}});
  auto stream = openStream(ctx, client, url, "cannot build job status request for", "cannot load job status");
  if (!stream) failSpan(*openSpan, stream.error());
  // Ended before the error return, so the span covers the opening alone and not the wait that
  // follows.
  openSpan->End();
  if (!stream) return Unexpected(stream.error());
  // Declared after stream and so destroyed before it: the response still exists when Close runs,
  // on every way out of the loop.
  struct closer {
    httpclient::Response& r;
    ~closer() { r.Close(); }
  } closeStream{**stream};
  httpclient::JSONStream values((*stream)->Body());
  for (;;) {
    auto next = values.Next();
    // This comes before any look at next, so a read broken off by cancellation is reported as the
    // context's error, and an event that arrived by then is dropped.
    if (ctx.Done()) return Unexpected(*ctx.Err());
    if (!next) {
      // A stream that ends before test is satisfied is a failure here, while in TraceOutput the
      // end means success.
      if (errors::Is(next.error(), io::ErrEOF)) return Unexpected(io::ErrEOF);
      return Unexpected(errors::New(Sprintf("cannot decode job status from %s: %s", url, next.error())));
    }
    // The false argument turns off parse exceptions; bad JSON comes back as a discarded value
    // instead.
    nlohmann::json j = nlohmann::json::parse(*next, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return Unexpected(errors::New(Sprintf("cannot decode job status from %s: %s", url,
                                            "json: cannot unmarshal into a job status")));
    }
    JobStatusObject event{text(j, "id"), text(j, "status"), text(j, "statusMessage"), text(j, "name")};
    {
      otel::api::SpanStartOptions opts;
      opts.attributes = {otel::api::StringAttr("launcher.job.id", jobId), otel::api::StringAttr("job.key", jobKey),
                         otel::api::StringAttr("launcher.job.status", event.Status),
                         otel::api::StringAttr("launcher.job.message", event.StatusMessage)};
      opts.links = {waitSpan};
      auto [readCtx, span] = tracer()->Start(halyard::Context::Background(), "launcher.status.read", opts);
      span->End();
    }
    statusLog->Debugf("Received launcher job status event: {Id:%s Status:%s StatusMessage:%s Name:%s}", event.Id,
                      event.Status, event.StatusMessage, event.Name);
    HY_TRY_ASSIGN(bool done, test(event));
    if (done) return Ok();
  }
}

Status TraceOutput(const halyard::Context& ctx, const Config& cfg, Client& client, const std::string& jobId,
                   const TraceFunc& fn) {
  const std::string url = cfg.NewURL(Sprintf("/v1/jobs/%s/output", jobId));
  auto stream = openStream(ctx, client, url, "cannot build trace request for", "cannot load job output");
  if (!stream) {
    if (errors::Is(stream.error(), ErrCanceled)) {
      return Unexpected(errors::New("job output tracer cancelled before tracing the full output"));
    }
    return Unexpected(stream.error());
  }
  struct closer {
    httpclient::Response& r;
    ~closer() { r.Close(); }
  } closeStream{**stream};
  httpclient::JSONStream values((*stream)->Body());
  for (;;) {
    auto next = values.Next();
    if (!next) {
      if (errors::Is(next.error(), io::ErrEOF)) return Ok();
      // The fixed text replaces ErrCanceled, so callers cannot match the cancellation;
      // TraceAndWaitToFinishWithContext only logs it.
      if (errors::Is(next.error(), ErrCanceled)) {
        return Unexpected(errors::New("job output tracer cancelled before tracing the full output"));
      }
      return Unexpected(errors::New(Sprintf("cannot decode job output from %s: %s", url, next.error())));
    }
    nlohmann::json j = nlohmann::json::parse(*next, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return Unexpected(errors::New(Sprintf("cannot decode job output from %s: %s", url,
                                            "json: cannot unmarshal into job output")));
    }
    // A piece without outputType arrives with an empty type, which the line tracer files under its
    // stderr fragment.
    fn({text(j, "output"), text(j, "outputType")});
  }
}

Status TraceAndWaitToFinishWithContext(const halyard::Context& jobCtx, const Config& cfg, Client& client,
                                       const std::string& jobId, JobOutputTracer& tracerRef) {
  const otel::api::SpanContext jobSpan = otel::api::SpanContextFromContext(jobCtx);
  const std::string jobKey = otel::api::BaggageMember(jobCtx, "jobKey").value_or("");
  const std::vector<otel::api::KeyValue> attrs = {otel::api::StringAttr("launcher.job.id", jobId),
                                                  otel::api::StringAttr("job.key", jobKey)};
  auto jobsLog = zqlog::NewDebugLogger(logger::debug::LauncherJobs)->WithFields({{"jobId", jobId}});
  const StatusChecker checker = NewDefaultStatusChecker(cfg);

  auto first = WaitForStatus(jobCtx, cfg, client, jobId, [&](const JobStatusObject& e) {
    return checker.CheckNotPending(e);
  });
  // The output thread does not exist yet on this path, so tracerRef receives neither Trace nor
  // Close.
  if (!first) {
    otel::api::SpanStartOptions opts;
    opts.attributes = attrs;
    opts.links = {jobSpan};
    auto [cleanCtx, span] = tracer()->Start(halyard::Context::Background(), "launcher.job.cleanup", opts);
    if (auto c = CancelOrStop(cfg, client, jobId); !c) {
      jobsLog->Debugf("Failed to cleanup launcher job after an error: %s", c.error());
      span->RecordError(first.error());
      span->RecordError(c.error());
      span->SetStatus(otel::api::StatusCode::Error, Sprintf("%s. %s", first.error(), c.error()));
    } else {
      failSpan(*span, first.error());
    }
    span->End();
    return tryFinalJobStatus(jobCtx, cfg, client, jobId,
                             Errorf("failed while waiting for job to start: %w", first.error()), *jobsLog, attrs);
  }

  auto [traceCtx, cancelTrace] = WithCancel(jobCtx);
  // Nothing is ever sent; closing the channel is the signal.
  auto ended = std::make_shared<util::Channel<bool>>(1);
  // client and tracerRef are captured by reference, which holds only because the thread is joined
  // before this function returns. A return added before the join would destroy a joinable thread,
  // and that calls std::terminate.
  std::thread output([traceCtx, cfg, &client, jobId, &tracerRef, ended, jobsLog] {
    if (auto s = TraceOutput(traceCtx, cfg, client, jobId, [&](const JobOutput& o) { tracerRef.Trace(o); }); !s) {
      jobsLog->Debugf("Failed while tracing job output: %s", s.error());
    }
    // Closing first hands the last unfinished line over before anyone hears
    // that the output is complete.
    tracerRef.Close();
    ended->Close();
  });

  auto second = WaitForStatus(jobCtx, cfg, client, jobId, [&](const JobStatusObject& e) { return checker.CheckDone(e); });
  {
    otel::api::SpanStartOptions opts;
    opts.attributes = attrs;
    opts.links = {jobSpan};
    // A passed deadline leaves this false; only ErrCanceled sets it.
    const bool canceled = !second && errors::Is(second.error(), ErrCanceled);
    opts.attributes.push_back(otel::api::BoolAttr("job.canceled", canceled));
    auto [waitCtx, span] = tracer()->Start(jobCtx, "launcher.job.wait", opts);
    if (!second) failSpan(*span, second.error());
    span->End();
  }
  Status result;
  if (!second) {
    if (errors::Is(second.error(), ErrCanceled)) {
      jobsLog->Debugf("Unable to ping content session; job context was cancelled.");
    }
    result = tryFinalJobStatus(jobCtx, cfg, client, jobId,
                               Errorf("failed while waiting for job to complete: %w", second.error()), *jobsLog, attrs);
  } else {
    result = tryFinalJobStatus(jobCtx, cfg, client, jobId, std::nullopt, *jobsLog, attrs);
  }
  // The cancel after a timeout is there to end the output read; without it the join could block
  // for as long as the output stream stays open. A tracing failure does not change result.
  if (util::Select({util::RecvCase(ended)}, outputWaitTimeout).status == util::RecvStatus::kTimeout) {
    jobsLog->Debugf("Job output tracer has timed out. The job status is Finished but we did not receive an EOF signal.");
    cancelTrace();
  }
  output.join();
  // Without a timeout this is the first cancel, and it follows the join so that it cannot cut off
  // output.
  cancelTrace();
  return result;
}

// Uses the background context, so the caller has no way to cancel the wait.
Status TraceAndWaitToFinish(const Config& cfg, Client& client, const std::string& jobId, JobOutputTracer& tracer) {
  return TraceAndWaitToFinishWithContext(halyard::Context::Background(), cfg, client, jobId, tracer);
}

// The order of the tests decides for joined errors: a cancelled wait whose final status is Killed
// fits both later tests, and 137 wins over 258.
std::pair<int, bool> GetExitCode(const Status& result) {
  if (result) return {0, true};
  if (const auto* e = errors::As<ExitCodeError>(result.error())) return {static_cast<int>(e->Code), true};
  if (const auto* s = errors::As<StatusError>(result.error()); s != nullptr && s->Status == StatusKilled) {
    return {137, true};
  }
  if (errors::Is(result.error(), ErrCanceled)) return {258, true};
  return {256, true};
}

Status RunAndTraceJob(std::shared_ptr<zqlog::Logger> logger, const Config& cfg, Client& client, const Job& job,
                      const std::string& sharedGroup, JobOutputTracer& tracer) {
  job::jogger::WrappedLogger simple(std::move(logger));
  // If creation fails, the error returns here and tracer is never called. The id to follow comes
  // from the created job, not from the one passed in.
  HY_TRY_ASSIGN(Job created, CreateJob(simple, cfg, client, job, sharedGroup));
  return TraceAndWaitToFinish(cfg, client, created.Id, tracer);
}

}  // namespace halyard::launcher
