/*
 * Serves the job list, a single job, the error found in a job's logs, the kill order and the job
 * summary. The check stages fill an endpoint's members and Handle reads them, so the checks must
 * have succeeded first. Because that state belongs to one request, the factories keep only shared
 * services and build a new endpoint on each call. Failures travel back as an error inside the
 * ApiResult.
 */
#include "api/jobs/v1/jobs.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/jobs/v1/job_dto.h"
#include "api/jobs/v1/job_target.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "job/manager.h"
#include "logparser/logparser.h"
#include "otel/metrics/job.h"
#include "store/app_listing.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/errors.h"
#include "store/filter/entity_filter.h"
#include "store/job_metrics.h"
#include "store/jobs.h"
#include "store/variants.h"

namespace halyard::api::jobs::v1 {
namespace {

using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;
using router::invoker::LayeredEndpointFactory;

// json must already be encoded text, such as the DTO writers return.
ApiResult jsonResult(std::string json) {
  ApiResult r;
  r.Json = RawJSONValue(std::move(json));
  return r;
}

ApiResult errorResult(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

ApiResult noContent() {
  ApiResult r;
  r.Response = 204;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// Gives the job endpoints the steps and state of JobTarget. CheckUser fills user_, which
// stepPermission reads, so it has to run before CheckPath.
class jobTargetEndpoint : public BasicLayeredEndpoint, protected JobTarget {
 public:
  using JobTarget::JobTarget;
  Status CheckUser(const Context& ctx) override { return stepUser(ctx); }
};

class listEndpoint final : public jobTargetEndpoint {
 public:
  using jobTargetEndpoint::jobTargetEndpoint;
  // The list names no job, so the key and job steps are left out.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(stepGuid(ctx));
    HY_TRY(stepApp());
    return stepPermission();
  }
  ApiResult Handle() override {
    auto jobs = store::ListJobs(*store_, {store::filter::EntityFilter{"app_id", {app_.Id}}});
    if (!jobs) return errorResult(jobs.error());
    std::map<int64_t, std::string> keys;
    // No variant query for an item without jobs.
    if (!jobs->empty()) {
      auto variants = store::ListAppVariants(*store_, app_.Id);
      if (!variants) return errorResult(variants.error());
      // Maps each variant's id to its key in one query, which spares a lookup per job.
      for (const store::Variant& v : *variants) keys[v.Id.Int64()] = v.Key.String();
    }
    return jsonResult(JobListJson(NewJobListDTO(*jobs, app_, keys)));
  }
};

class getEndpoint final : public jobTargetEndpoint {
 public:
  using jobTargetEndpoint::jobTargetEndpoint;
  Status CheckPath(const Context& ctx) override { return resolveJob(ctx); }
  ApiResult Handle() override {
    // A job without a variant fails the lookup like any other miss.
    auto variant = store::GetVariant(*store_, job_.VariantId);
    // Any failed lookup leaves the variant key empty and the job is still returned.
    return jsonResult(NewJobDTO(job_, app_, variant ? variant->Key.String() : std::string()).Json());
  }
};

// Runs a job's saved output through a log parser and returns the main error it finds. Having no
// parser for the tag and finding no error both give a 204, so a client cannot tell them apart.
class errorEndpoint final : public jobTargetEndpoint {
 public:
  errorEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
                std::shared_ptr<job::Manager> jobManager, ParserChooser newParser)
      : jobTargetEndpoint(std::move(store), std::move(checker), std::move(jobManager)),
        newParser_(std::move(newParser)) {}
  Status CheckPath(const Context& ctx) override { return resolveJob(ctx); }
  ApiResult Handle() override {
    // The job's tag selects the parser. Stdout and then stderr are fed to this one instance, so
    // the primary error is chosen with both streams seen.
    std::shared_ptr<logparser::LogParser> parser = newParser_(job_.Tag.Text);
    if (!parser) return noContent();
    auto files = jobManager_->GetAppJobFiles(app_.Id, job_.Key.String());
    if (!files) return errorResult(files.error());
    // Read failures only cut the evidence short.
    for (const auto& f : {files->Stdout, files->Stderr}) {
      (void)logparser::ParseReader(*parser, f);
      (void)f->Close();
    }
    std::optional<logparser::LoggedError> primary = parser->GetPrimaryError();
    if (!primary) return noContent();
    return jsonResult(primary->JSON());
  }

 private:
  ParserChooser newParser_;
};

// Registers an order to kill a job and answers with it; the process is not stopped here. The order
// carries the job's host name, by which that host's poller selects it.
class killJobEndpoint final : public jobTargetEndpoint {
 public:
  using jobTargetEndpoint::jobTargetEndpoint;
  Status CheckEnvironment(const Context& ctx) override {
    // Handle receives no context, so it is kept here for the metric.
    ctx_ = ctx;
    return stepCorrelation(ctx);
  }
  // G, K, A, P, J.
  Status CheckPath(const Context& ctx) override {
    // The key is set up before the app is looked up, unlike in resolveJob, so a request that fails
    // on both gets the key's error.
    HY_TRY(stepGuid(ctx));
    HY_TRY(stepKey(ctx));
    HY_TRY(stepApp());
    HY_TRY(stepPermission());
    return stepJob();
  }
  ApiResult Handle() override {
    // A job that is not active has nothing to kill and is refused before any order is written.
    if (job_.Status != store::JobStatus::JobStatusActive) return errorResult(NewApiUserError(163));
    // No host's poller selects an order without a host name, so it would
    // never be carried out.
    if (!job_.HostName.Valid || job_.HostName.String.empty()) {
      return errorResult(NewApiUserErrorWithCustomMessage(
          163, "The specified job cannot be terminated because it has no host name"));
    }
    store::JobKillOrderRecord order;
    order.JobId = job_.Id;
    order.State = store::JobKillOrderRequested;
    order.Hostname = job_.HostName.String;
    if (Status s = store::CreateJobKillOrder(*store_, order); !s) {
      correlation_.CorrelationIDLogger->Errorf("Error creating the order to kill job %s: %s", job_.Key.String(),
                                               s.error());
      return errorResult(s.error());
    }
    // The metric and the audit entry follow the successful insert, so a failed order leaves
    // neither.
    otel::metrics::IncrementJobCancelled(ctx_, "user");
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RegisterKillJobOrder,
                          {{"subject", &app_}, {"object", &job_}}, job_.Key.String(), app_.Guid.String());
    return jsonResult(NewKillOrderDTO(order, app_, job_.Key.String(), "Order to kill job registered").Json());
  }

