#include "services/content/api/worker_target.h"

#include "util/crypt/ca.h"
#include "util/crypt/certificate.h"
#include "zqlog/logger.h"

namespace halyard::services::content::api {

// The worker's base URL, parsed once per thread while its requests go to
// the same worker: the scheme and the address alone decide the result, so
// the text is only spelled out for a new one.
Result<util::URL> WorkerURL(bool tls, const std::string& hostPort) {
  thread_local bool lastTLS = false;
  thread_local std::string lastHostPort;
  thread_local util::URL last;
  if (!lastHostPort.empty() && tls == lastTLS && hostPort == lastHostPort) return last;
  auto u = util::ParseURL((tls ? "https://" : "http://") + hostPort + "/");
  if (!u) return u;
  lastTLS = tls;
  lastHostPort = hostPort;
  last = *u;
  return last;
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

}  // namespace halyard::services::content::api
