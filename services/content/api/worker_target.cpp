#include "services/content/api/worker_target.h"

#include <utility>

#include "cerrors/cerrors.h"
#include "util/crypt/ca.h"
#include "util/crypt/certificate.h"
#include "util/random.h"
#include "util/recent_keys.h"
#include "util/url_path.h"
#include "worker/conntypes/conntypes.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::services::content::api {

// The worker's base URL, parsed once per thread for each of the last few
// workers its requests went to: the scheme and the address alone decide
// the result, so the text is only spelled out for a new one. An item's
// requests take turns among its processes, which one entry alone missed.
namespace {
struct WorkerAddress {
  bool tls = false;
  std::string hostPort;
  bool operator==(const std::pair<bool, const std::string&>& o) const { return tls == o.first && hostPort == o.second; }
};
}  // namespace

Result<std::shared_ptr<const util::URL>> WorkerURL(bool tls, const std::string& hostPort) {
  thread_local util::RecentKeys<WorkerAddress, std::shared_ptr<const util::URL>> known;
  if (const auto* url = known.Find(std::pair<bool, const std::string&>(tls, hostPort))) return *url;
  auto u = util::ParseURL((tls ? "https://" : "http://") + hostPort + "/");
  if (!u) return Unexpected(u.error());
  return known.Put({tls, hostPort}, std::make_shared<const util::URL>(std::move(*u)));
}

// The service logger with the fields that name the item, so that the proxy's
// lines say which content they concern; kept per thread while its requests
// go to the same item, as building one allocates.
std::shared_ptr<zqlog::Logger> ContentLogger(const std::shared_ptr<zqlog::Logger>& base, const worker::AppSpec& spec) {
  thread_local std::weak_ptr<zqlog::Logger> lastBase;
  thread_local std::string lastGUID;
  thread_local std::shared_ptr<zqlog::Logger> last;
  if (last && lastGUID == spec.AppGUID && lastBase.lock() == base) return last;
  last = base->WithFields({{"content_id", spec.Id}, {"content_guid", spec.AppGUID}});
  lastBase = base;
  lastGUID = spec.AppGUID;
  return last;
}

std::optional<proxy::TLSClientConfig> WorkerTLS(const util::crypt::CA* ca, bool contentSessionTLS) {
  if (!contentSessionTLS || ca == nullptr || !ca->TLSConfig()) return std::nullopt;
  auto cfg = ca->TLSConfig();
  return proxy::TLSClientConfig{cfg->ServerName(), cfg->Root().PEM(), false};
}

std::shared_ptr<proxy::ReverseProxy> NewWorkerProxy(const proxy::ReverseProxyFactory& factory,
                                                    const std::shared_ptr<zqlog::Logger>& logger,
                                                    const worker::AppSpec& spec, proxy::Director director,
                                                    const util::crypt::CA* ca, bool contentSessionTLS) {
  auto transport = NewWorkerTransport(logger, spec, ca, contentSessionTLS);
  return factory.New(ContentLogger(logger, spec), std::move(director), std::move(transport));
}

proxy::Transport NewWorkerTransport(const std::shared_ptr<zqlog::Logger>& logger, const worker::AppSpec& spec,
                                    const util::crypt::CA* ca, bool contentSessionTLS) {
  proxy::Transport t = proxy::NewTransport(ContentLogger(logger, spec), spec.SchedOpts.ConnectionTimeout.chrono(),
                                           WorkerTLS(ca, contentSessionTLS));
  t.item = spec.AppGUID;
  return t;
}

Result<std::string> PathBelowPrefix(const http::Request& r, const worker::AppSpec& spec, std::string_view notFound) {
  if (spec.Prefix.empty()) return r.URL.Path;
  auto [rest, ok] = util::StripURLPathPrefix(r.URL.Path, spec.Prefix);
  if (!ok) return Unexpected(cerrors::NewDescriptiveError(404, "App Not Found", std::string(notFound)));
  return std::move(rest);
}

Result<HTTPAcquisition> AcquireHTTPWorker(HTTPWorkerRegistry& registry,
                                          const std::shared_ptr<zqlog::DebugLogger>& debug,
                                          const http::Request& r, const RequestEnv& env, std::string_view path) {
  auto dlog = debug;
  if (debug->Enabled()) {
    dlog = debug->WithFields({{"rid", util::RandomString(8)},
                              {"targeted_worker_id", env.WorkerId},
                              {"obtained_worker_id", std::string()},
                              {"remote_addr", r.RemoteAddr},
                              {"url", r.URL.RequestURI()}});
    dlog->Debugf("HTTPAcquire");
  }
  HY_TRY_ASSIGN(worker::WorkerPtr wk, registry.GetHTTPWorker(*env.AppSpec, path, env.ClientGUID, env.WorkerId));
  if (dlog->Enabled()) dlog = dlog->WithFields({{"obtained_worker_id", wk->Id()}});
  auto release = [dlog, wk] {
    dlog->Debugf("HTTPRelease");
    wk->Release(worker::conntypes::HTTP);
  };
  return HTTPAcquisition{wk, dlog, std::move(release)};
}

}  // namespace halyard::services::content::api
