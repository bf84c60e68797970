/*
 * Runs a request through an endpoint's steps and builds the factories that wrap one endpoint in
 * another. Invoke and InvokeLayered drive the steps and turn a failing check into a 400 result.
 * The wrappers are endpoints themselves, so they nest in whatever order the factories are
 * composed. A wrapping factory makes the inner endpoint first and hands its ownership to the
 * wrapper, so one request owns its whole chain. Wrappers that refuse do so before the inner
 * endpoint's first step, while the deprecation wrappers act in Handle.
 */
#include "api/router/invoker/invoker.h"

#include <algorithm>
#include <chrono>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/router/invoker/router_context.h"
#include "auth/authcontext/provider.h"

namespace halyard::api::router::invoker {
namespace {

constexpr std::string_view kDeprecatedHeader = "X-Deprecated-Endpoint";

// Json and Headers stay unset, which is why a request stopped before Handle carries no deprecation
// header.
ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  r.Response = 400;
  return r;
}

std::string deprecationValue(const std::string& replacement) {
  return replacement.empty() ? "n/a" : replacement;
}

// Shared by layeredEndpointWrapper and InvokeLayered, so both forms keep the same order.
// CheckInputValid gets no context and can judge just what earlier checks left in the endpoint's
// fields, so it has to follow CheckInputLoads.
Status checkLayered(const Context& ctx, LayeredEndpoint& e) {
  if (auto s = e.CheckEnvironment(ctx); !s) return s;
  if (auto s = e.CheckUser(ctx); !s) return s;
  if (auto s = e.CheckPath(ctx); !s) return s;
  if (auto s = e.CheckInputLoads(ctx); !s) return s;
  return e.CheckInputValid();
}

class layeredEndpointWrapper final : public Invoker {
 public:
  explicit layeredEndpointWrapper(std::unique_ptr<LayeredEndpoint> e) : endpoint_(std::move(e)) {}
  Status Setup(const Context& ctx) override { return checkLayered(ctx, *endpoint_); }
  // CheckUser and the other layered checks have already passed in Setup, so nothing is left to
  // decide here.
  Status Authorize() override { return {}; }
  ApiResult Handle() override { return endpoint_->Handle(); }

 private:
  std::unique_ptr<LayeredEndpoint> endpoint_;
};

// Forwards every step of an Invoker; wrappers override the ones they change.
class forwardingInvoker : public Invoker {
 public:
  explicit forwardingInvoker(std::unique_ptr<Invoker> e) : endpoint_(std::move(e)) {}
  Status Setup(const Context& ctx) override { return endpoint_->Setup(ctx); }
  Status Authorize() override { return endpoint_->Authorize(); }
  ApiResult Handle() override { return endpoint_->Handle(); }

 protected:
  std::unique_ptr<Invoker> endpoint_;
};

class forwardingEndpoint : public LayeredEndpoint {
 public:
  explicit forwardingEndpoint(std::unique_ptr<LayeredEndpoint> e) : endpoint_(std::move(e)) {}
  Status CheckEnvironment(const Context& ctx) override { return endpoint_->CheckEnvironment(ctx); }
  Status CheckUser(const Context& ctx) override { return endpoint_->CheckUser(ctx); }
  Status CheckPath(const Context& ctx) override { return endpoint_->CheckPath(ctx); }
  Status CheckInputLoads(const Context& ctx) override { return endpoint_->CheckInputLoads(ctx); }
  Status CheckInputValid() override { return endpoint_->CheckInputValid(); }
  ApiResult Handle() override { return endpoint_->Handle(); }

 protected:
  std::unique_ptr<LayeredEndpoint> endpoint_;
};

// Either forwarder, its answer marked deprecated.
template <class Forwarding>
class deprecated final : public Forwarding {
 public:
  // Inner is deduced because the two forwarders take different pointers: Invoker for
  // forwardingInvoker, LayeredEndpoint for forwardingEndpoint.
  template <class Inner>
  deprecated(std::unique_ptr<Inner> e, std::string replacement)
      : Forwarding(std::move(e)), replacement_(std::move(replacement)) {}
  ApiResult Handle() override {
    // The this-> is required: endpoint_ sits in a base that depends on the template parameter,
    // where a bare name is not looked up.
    ApiResult r = this->endpoint_->Handle();
    // Added to whatever Handle returned, so a result whose error Handle set itself is marked as
    // well.
    r.AddHeader(std::string(kDeprecatedHeader), deprecationValue(replacement_));
    return r;
  }

