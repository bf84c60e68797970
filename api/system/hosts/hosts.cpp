/*
 * Lists the registered hosts as a JSON array for administrators. The caller check comes first,
 * then the query is read into active_, and Handle uses that flag to choose between all hosts and
 * those seen within kActiveHostWindow.
 */
#include "api/system/hosts/hosts.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apitypes/apitypes.h"
#include "api/value_json.h"
#include "store/hosts.h"
#include "util/json.h"

namespace halyard::api::system::hosts {

namespace {

class listEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit listEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override {
    // Setup must precede the role test, and its error is returned as it is, so a request without a
    // user is not answered with 22.
    HY_TRY(caller_.Setup(ctx));
    if (caller_.Role != auth::authroles::AuthRoleAdministrator) return std::unexpected(NewApiUserError(22));
    return {};
  }

  Status CheckInputLoads(const Context& ctx) override {
    auto active = apicontext::NullBooleanQueryVal(ctx, "active");
    if (!active) return std::unexpected(NewApiUserError(25));
    // No value means false, so a request without the parameter lists all hosts.
    active_ = active->value_or(false);
    return {};
  }

  ApiResult Handle() override {
    ApiResult r;
    auto hosts = active_ ? store::ListActiveHosts(*store_, kActiveHostWindow) : store::ListHosts(*store_);
    if (!hosts) {
      r.Err = hosts.error();
      return r;
    }
    std::string out = "[";
    for (const store::HostRecord& h : *hosts) {
      // The opening bracket alone has size 1, so a comma goes before every host but the first;
      // with no hosts the result is [].
      if (out.size() > 1) out += ',';
      out += "{\"hostname\":" + util::JSONQuote(h.Hostname) + ",\"version\":" + util::JSONQuote(h.Version) +
             ",\"last_seen\":" + apitypes::Time{h.LastSeenTime}.MarshalJSON() + "}";
    }
    out += ']';
    r.Json = RawJSONValue(std::move(out));
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  bool active_ = false;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store) {
  return
      [store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> { return std::make_unique<listEndpoint>(store); };
}

}  // namespace halyard::api::system::hosts
