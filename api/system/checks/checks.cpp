/*
 * Serves the routes for self-test runs as layered endpoints whose checks run ahead of Handle and
 * leave their findings in members. A shared base checks the caller; routes that name a run load it
 * in CheckPath, and creation settles its hostname in the input checks, so Handle can use both
 * without testing them again. Each factory returns a closure that builds a new endpoint per call,
 * which keeps that state to one request. Replies are JSON text joined by hand from small helpers.
 */
#include "api/system/checks/checks.h"

#include <optional>
#include <set>

#include "api/api_error.h"
#include "api/api_result.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/value_json.h"
#include "config/configuration.h"
#include "store/hosts.h"
#include "store/selftests.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::system::checks {
namespace {

using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;

// The id is written as a JSON string, which keeps values above 2^53 exact in clients that read
// numbers as doubles; the counts are plain numbers. Free text goes through JSONQuote, so a quote
// in a hostname can't break the hand-built object.
std::string runJSON(const store::SelfTestRunRecord& run) {
  return "{\"id\":" + apitypes::Int64Str{run.Id}.MarshalJSON() +
         ",\"start_time\":" + apitypes::Time{run.StartTime}.MarshalJSON() +
         ",\"hostname\":" + util::JSONQuote(run.Hostname) + ",\"status\":" + util::JSONQuote(run.State) +
         ",\"passed\":" + std::to_string(run.Passed) + ",\"failed\":" + std::to_string(run.Failed) + "}";
}

std::string specJSON(const std::string& name, const std::string& args) {
  return "{\"name\":" + util::JSONQuote(name) + ",\"args\":" + util::JSONQuote(args) + "}";
}



// Administrators only, on every route.
class checksEndpoint : public BasicLayeredEndpoint {
 public:
  explicit checksEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  // A derived endpoint that overrides this must still call it, or its route loses the
  // administrator check.
  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }

 protected:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsAdministrator caller_;
};

class listEndpoint final : public checksEndpoint {
 public:
  using checksEndpoint::checksEndpoint;
  ApiResult Handle() override {
    auto runs = store::ListSelfTestRuns(*store_);
    if (!runs) return ErrorResult(runs.error());
    std::string out = "[";
    for (const store::SelfTestRunRecord& run : *runs) {
      // out starts as a single bracket, so a size above 1 means that a run is already written and
      // a comma is due. No runs gives [].
      if (out.size() > 1) out += ',';
      out += runJSON(run);
    }
    return JSONTextResult(out + "]");
  }
};

// Leaves hostname unset for an absent or null member, which CheckInputValid later takes as a
// request for this node. An empty string counts as a given name and is looked up like any other.
Status decodeCreateInput(std::string_view text, std::optional<std::string>& hostname) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value for
  // the next line to test.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(errors::New("the body is not a JSON object"));
  auto it = j.find("hostname");
  if (it == j.end() || it->is_null()) return Ok();
  // For {"hostname":7} the message reads: Type number can't be decoded to NullString.
  if (!it->is_string()) return Unexpected(Errorf("Type %v can't be decoded to NullString", std::string(it->type_name())));
  hostname = it->get<std::string>();
  return Ok();
}

class createEndpoint final : public checksEndpoint {
 public:
  using checksEndpoint::checksEndpoint;
  Status CheckInputLoads(const Context& ctx) override {
    // Members outside this set are refused. It is static because it is passed by pointer and need
    // be built only once.
    static const std::set<std::string, std::less<>> known{"hostname"};
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view json) { return decodeCreateInput(json, hostname_); }, &known);
  }
  // After success hostname_ always holds a value, which Handle relies on when it dereferences it.
  // This node's own name is taken from the configuration without an activity check; a name from
  // the request must have been seen within kActiveHostWindow, so 20 seconds ago passes and 61
  // gives 162.
  Status CheckInputValid() override {
    if (!hostname_) {
      auto cfg = config::Config();
      if (!cfg) return Unexpected(errors::New("no configuration"));
      hostname_ = cfg->Server.NodeName;
      return Ok();
    }
    HY_TRY_ASSIGN(bool active, store::IsActiveHost(*store_, *hostname_, kActiveHostWindow));
    if (!active) return Unexpected(NewApiUserError(162));
    return Ok();
  }
  ApiResult Handle() override {
    store::SelfTestRunRecord run;
    run.State = std::string(store::SelfTestRunStateRequested);
    run.Hostname = *hostname_;
    // The store fills in the record it is given, so the reply below carries the new row's id.
    if (Status s = store::CreateSelfTestRun(*store_, run); !s) return ErrorResult(s.error());
    return JSONTextResult(runJSON(run));
  }

 private:
  std::optional<std::string> hostname_;
};

// The path's run, found before handling.
class runEndpoint : public checksEndpoint {
 public:
  using checksEndpoint::checksEndpoint;
  // The id is parsed before the lookup, so /abc fails as a bad id (3) and /999 as an unknown run
  // (4), both before Handle.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(id_.Setup(ctx));
    HY_TRY_ASSIGN(run_, store::GetSelfTestRun(*store_, id_.Id));
    return Ok();
  }

 protected:
  apicontext::DemandsTargetId id_;
  store::SelfTestRunRecord run_;
};

class getEndpoint final : public runEndpoint {
 public:
  // One class serves both read routes; the flag is fixed when the route's factory is made and
  // doesn't come from the request.
  getEndpoint(std::shared_ptr<store::Store> store, bool includeResults)
      : runEndpoint(std::move(store)), includeResults_(includeResults) {}
  ApiResult Handle() override {
    if (!includeResults_) return JSONTextResult(runJSON(run_));
    auto results = store::ListSelfTestResults(*store_, run_.Id);
    if (!results) return ErrorResult(results.error());
    // The run is nested under its own key here, while the plain read returns it at the top level.
    // Results keep the order in which the store lists them.
    std::string out = "{\"run\":" + runJSON(run_) + ",\"results\":[";
    for (size_t i = 0; i < results->size(); ++i) {
      const store::SelfTestResultRecord& r = (*results)[i];
      if (i > 0) out += ',';
      out += "{\"group\":" + specJSON(r.GroupName, r.GroupArgs) + ",\"test\":" + specJSON(r.TestName, r.TestArgs) +
             ",\"passed\":" + (r.Passed ? "true" : "false") + ",\"output\":" + util::JSONQuote(r.Output) +
             ",\"error\":" + util::JSONQuote(r.Error) + "}";
    }
    return JSONTextResult(out + "]}");
  }

 private:
  bool includeResults_;
};

class deleteEndpoint final : public runEndpoint {
 public:
  using runEndpoint::runEndpoint;
  ApiResult Handle() override {
    // CheckPath has already found the run, so a second delete of the same id ends there with 4 and
    // doesn't reach this call.
    if (Status s = store::DeleteSelfTestRun(*store_, run_.Id); !s) return ErrorResult(s.error());
    ApiResult r;
    r.Response = 204;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }
};

}  // namespace

router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store) {
  // The closure holds its own shared_ptr, so the store lives at least as long as the factory.
  return [store]() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<listEndpoint>(store); };
}

router::invoker::LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<createEndpoint>(store); };
}

router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, bool includeResults) {
  return [store, includeResults]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<getEndpoint>(store, includeResults);
  };
}

router::invoker::LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<deleteEndpoint>(store); };
}

}  // namespace halyard::api::system::checks