 private:
  Context ctx_;
};

// Counts jobs over an optional time window. It concerns no single app, so it has no path check;
// access is limited by role in CheckUser and, for publishers, by app in Handle.
class summaryEndpoint final : public BasicLayeredEndpoint {
 public:
  explicit summaryEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    if (!user_.Role.MoreThanOrEqual(auth::authroles::AuthRolePublisher)) {
      return std::unexpected(NewApiUserError(22));
    }
    return {};
  }
  Status CheckInputLoads(const Context& ctx) override {
    HY_TRY_ASSIGN(from_, apicontext::NullTimeQueryVal(ctx, "from"));
    HY_TRY_ASSIGN(to_, apicontext::NullTimeQueryVal(ctx, "to"));
    return {};
  }
  Status CheckInputValid() override {
    // The bounds are compared only when both are given, and equal ones are refused: from and to
    // both at 12:00 give error 138.
    if (from_ && to_ && !(*from_ < *to_)) return std::unexpected(NewApiUserError(138));
    return {};
  }
  ApiResult Handle() override {
    store::GetJobSummaryParams params;
    if (from_) params.From = store::NullTime{*from_, true};
    if (to_) params.To = store::NullTime{*to_, true};
    // An exact match on publisher: lower roles were turned away in CheckUser, and higher ones get
    // the summary without an app restriction.
    if (user_.Role.Equal(auth::authroles::AuthRolePublisher)) {
      auto apps = store::ListAppRecordsAll(*store_, {}, "");
      if (!apps) return errorResult(apps.error());
      if (Status s = store::FillAppRolesForUser(*store_, *apps, user_.User); !s) return errorResult(s.error());
      for (const store::AuthAppRecord& a : *apps) {
        // An empty role means the user has none on this app and it is passed over. A text that
        // names no known role fails the whole request instead of quietly leaving the app out of
        // the counts.
        std::optional<auth::authroles::AppRole> role =
            a.Role.Role.empty() ? auth::authroles::AppRole::None : auth::authroles::AppRoleFromString(a.Role.Role);
        if (!role) return errorResult(errors::New("Unrecognized app role."));
        // Being only a viewer of an app does not bring its jobs into the summary.
        if (*role == auth::authroles::AppRole::Owner || *role == auth::authroles::AppRole::Editor) {
          params.AppIds.push_back(a.App.Id);
        }
      }
      // Set even when no app qualified; without it, an empty AppIds would look the same as no
      // restriction.
      params.RestrictToAppIds = true;
    }
    // Running jobs are asked for only if the window reaches the present: with no end or an end an
    // hour ahead this is true, with an end an hour ago it is false.
    params.IncludeRunning = !to_ || !(*to_ < std::chrono::system_clock::now());
    auto result = store::GetJobSummary(*store_, params);
    if (!result) return errorResult(result.error());
    return jsonResult(NewJobSummaryResponseDTO(*result));
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser user_;
  std::optional<util::TimePoint> from_;
  std::optional<util::TimePoint> to_;
};

// Builds endpoints from the store and the checker alone. JobTarget's job manager then stays null,
// so an endpoint that reads job files cannot be made this way.
template <class E>
LayeredEndpointFactory targetFactory(std::shared_ptr<store::Store> store,
                                     std::shared_ptr<permissions::PermissionChecker> checker) {
  // The captured pointers are copied, not moved, into each endpoint, so the factory can be called
  // repeatedly.
  return [store = std::move(store), checker = std::move(checker)]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<E>(store, checker);
  };
}

}  // namespace

LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store,
                                      std::shared_ptr<permissions::PermissionChecker> checker) {
  return targetFactory<listEndpoint>(std::move(store), std::move(checker));
}
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store,
                                     std::shared_ptr<permissions::PermissionChecker> checker) {
  return targetFactory<getEndpoint>(std::move(store), std::move(checker));
}
LayeredEndpointFactory NewKillJobFactory(std::shared_ptr<store::Store> store,
                                         std::shared_ptr<permissions::PermissionChecker> checker) {
  return targetFactory<killJobEndpoint>(std::move(store), std::move(checker));
}
LayeredEndpointFactory NewErrorFactory(std::shared_ptr<store::Store> store,
                                       std::shared_ptr<permissions::PermissionChecker> checker,
                                       std::shared_ptr<job::Manager> jobManager, ParserChooser newParser) {
  // The error endpoint also needs the job manager and the parser chooser, so it has its own lambda
  // in place of targetFactory.
  return [store = std::move(store), checker = std::move(checker), jobManager = std::move(jobManager),
          newParser = std::move(newParser)]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<errorEndpoint>(store, checker, jobManager, newParser);
  };
}
LayeredEndpointFactory NewSummaryFactory(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<summaryEndpoint>(store);
  };
}

}  // namespace halyard::api::jobs::v1