 private:
  std::string replacement_;
};

class deprecatedRawInvoker final : public RawInvoker {
 public:
  deprecatedRawInvoker(std::unique_ptr<RawInvoker> e, std::string replacement)
      : endpoint_(std::move(e)), replacement_(std::move(replacement)) {}
  Status Setup(const Context& ctx) override { return endpoint_->Setup(ctx); }
  Status Authorize() override { return endpoint_->Authorize(); }
  void Handle(RouterContext& rc) override {
    // Has to come before the inner Handle, which writes the response itself and returns no result
    // to add a header to.
    rc.SetResponseHeader(kDeprecatedHeader, deprecationValue(replacement_));
    endpoint_->Handle(rc);
  }

 private:
  std::unique_ptr<RawInvoker> endpoint_;
  std::string replacement_;
};

class RestrictedAuthInvoker final : public forwardingInvoker {
 public:
  RestrictedAuthInvoker(std::unique_ptr<Invoker> e, const std::vector<std::string>& prohibited)
      : forwardingInvoker(std::move(e)), prohibited_(prohibited) {}
  Status Setup(const Context& ctx) override {
    auto by = apicontext::AuthProvidedBy(ctx);
    // Whatever error AuthProvidedBy gave is replaced by 24.
    if (!by) return std::unexpected(NewApiUserError(24));
    // The match is case-sensitive: with PasswordOnly, "ldap" gives 95 while "LDAP" and "password"
    // go on to the inner Setup.
    if (std::find(prohibited_.begin(), prohibited_.end(), *by) != prohibited_.end()) {
      return std::unexpected(NewApiUserError(95));
    }
    return endpoint_->Setup(ctx);
  }

 private:
  // Borrowed, not copied for each request. The vector belongs to the factory's shared list, so
  // this invoker must not be used once the last copy of that factory is gone.
  const std::vector<std::string>& prohibited_;
};

// Wall-clock time, because it is compared with a cookie's creation time in Unix seconds; a steady
// clock has no such epoch.
int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class WebSudoInvoker final : public forwardingInvoker {
 public:
  WebSudoInvoker(std::unique_ptr<Invoker> e, Duration d) : forwardingInvoker(std::move(e)), duration_(d) {}
  Status Setup(const Context& ctx) override {
    if (auto s = AllowWebSudoAccess(ctx, duration_, nowUnix()); !s) return s;
    return endpoint_->Setup(ctx);
  }

 private:
  Duration duration_;
};

class WebSudoEndpoint final : public forwardingEndpoint {
 public:
  WebSudoEndpoint(std::unique_ptr<LayeredEndpoint> e, Duration d) : forwardingEndpoint(std::move(e)), duration_(d) {}
  // CheckEnvironment is the first layered check, so a login that is too old ends the request
  // before user, path or input are looked at.
  Status CheckEnvironment(const Context& ctx) override {
    if (auto s = AllowWebSudoAccess(ctx, duration_, nowUnix()); !s) return s;
    return endpoint_->CheckEnvironment(ctx);
  }

 private:
  Duration duration_;
};

}  // namespace

// These lists name the providers to refuse, not the ones to accept: "password" gets past
// PasswordOnly because it is absent from it. Both vectors are filled during static initialization,
// so another file's static initializer must not rely on them.
const std::vector<std::string> PasswordOnly = {"pam",   "ldap",   "token",         "key",
                                               "proxy", "oauth2", "impersonating", "dummy"};
const std::vector<std::string> KeyAndToken = {"key", "token"};

ApiResult Invoke(const Context& ctx, Invoker& invoker) {
  if (auto s = invoker.Setup(ctx); !s) return failed(s.error());
  if (auto s = invoker.Authorize(); !s) return failed(s.error());
  // Handle's result goes back untouched, with any error and status it set.
  return invoker.Handle();
}

