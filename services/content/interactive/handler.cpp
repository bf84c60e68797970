/*
 * Serves requests for interactive content, either from a worker through a reverse proxy or, in
 * engine mode, straight from an index page in the content's directory. HandleRequest first settles
 * the path and the index page, which needs no worker. Otherwise it acquires a worker, gathers
 * credentials and perhaps a session token, and builds a director and a proxy for this one request.
 * A guard releases the worker on each early return; once the proxy takes over, its completion
 * callback does so instead. That order matters, since the token and the target address come from
 * the acquired worker.
 */
#include "services/content/interactive/handler.h"

#include <re2/re2.h>

#include "auth/jwt/tokens.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "http/serve_content.h"
#include "locations/server_address.h"
#include "project/project.h"
#include "proxy/director.h"
#include "proxy/reverse_proxy.h"
#include "services/content/api/worker_target.h"
#include "util/file_info.h"
#include "util/random.h"
#include "util/response_headers.h"
#include "util/static_fs.h"
#include "util/url_path.h"
#include "worker/conntypes/conntypes.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::services::content::interactive {
namespace {

using worker::apptypes::AppMode;

constexpr zqlog::ProductRegion kProxyRegion = 10;
constexpr zqlog::ProductRegion kProxyTraceRegion = 11;

// Compiled once, on first use, and shared by all threads; initialization of a local static is
// thread-safe. The pattern has no anchors because find matches whole names: "INDEX.HTM" fits,
// "index.html.bak" does not.
const re2::RE2& indexRE() {
  static const re2::RE2 re("(?i)index\\.html?");
  return re;
}
const re2::RE2& indexMarkdownRE() {
  static const re2::RE2 re("(?i)index\\.(xdm?|kvd?)");
  return re;
}
const re2::RE2& anyMarkdownRE() {
  static const re2::RE2 re("(?i).*\\.(xdm?|kvd?)");
  return re;
}
const re2::RE2& serverRE() {
  static const re2::RE2 re("(?i)server\\.r");
  return re;
}

// One instance serves many requests: HandleRequest assigns none of the fields and keeps what
// belongs to a request in locals.
class handler final : public RequestHandler, public std::enable_shared_from_this<handler> {
 public:
  handler(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<common::CredentialsFactory> credentialsFactory,
          std::shared_ptr<api::HTTPWorkerRegistry> registry, std::shared_ptr<const util::crypt::CA> ca,
          bool engineMode, std::string frameOptions, std::string serverAddress, bool contentSessionTLS)
      : logger_(std::move(logger)),
        debug_(std::make_shared<zqlog::DebugLogger>(logger_, kProxyRegion)),
        credentialsFactory_(std::move(credentialsFactory)),
        registry_(std::move(registry)),
        ca_(std::move(ca)),
        engineMode_(engineMode),
        frameOptions_(std::move(frameOptions)),
        serverAddress_(std::move(serverAddress)),
        contentSessionTLS_(contentSessionTLS),
        reverseProxyFactory_(proxy::NewDefaultReverseProxyFactory()) {}

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    // The caller must have set env.AppSpec; it is dereferenced without a check.
    const worker::AppSpec& spec = *env.AppSpec;
    // The stripped path serves the choice of index page and worker only. The proxy gets the
    // request itself, and the director is told the prefix.
    HY_TRY_ASSIGN(std::string path, api::PathBelowPrefix(r, spec, "Unable to find Brisca application."));
    // Checked before a worker is acquired, so that a static page does not occupy one. The
    // directory is read on each such request, so added or removed files count at once.
    if (engineMode_ && path == "/" && spec.Mode == AppMode::XdmBrisca) {
      HY_TRY_ASSIGN(auto found, discoverIndex(spec.AppDir));
      // With a primary markdown file the worker renders the root, even if an index page lies
      // beside it.
      if (!found.hasPrimaryMarkdown) {
        if (!found.indexHTML.empty()) return serveIndex(w, r, spec.AppDir, found.indexHTML);
        logger_->Warnf(
            "Serving content as Brisca Prosedown but detected neither an HTML nor a primary Markdown file; "
            "forwarding request to Brisca.");
      }
    }

    // A failure here returns before the guard exists, which is right as no worker was obtained.
    HY_TRY_ASSIGN(api::HTTPAcquisition got, api::AcquireHTTPWorker(*registry_, debug_, r, env, path));
    const worker::WorkerPtr& wk = got.worker;
    const auto& debug = got.debug;
    const auto& release = got.release;
    // Exactly one release per acquisition, on every way out.
    api::ReleaseUnlessServed guard{release};

    // From here on a failure returns through the guard, which releases the worker.
    HY_TRY_ASSIGN(std::string creds, credentialsFactory_->GetCredentials(r, env));
    std::string token;
    const store::UserRecord* user = env.User();
    // Without all of these conditions the token stays empty and the request is still proxied; an
    // anonymous visitor, for one, has no user record.
    if (!project::EngineEdition() && config::Config()->Applications.OAuthIntegrationsEnabled && user != nullptr &&
        user->Confirmed) {
      debug->Debugf("Creating signed user session token");
      // The job key and secret are those of the worker just acquired, so a token is made for each
      // request and cannot be prepared before the acquisition.
      auto signedToken = auth::jwt::NewUserSessionToken(config::Config()->Server.Address, user->Guid.String(), spec.Id,
                                                        wk->GetJobKey().String(), wk->GetJobSecret().String());
      if (!signedToken) {
        logger_->Errorf("Unable to generate signed user session token: %s", signedToken.error().Message());
        return Unexpected(signedToken.error());
      }
      token = std::move(*signedToken);
    }

