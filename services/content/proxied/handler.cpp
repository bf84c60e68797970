/*
 * Forwards a request for a proxied item to the URL in its bundle's manifest. HandleRequest reads
 * the manifest, checks the URL and the address behind it, gets the viewer's credentials, then
 * builds a director, a transport and a reverse proxy for this one request and serves through them.
 * The steps that return an error all come before the response is touched, so the caller is still
 * free to answer with it. What belongs to one request lives in locals; the members are set by the
 * constructor and not reassigned afterwards.
 */
#include "services/content/proxied/handler.h"

#include "cerrors/cerrors.h"
#include "locations/server_address.h"
#include "manifest/manifest.h"
#include "proxy/director.h"
#include "proxy/reverse_proxy.h"
#include "services/content/api/worker_target.h"
#include "util/fmt.h"
#include "util/outbound_guard.h"
#include "util/random.h"
#include "util/response_headers.h"
#include "util/url.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::services::content::proxied {
namespace {

constexpr zqlog::ProductRegion kProxyRegion = 10;
constexpr zqlog::ProductRegion kProxyTraceRegion = 11;

// The title appears twice, as the error's title and within its description: "Missing target URL"
// also gives "Cannot serve proxied content: Missing target URL."
Error targetError(std::string title, int code) {
  return cerrors::NewDescriptiveError(code, title, "Cannot serve proxied content: " + title + ".");
}

// Where the request is dialled: the checked address with the target's port.
std::string dialHost(const std::string& address, const util::URL& target) {
  std::string port = target.Port();
  // HandleRequest lets only http and https through, so whatever is not https here is http.
  if (port.empty()) port = target.Scheme == "https" ? "443" : "80";
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

class handler final : public RequestHandler {
 public:
  handler(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<ondisk::ResourceInstrument> instrument,
          std::shared_ptr<common::CredentialsFactory> credentialsFactory, std::string frameOptions,
          std::string serverAddress, std::vector<std::string> allowedNetworks)
      : logger_(std::move(logger)),
        debug_(std::make_shared<zqlog::DebugLogger>(logger_, kProxyRegion)),
        credentialsFactory_(std::move(credentialsFactory)),
        frameOptions_(std::move(frameOptions)),
        serverAddress_(std::move(serverAddress)),
        allowedNetworks_(std::move(allowedNetworks)),
        reverseProxyFactory_(proxy::NewDefaultReverseProxyFactory()),
        ri_(std::move(instrument)) {}

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    const worker::AppSpec& spec = *env.AppSpec;
    std::shared_ptr<zqlog::Logger> lgr = api::ContentLogger(logger_, spec);
    std::shared_ptr<const zqlog::DebugLogger> dbg = debug_;
    if (debug_->Enabled()) {
      zqlog::Fields fields = worker::appspec::LogFields(spec);
      // Attached to the debug lines written through dbg, so that those of one request can be told
      // from those of another.
      fields["rid"] = util::RandomString(8);
      fields["remote_addr"] = r.RemoteAddr;
      fields["url"] = r.URL.RequestURI();
      dbg = debug_->WithFields(fields);
    }

    HY_TRY_ASSIGN(manifest::Manifest m, manifest::ReadManifest(spec.AppDir + "/manifest.json"));
    const std::string& proxiedURL = m.Metadata.ProxiedURL;
    if (proxiedURL.empty()) return Unexpected(targetError("Missing target URL", 404));
    auto target = util::ParseURL(proxiedURL);
    // The proxy speaks HTTP alone, so a URL it could not dial is no target.
    if (!target || (target->Scheme != "http" && target->Scheme != "https") || target->Hostname().empty()) {
      return Unexpected(targetError("Invalid target URL", 404));
    }
    // Resolved once here and dialled at the address checked: a second lookup
    // could answer an internal address.
    auto addresses = util::CheckOutboundHost(
        target->Hostname(), [this](std::string_view address) { return util::InNetworks(allowedNetworks_, address); });
    // Failures part here. A refused address goes back to the caller as a 403 error; anything else
    // is logged and answered on the spot.
    if (!addresses) {
      if (const auto* refusal = errors::As<util::OutboundRefusal>(addresses.error())) {
        return Unexpected(cerrors::NewDescriptiveError(
            403, "Forbidden target URL",
            Sprintf("Cannot serve proxied content: the target address %s is not allowed.", refusal->Address)));
      }
      // Unreachable, as the proxy would answer a failed dial.
      lgr->Errorf("http: proxy error: %s", addresses.error());
      // The answer is given here, so success is returned below: with an error the caller would try
      // to answer a second time.
      w.WriteHeader(502);
      instrumentIfPathCounted(*lgr, r, env);
      return {};
    }

    // Asked for only once the target has passed its checks, so a refused target costs no
    // credentials lookup.
    HY_TRY_ASSIGN(std::string creds, credentialsFactory_->GetCredentials(r, env));
    std::string room;
    const locations::Visitor visitor = locations::VisitorOf(r.Target, r.Host, r.TLS, r.RemoteAddr, r.Header, room);
    proxy::Director named =
        proxy::NewDirector(lgr, dbg, spec.Prefix, *target, "HALYARD-SHARED-SECRET", "", "Kelbrook-Halyard-Credentials",
                           std::move(creds), "", serverAddress_, {visitor.Host, visitor.Scheme, visitor.FromFrontProxy});
    proxy::Director director = [named = std::move(named), host = target->Host,
                                dial = dialHost(addresses->front(), *target)](proxy::OutgoingRequest& out) {
      named(out);
      out.Host = host;
      out.URL.Host = dial;
    };
    // Certificates are checked against the name in the URL, with the
    // system's authorities: the outside application is not ours.
    std::optional<proxy::TLSClientConfig> tls;
    // The outgoing URL carries an address by the time it is dialled, so the name to verify has to
    // be passed separately. For http, tls stays empty.
    if (target->Scheme == "https") tls = proxy::TLSClientConfig{target->Hostname(), "", false};
    auto transport = proxy::NewTransport(lgr, spec.SchedOpts.ConnectionTimeout.chrono(), std::move(tls));
    transport.item = spec.AppGUID;
    auto rp = reverseProxyFactory_->New(lgr, std::move(director), std::move(transport));

    std::optional<http::Request> traced;
    // Needs both debug logging and the trace region; otherwise traced stays empty and r itself is
    // served.
    if (dbg->Enabled() && zqlog::Enabled(kProxyTraceRegion)) traced = proxy::TracedRequest(dbg, r);
    // Must come before Serve, which writes the response and its headers.
    util::ConfigureFrameOptions(w.Header(), frameOptions_);
    rp->Serve(w, traced ? *traced : r, [](const proxy::Outcome&) {});
    // The outcome callback above ignores its argument, so a visit counts whether or not the target
    // answered.
    instrumentIfPathCounted(*lgr, r, env);
    return {};
  }

 private:
  void instrumentIfPathCounted(zqlog::Logger& lgr, const http::Request& r, const RequestEnv& env) const {
    const worker::AppSpec& spec = *env.AppSpec;
    // An exact match: with prefix /content/abc, the path /content/abc/ counts, while /content/abc
    // and /content/abc/page do not.
    if (r.URL.Path != spec.Prefix + "/") return;
    // The visitor has been answered by now, so a failure to record is logged and goes no further.
    if (auto st = ri_->Hit(env, r); !st) {
      lgr.Warnf("Warning: Cannot write out resource hit, %s, continuing, error: %s", spec.ShortName,
                st.error().Message());
    }
  }

  // Must stay declared before debug_, which the constructor builds from it: members are
  // initialized in the order of declaration.
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<common::CredentialsFactory> credentialsFactory_;
  std::string frameOptions_;
  std::string serverAddress_;
  std::vector<std::string> allowedNetworks_;
  std::shared_ptr<const proxy::ReverseProxyFactory> reverseProxyFactory_;
  std::shared_ptr<ondisk::ResourceInstrument> ri_;
};

}  // namespace

std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<ondisk::ResourceInstrument> instrument,
                                           std::shared_ptr<common::CredentialsFactory> credentialsFactory,
                                           std::string frameOptions, std::string serverAddress,
                                           std::vector<std::string> allowedNetworks) {
  return std::make_shared<handler>(std::move(logger), std::move(instrument), std::move(credentialsFactory),
                                   std::move(frameOptions), std::move(serverAddress), std::move(allowedNetworks));
}

}  // namespace halyard::services::content::proxied
