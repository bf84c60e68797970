#include "api/tasks/v1/tasks.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/value_json.h"
#include "util/blocking.h"
#include "util/channel.h"
#include "util/json.h"

namespace halyard::api::tasks::v1 {
namespace {

struct taskInputDTO {
  int32_t First = 0;
  int32_t Wait = 0;
  static constexpr std::string_view kTypeName = "v1.taskInputDTO";
  static constexpr auto Fields() {
    return std::tuple{util::Field("First", &taskInputDTO::First).Tags(R"(param:"first" default:"0" min:"0")"),
                      util::Field("Wait", &taskInputDTO::Wait).Tags(R"(param:"wait" default:"0" min:"0" max:"20")")};
  }
};

// What every request's endpoint uses, owned by the factory: copying the
// two shared pointers into each endpoint changed counts that all the I/O
// threads share.
struct getDeps {
  std::shared_ptr<::halyard::tasks::Manager> manager;
  std::shared_ptr<MissReporter> reporter;
};

class getEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  // deps outlives the endpoint: the factory that holds it makes one per
  // request and outlives its requests.
  explicit getEndpoint(const getDeps& deps) : manager_(*deps.manager), reporter_(*deps.reporter) {}

  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(key_.Setup(ctx));
    task_ = manager_.Get(key_.Key);
    if (!task_) {
      reporter_.Miss([this]() -> zqlog::Logger& { return *correlation_.CorrelationIDLogger; });
      return std::unexpected(NewApiUserError(141));
    }
    if (task_->UserId != user_.User->Id) return std::unexpected(NewApiUserError(10));
    return {};
  }
  Status CheckInputLoads(const Context& ctx) override {
    ctx_ = ctx;
    return apicontext::ExtractQueryParams(ctx, input_);
  }

  ApiResult Handle() override {
    ApiResult r;
    if (input_.Wait > 0 && !task_->Finished()) {
      // The wait holds a thread: never the I/O thread's.
      if (util::InNonBlockingScope()) {
        r.Err = util::ErrWouldBlock;
        return r;
      }
      // Done is closed, never sent on: a receive returns when it closes, or
      // early when the client goes away.
      (void)task_->Done()->Receive(ctx_, Duration(std::chrono::seconds(input_.Wait)));
    }
    auto view = task_->AsClientTask(input_.First);
    if (!view) {
      r.Err = view.error();
      return r;
    }
    apitypes::NullGeneric result;
    if (view->Result && !view->Result->Type.empty()) {
      result.Type = view->Result->Type;
      result.Data = util::ValueToJSON(view->Result->Data);
    }
    std::string json = "{\"id\":" + util::JSONQuote(view->Id) + ",\"output\":[";
    for (size_t i = 0; i < view->StatusMessages.size(); ++i) {
      if (i > 0) json += ',';
      json += util::JSONQuote(view->StatusMessages[i]);
    }
    json += "],\"result\":" + result.MarshalJSON() + ",\"finished\":" + (view->Finished ? "true" : "false") +
            ",\"code\":" + std::to_string(view->ErrorCode) + ",\"error\":" + util::JSONQuote(view->Error) +
            ",\"last\":" + std::to_string(view->LastStatus) + "}";
    r.Json = RawJSONValue(std::move(json));
    return r;
  }

 private:
  ::halyard::tasks::Manager& manager_;
  MissReporter& reporter_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsUser user_;
  apicontext::DemandsKey key_;
  taskInputDTO input_;
  Context ctx_ = Context::Background();
  std::shared_ptr<::halyard::tasks::Task> task_;
};

}  // namespace

defaultMissReporter::defaultMissReporter(Duration frequency, Clock clock)
    : missLogFrequency_(frequency), clock_(clock ? std::move(clock) : Clock(std::chrono::system_clock::now)) {}

void defaultMissReporter::Miss(const std::function<zqlog::Logger&()>& logger) {
  auto now = clock_();
  // Most misses fall before the next log: a read of the time, which every
  // I/O thread keeps a copy of, settles them without the lock's line
  // moving between their cores.
  if (now.time_since_epoch().count() <= nextLog_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (now <= missNextLog_) return;
  missNextLog_ = now + std::chrono::nanoseconds(missLogFrequency_.ns);
  nextLog_.store(missNextLog_.time_since_epoch().count(), std::memory_order_relaxed);
  logger().Errorf("Received a request for a nonexistent task. %s", ErrorMessage(141).message);
}

std::shared_ptr<MissReporter> NewDefaultMissReporter() {
  return std::make_shared<defaultMissReporter>(Duration(std::chrono::seconds(300)));
}

router::invoker::LayeredEndpointFactory NewGetEndpointFactory(std::shared_ptr<::halyard::tasks::Manager> manager,
                                                              std::shared_ptr<MissReporter> reporter) {
  auto deps = std::make_shared<const getDeps>(getDeps{std::move(manager), std::move(reporter)});
  return [deps]() -> std::unique_ptr<router::invoker::LayeredEndpoint> { return std::make_unique<getEndpoint>(*deps); };
}

}  // namespace halyard::api::tasks::v1
