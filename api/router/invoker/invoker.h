// The endpoint contracts and the fixed order of an endpoint's steps, with the
// wrappers the route table puts around endpoints: deprecation marking,
// refused authentication providers and the recent-login requirement.
// Factories make a fresh endpoint per request; endpoints keep per-request
// state in their own fields.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_result.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::auth::authcontext {
class AuthProvider;
}

namespace halyard::api::router {
// The router's per-request object (request, response writer, path values).
struct RouterContext;
}  // namespace halyard::api::router

namespace halyard::api::router::invoker {

class Invoker {
 public:
  virtual ~Invoker() = default;
  // Reads and checks what the endpoint needs from the request's context.
  [[nodiscard]] virtual Status Setup(const Context& ctx) = 0;
  // Whether the requester may do it; runs only after Setup succeeded.
  [[nodiscard]] virtual Status Authorize() = 0;
  virtual ApiResult Handle() = 0;
};

// An endpoint that writes its whole response itself (streams, downloads).
class RawInvoker {
 public:
  virtual ~RawInvoker() = default;
  [[nodiscard]] virtual Status Setup(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Authorize() = 0;
  virtual void Handle(RouterContext& rc) = 0;
};

// Checks in the order they run: environment, user, path, input loads,
// input valid; the first failure ends the request.
class LayeredEndpoint {
 public:
  virtual ~LayeredEndpoint() = default;
  [[nodiscard]] virtual Status CheckEnvironment(const Context& ctx) = 0;
  [[nodiscard]] virtual Status CheckUser(const Context& ctx) = 0;
  [[nodiscard]] virtual Status CheckPath(const Context& ctx) = 0;
  [[nodiscard]] virtual Status CheckInputLoads(const Context& ctx) = 0;
  [[nodiscard]] virtual Status CheckInputValid() = 0;
  virtual ApiResult Handle() = 0;
};

// A layered endpoint whose checks all pass; endpoints replace the ones they
// need.
class BasicLayeredEndpoint : public LayeredEndpoint {
 public:
  Status CheckEnvironment(const Context&) override { return {}; }
  Status CheckUser(const Context&) override { return {}; }
  Status CheckPath(const Context&) override { return {}; }
  Status CheckInputLoads(const Context&) override { return {}; }
  Status CheckInputValid() override { return {}; }
};

using InvokerFactory = std::function<std::unique_ptr<Invoker>()>;
using LayeredEndpointFactory = std::function<std::unique_ptr<LayeredEndpoint>()>;
using RawInvokerFactory = std::function<std::unique_ptr<RawInvoker>()>;

// A factory that makes a fresh E(args...) for every request; the arguments
// are copied once, into the factory.
template <class E, class... A>
LayeredEndpointFactory LayeredFactoryOf(A... args) {
  return [=]() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<E>(args...); };
}

// Setup, Authorize, Handle. A failing step ends it with a result holding
// only the error and status 400 (the error's own status is what is sent).
ApiResult Invoke(const Context& ctx, Invoker& invoker);

// Layered endpoints as Invokers: Setup runs the five checks in order,
// Authorize passes.
InvokerFactory NewLayeredEndpointFactory(LayeredEndpointFactory factory);

// Invoke of endpoint's Invoker form, without making one: a route of a bare
// layered endpoint answers every request without the extra heap block.
ApiResult InvokeLayered(const Context& ctx, LayeredEndpoint& endpoint);

// Successful results carry "X-Deprecated-Endpoint": the replacement or
// "n/a". The raw form sets it before Handle, so all its replies carry it.
InvokerFactory DeprecatedInvoker(std::string replacement, InvokerFactory factory);
LayeredEndpointFactory DeprecatedEndpoint(std::string replacement, LayeredEndpointFactory factory);
RawInvokerFactory DeprecatedRawInvoker(std::string replacement, RawInvokerFactory factory);

// Authentication providers an endpoint may refuse.
extern const std::vector<std::string> PasswordOnly;
extern const std::vector<std::string> KeyAndToken;

// Before the endpoint's Setup: no authenticating provider is 24, one of
// prohibited (exact) is 95.
InvokerFactory RestrictedInvokerFactory(InvokerFactory factory, std::vector<std::string> prohibited);

// Recent login for sensitive endpoints. Whether the provider's web-sudo
// mode is on is read once, when a route is wrapped; the duration at each
// request. A session cookie older than the duration is 99; requests
// without a session cookie pass.
class WebSudoFactory {
 public:
  explicit WebSudoFactory(std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : provider_(std::move(provider)) {}
  InvokerFactory Invoker(InvokerFactory factory) const;
  LayeredEndpointFactory Endpoint(LayeredEndpointFactory factory) const;

 private:
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
};
WebSudoFactory NewWebSudoFactory(std::shared_ptr<auth::authcontext::AuthProvider> provider);

// The access check alone, for tests and the users API: now in Unix seconds.
[[nodiscard]] Status AllowWebSudoAccess(const Context& ctx, Duration duration, int64_t nowUnix);

}  // namespace halyard::api::router::invoker
