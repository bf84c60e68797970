/*
 * Answers the ping path with a fixed JSON body, without looking at the user or any stored data.
 */
#include "services/ping/ping.h"

#include "util/response_headers.h"

namespace halyard::services::ping {
namespace {

class pingService final : public Service {
 public:
  // An empty Status means success, so no caller is turned away.
  Status Authorize(http::Request&, RequestEnv&) override { return {}; }
  bool CanHandle(const http::Request& r, const RequestEnv&) override {
    // A view compares lengths first: every request is offered here.
    const std::string_view p = r.URL.Path;
    return p == "/__ping__" || p == "/__ping__/";
  }
  Status HandleRequest(http::ResponseWriter& w, http::Request&, RequestEnv&) override {
    w.Header().Set("Content-Type", "application/json");
    util::CacheNever(w.Header());
    w.WriteHeader(200);
    (void)w.Write("{}");
    return {};
  }
};

}  // namespace

// One instance can serve all requests because pingService has no fields to mix up between them.
ServiceFactory NewServiceFactory() {
  return SharedServiceFactory{std::make_shared<pingService>()};
}

}  // namespace halyard::services::ping
