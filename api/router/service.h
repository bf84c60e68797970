// The "api" service of the front handler: everything under /__api__/. It
// copies the authentication state into the request's context, rewrites the
// path and dispatches through the route table's router. Built once at
// start-up; read-only afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/apicontext/apicontext.h"
#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "services/cors/cors_helper.h"
#include "services/filter.h"
#include "services/request_env.h"
#include "services/service.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::tasks {
class Manager;
}
namespace halyard::store {
class Store;
class InstrumentationStore;
}
namespace halyard::job {
class Manager;
}
namespace halyard::branding {
class Service;
}
namespace halyard::mailsender {
class MailSenderFactory;
}

namespace halyard::api::router {

// The services endpoints are built over. Every member may be missing; one
// missing is a start-up error only when an active route needs it.
}  // namespace halyard::api::router
namespace halyard::cruntime {
class Environments;
}
namespace halyard::gitbundles {
struct GitBundler;
}
namespace halyard::launcher {
class ServiceAccountManager;
}
namespace halyard::deploy {
class Deployers;
class ParameterExtractor;
}
namespace halyard::apps::runas {
class OwnersService;
}
namespace halyard::reports {
class RunnerFactory;
}
namespace halyard::worker {
class Registry;
namespace appspec {
class Factory;
}
}  // namespace halyard::worker
namespace halyard::api::router {

// What the router saw of one request it served.
struct ServedRequest {
  std::string_view method;
  std::string_view route;  // the matched template, "" without a match
  int status = 200;
  int64_t requestLength = 0;  // as declared; -1 when unknown
  int64_t responseBytes = 0;
  std::chrono::nanoseconds elapsed{0};
};

// Told of every request the router serves (the server's request metrics).
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // A request enters; each Begin is followed by one End, whatever happens.
  virtual void Begin() = 0;
  // It leaves: served, or null for a run given up to be made again off the
  // I/O thread, which is not a request of its own.
  virtual void End(const ServedRequest* served) = 0;
};

struct RouteServices {
  std::shared_ptr<::halyard::tasks::Manager> taskManager;
  std::shared_ptr<auth::authcontext::AuthProvider> provider;
  // Handed on to endpoints in the request context; may stay absent.
  std::shared_ptr<apicontext::PolicyEnforcer> enforcer;
  // The content permission checker, shared with the content authoriser.
  std::shared_ptr<permissions::PermissionChecker> permissions;
  // The cross-origin policy; absent while CORS.Enabled is off.
  std::shared_ptr<const services::cors::CORSHelper> cors;
  std::shared_ptr<store::Store> cstore;
  // Absent while Metrics.Instrumentation is off: the usage endpoints then
  // answer empty results.
  std::shared_ptr<store::InstrumentationStore> istore;
  // Job details and output files.
  std::shared_ptr<job::Manager> jobManager;
  std::shared_ptr<const branding::Service> brandingService;
  std::shared_ptr<const mailsender::MailSenderFactory> msf;
  // The deployer table of the build and deploy endpoints.
  std::shared_ptr<deploy::Deployers> deployers;
  // Present only while git is available: the repository bundle endpoint and
  // the deploy endpoint's git-backed content use it.
  std::shared_ptr<const gitbundles::GitBundler> gitBundler;
  // The deployments' parameter extraction; absent (route tests) extracts
  // nothing.
  std::shared_ptr<deploy::ParameterExtractor> paramsExtractor;
  // The content update's file owners, app specs and workers, and
  // its runner of work that outlives the request.
  std::shared_ptr<::halyard::apps::runas::OwnersService> owners;
  std::shared_ptr<worker::appspec::Factory> appSpecs;
  std::shared_ptr<worker::Registry> registry;
  // The off-host service accounts content may run under; absent while
  // content runs on this host.
  std::shared_ptr<const launcher::ServiceAccountManager> serviceAccounts;
  std::function<void(std::function<void()>)> background;
  // The start-up's report runner factory: on-demand renders use it.
  std::shared_ptr<reports::RunnerFactory> reportRunnerFactory;
  // The server's lifetime, cancelled on shutdown: work that outlives its
  // request runs on it.
  Context lifetime;
  // The execution environments whose installations the runtime lists show;
  // none (route tests) lists nothing.
  std::shared_ptr<cruntime::Environments> environments;
  // The start-up switches of the route table by setting name, as read once;
  // a switch not listed is off.
  std::map<std::string, bool, std::less<>> switches;
  // Measures every request; may stay absent.
  std::shared_ptr<RequestObserver> observer;
};

// The front handler's "api" service. Authorisation is each route's own, so
// Authorize lets every request through.
class ApiService : public services::Service {
 public:
  // "/__api__/" and anything below it (the path as received).
  static bool CanHandle(std::string_view path);
  // Answers the request; every failure is a reply, except
  // util::ErrWouldBlock: inside a util::NonBlockingScope a route that may
  // block, or a step of a non-blocking one that would, returns it having
  // sent nothing, to be run again off the I/O thread.
  [[nodiscard]] virtual Status Serve(const services::RequestEnv& env, http::ResponseWriter& w,
                                     const http::Request& r) const = 0;

  [[nodiscard]] Status Authorize(http::Request&, services::RequestEnv&) override { return Ok(); }
  bool CanHandle(const http::Request& r, const services::RequestEnv&) override { return CanHandle(r.URL.Path); }
  [[nodiscard]] Status HandleRequest(http::ResponseWriter& w, http::Request& r, services::RequestEnv& env) override {
    return Serve(env, w, r);
  }
  // Routes of the table without an endpoint yet.
  virtual int InactiveRoutes() const = 0;
};

// Builds the router and the route table. Logs "Not built yet: API routes (N
// of 228): <packages>" when rows lack an endpoint.
[[nodiscard]] Result<std::shared_ptr<ApiService>> NewApiService(const RouteServices& services,
                                                                std::shared_ptr<zqlog::Logger> logger);

// Service tokens reach the endpoint only when they hold scope (22
// otherwise, before any other check); they skip its user check.
invoker::LayeredEndpointFactory AllowScope(std::string scope, invoker::LayeredEndpointFactory factory);

// Removes every trailing "/" of a path and applies the first matching
// rewrite (exact, case-sensitive); the query is not touched. A view of path
// or of the rewrite's own static text.
std::string_view UrlRewrite(std::string_view path);

}  // namespace halyard::api::router