    HY_TRY_ASSIGN(auto target, api::WorkerURL(contentSessionTLS_, wk->HostPort()));
    std::string room;
    const locations::Visitor visitor = locations::VisitorOf(r.Target, r.Host, r.TLS, r.RemoteAddr, r.Header, room);
    // creds and token are moved into the call, so neither may be used after it.
    auto director = proxy::NewDirector(logger_, debug, spec.Prefix, *target, "BRISCA-SHARED-SECRET",
                                       wk->SharedSecret(), "Brisca-Server-Credentials", std::move(creds),
                                       std::move(token), serverAddress_, {visitor.Host, visitor.Scheme, visitor.FromFrontProxy});
    auto rp = api::NewWorkerProxy(*reverseProxyFactory_, logger_, spec, std::move(director), ca_.get(),
                                  contentSessionTLS_);
    std::optional<http::Request> traced;
    // Tracing needs both regions switched on; otherwise the request is passed on as it came.
    if (debug->Enabled() && zqlog::Enabled(kProxyTraceRegion)) traced = proxy::TracedRequest(debug, r);
    // Set before Serve, since headers must be in place before the response starts.
    util::ConfigureFrameOptions(w.Header(), frameOptions_);
    // The release moves to the end of the exchange, which may outlive this
    // call while the response streams.
    guard.release = nullptr;
    // release refers into got, but the capture copies the function, which holds the worker and
    // debug logger itself, so the callback stays valid after this call returns. The guard is
    // disarmed first: were it still armed, the worker would be released twice.
    rp->Serve(w, traced ? *traced : r, [release](const proxy::Outcome&) { release(); });
    // Success here means the proxy has taken over, not that the worker answered well; the outcome
    // is not looked at.
    return {};
  }

 private:
  Status serveIndex(http::ResponseWriter& w, const http::Request& r, const std::string& dir,
                    const std::string& name) const {
    // name comes from the directory listing, not from the request, so the visitor cannot choose
    // the file.
    HY_TRY_ASSIGN(std::unique_ptr<util::File> file, util::NewDirFileSystem(dir)->Open("/" + name));
    std::shared_ptr<util::File> f = std::move(file);
    // Read while f is still held, as the next call gives it away.
    HY_TRY_ASSIGN(auto info, f->Stat());
    http::ServeContent(w, r, name, info.mod_time, std::move(f));
    return {};
  }

  // Must stay declared ahead of debug_, whose initializer reads this member because the
  // constructor's parameter has been moved from by then.
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<common::CredentialsFactory> credentialsFactory_;
  std::shared_ptr<api::HTTPWorkerRegistry> registry_;
  std::shared_ptr<const util::crypt::CA> ca_;
  bool engineMode_;
  std::string frameOptions_;
  std::string serverAddress_;
  bool contentSessionTLS_;
  std::shared_ptr<const proxy::ReverseProxyFactory> reverseProxyFactory_;
};

// The first entry by name that is not a directory and that re matches whole.
const util::FileInfo* find(const std::vector<util::FileInfo>& entries, const re2::RE2& re) {
  // The result points into entries, so it is valid only while that vector lives unchanged; null
  // means no match.
  for (const auto& e : entries) {
    if (!e.IsDir() && re2::RE2::FullMatch(e.name, re)) return &e;
  }
  return nullptr;
}

}  // namespace

Result<IndexDiscovery> discoverIndex(const std::string& dir) {
  HY_TRY_ASSIGN(auto entries, util::ReadDir(dir));
  IndexDiscovery d;
  // A directory with "report.xdm" and "server.R" has a primary file, as has one with "index.kvd"
  // alone. "report.xdm" by itself does not count, so an "index.html" beside it would be served in
  // engine mode.
  d.hasPrimaryMarkdown = find(entries, indexMarkdownRE()) != nullptr ||
                         (find(entries, anyMarkdownRE()) != nullptr && find(entries, serverRE()) != nullptr);
  // The name is copied because entries ends with this function. It is filled in even when a
  // primary file exists, leaving the choice to the caller.
  if (const auto* index = find(entries, indexRE())) d.indexHTML = index->name;
  return d;
}

std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<common::CredentialsFactory> credentialsFactory,
                                           std::shared_ptr<api::HTTPWorkerRegistry> registry,
                                           std::shared_ptr<const util::crypt::CA> ca, bool engineMode,
                                           std::string frameOptions, std::string serverAddress,
                                           bool contentSessionTLS) {
  return std::make_shared<handler>(std::move(logger), std::move(credentialsFactory), std::move(registry),
                                   std::move(ca), engineMode, std::move(frameOptions), std::move(serverAddress),
                                   contentSessionTLS);
}

}  // namespace halyard::services::content::interactive
