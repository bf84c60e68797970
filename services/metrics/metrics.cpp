/*
 * Forwards requests with the marker in their path to a helper listening on a Unix socket.
 * HandleRequest reads the current configuration, builds a transport for the configured socket and
 * lets a reverse proxy serve the request. Before it is sent, the director cuts the path down to
 * what follows the marker, replaces scheme and host and sanitizes the headers. Access is decided
 * beforehand by the publisher authorizer.
 */
#include "services/metrics/metrics.h"

#include "config/accessors.h"
#include "config/configuration.h"
#include "proxy/reverse_proxy.h"
#include "services/common/authorizers.h"
#include "util/request_sanitizer.h"
#include "zqlog/logger.h"

namespace halyard::services::metrics {
namespace {

constexpr std::string_view kMarker = "/__metrics__/";
// The socket alone decides the peer; this only names it in the request.
constexpr std::string_view kHelperHost = "corvel-monitor";

class service final : public Service {
 public:
  service(std::shared_ptr<zqlog::Logger> logger, std::chrono::nanoseconds rwTimeout)
      : logger_(std::move(logger)), rwTimeout_(rwTimeout), factory_(proxy::NewDefaultReverseProxyFactory()) {}

  // The marker may stand anywhere in the path, so a leading prefix is accepted; "/__metrics__"
  // without its closing slash is not.
  bool CanHandle(const http::Request& r, const RequestEnv&) override {
    return r.URL.Path.find(kMarker) != std::string::npos;
  }
  Status Authorize(http::Request& r, RequestEnv& env) override { return authorizer_.Authorize(r, env); }

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv&) override {
    // Read for each request, so a configuration set later applies to the next one. No
    // configuration at all counts as disabled.
    auto cfg = config::Config();
    if (!cfg || !config::Enabled(cfg->Metrics)) return Unexpected(errors::New("Metrics is disabled."));
    proxy::Transport transport = proxy::NewTransport(logger_, rwTimeout_, std::nullopt);
    transport.unixSocket = config::DomainSocket(cfg->Metrics);
    auto rp = factory_->New(logger_, director(), std::move(transport));
    // The outcome is ignored and success returned, so a failing helper never reaches the caller as
    // a Status.
    rp->Serve(w, r, [](const proxy::Outcome&) {});
    return {};
  }

 private:
  proxy::Director director() const {
    // Captures the logger and not this, so the function doesn't depend on the service's lifetime.
    return [logger = logger_](proxy::OutgoingRequest& out) {
      const size_t at = out.URL.Path.find(kMarker);
      // Without this check npos + 13 - 1 would wrap round to 11 and cut the path at an unrelated
      // place.
      if (at == std::string::npos) {
        logger->Errorf("Malformed metrics URL: %v", out.URL.String());
        return;
      }
      // From the "/" that ends "/__metrics__" on; the query stays as sent.
      std::string rest = out.URL.Path.substr(at + kMarker.size() - 1);
      out.URL.Scheme = "http";
      out.URL.Host = std::string(kHelperHost);
      out.URL.SetPath(std::move(rest));
      out.Host.clear();
      // The helper has no use for the caller's credentials.
      util::DefaultRequestSanitizer().SanitizeRequest(&out.Header);
    };
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::chrono::nanoseconds rwTimeout_;
  std::shared_ptr<const proxy::ReverseProxyFactory> factory_;
  common::PublisherAuthorizer authorizer_;
};

}  // namespace

ServiceFactory NewServiceFactory(std::shared_ptr<zqlog::Logger> logger, std::chrono::nanoseconds rwTimeout) {
  std::shared_ptr<Service> svc = std::make_shared<service>(std::move(logger), rwTimeout);
  return SharedServiceFactory{std::move(svc)};
}

}  // namespace halyard::services::metrics