ApiResult InvokeLayered(const Context& ctx, LayeredEndpoint& endpoint) {
  if (auto s = checkLayered(ctx, endpoint); !s) return failed(s.error());
  return endpoint.Handle();
}

InvokerFactory NewLayeredEndpointFactory(LayeredEndpointFactory factory) {
  return [factory = std::move(factory)]() -> std::unique_ptr<Invoker> {
    return std::make_unique<layeredEndpointWrapper>(factory());
  };
}

InvokerFactory DeprecatedInvoker(std::string replacement, InvokerFactory factory) {
  return [replacement = std::move(replacement), factory = std::move(factory)]() -> std::unique_ptr<Invoker> {
    // The replacement is copied into the endpoint, not moved, because the same factory serves
    // later requests.
    return std::make_unique<deprecated<forwardingInvoker>>(factory(), replacement);
  };
}

LayeredEndpointFactory DeprecatedEndpoint(std::string replacement, LayeredEndpointFactory factory) {
  return [replacement = std::move(replacement),
          factory = std::move(factory)]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<deprecated<forwardingEndpoint>>(factory(), replacement);
  };
}

RawInvokerFactory DeprecatedRawInvoker(std::string replacement, RawInvokerFactory factory) {
  return [replacement = std::move(replacement), factory = std::move(factory)]() -> std::unique_ptr<RawInvoker> {
    return std::make_unique<deprecatedRawInvoker>(factory(), replacement);
  };
}

InvokerFactory RestrictedInvokerFactory(InvokerFactory factory, std::vector<std::string> prohibited) {
  // Shared so that copies of the std::function hold one list: the reference given to the endpoints
  // stays valid while any copy of the factory exists.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(prohibited));
  return [factory = std::move(factory), list]() -> std::unique_ptr<Invoker> {
    // The list outlives the endpoint: the factory holds it and routes live
    // as long as the service.
    return std::make_unique<RestrictedAuthInvoker>(factory(), *list);
  };
}

Status AllowWebSudoAccess(const Context& ctx, Duration duration, int64_t now) {
  auto has = apicontext::HasAuthCookie(ctx);
  // Failing to learn whether there is a cookie is an error, not a pass; just a clear "no cookie"
  // skips the age check.
  if (has.err) return std::unexpected(*has.err);
  if (!has.value) return {};
  auto created = apicontext::CookieCreationTime(ctx);
  if (!created) return std::unexpected(created.error());
  // The division drops fractions of a second. With 600'000'000'000 ns and now at 1'800'000'000 the
  // cutoff is 1'799'999'400: a cookie made in that second passes, one made a second earlier gets
  // 99.
  int64_t oldest = now - duration.ns / 1'000'000'000;
  if (*created < oldest) return std::unexpected(NewApiUserError(99));
  return {};
}

InvokerFactory WebSudoFactory::Invoker(InvokerFactory factory) const {
  // Without a provider, or with the mode off at this moment, the factory comes back unwrapped, so
  // switching the mode on later does not reach this route. A route wrapped while it was on stays
  // checked even if the mode is switched off.
  if (!provider_ || !provider_->Attributes().WebSudoMode) return factory;
  // Spelled invoker::Invoker because inside this class the bare name means the member function.
  return [factory = std::move(factory), provider = provider_]() -> std::unique_ptr<invoker::Invoker> {
    auto e = factory();
    return std::make_unique<WebSudoInvoker>(std::move(e), provider->Attributes().WebSudoModeDuration);
  };
}

LayeredEndpointFactory WebSudoFactory::Endpoint(LayeredEndpointFactory factory) const {
  if (!provider_ || !provider_->Attributes().WebSudoMode) return factory;
  return [factory = std::move(factory), provider = provider_]() -> std::unique_ptr<LayeredEndpoint> {
    auto e = factory();
    return std::make_unique<WebSudoEndpoint>(std::move(e), provider->Attributes().WebSudoModeDuration);
  };
}

WebSudoFactory NewWebSudoFactory(std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return WebSudoFactory(std::move(provider));
}

}  // namespace halyard::api::router::invoker
