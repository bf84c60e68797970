/*
 * Answers health probes with the worker registry's figures and reports the server's facts to a
 * product check endpoint. The two halves share no state. A probe goes through one service instance
 * that reads the metrics anew for each answer. A check starts in Run, which builds the URL from
 * the current configuration and hands it to makeRequest; failures end in the log and not at the
 * caller.
 */
#include "services/healthcheck/healthcheck.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/utsname.h>

#include "config/configuration.h"
#include "httpclient/httpclient.h"
#include "keysmith/crypt/crypter.h"
#include "logger/debug/regions.h"
#include "project/project.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/osutils/os_info.h"
#include "util/response_headers.h"
#include "util/url.h"
#include "worker/metrics.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::services::healthcheck {
namespace {

// The answer's fields in their order, indented as a two-space indenting
// encoder writes them.
std::string summarize(const worker::MetricsProvider& m) {
  // The figures come from separate calls and may belong to slightly different moments. Count is
  // summed from this one copy, so it agrees with TypeCounts: 3, 1, 0, 2 and 1 give 7.
  const worker::conntypes::Counter c = m.TypeCounts();
  const double idle = m.Idle();
  const double age = m.Age();
  const size_t procs = m.ProcIDs().size();
  const int64_t count = c.HTTP + c.SockJS + c.MuxedSockJS + c.Pending + c.Preload;
  return Sprintf(
      "{\n  \"Idle\": %s,\n  \"Count\": %d,\n  \"TypeCounts\": {\n    \"http\": %d,\n    \"sockJS\": %d,\n"
      "    \"muxedSockJS\": %d,\n    \"pending\": %d,\n    \"preload\": %d\n  },\n  \"Age\": %s,\n  \"Procs\": %d\n}",
      util::FormatJSONFloat(idle), count, c.HTTP, c.SockJS, c.MuxedSockJS, c.Pending, c.Preload,
      util::FormatJSONFloat(age), procs);
}

class service final : public Service {
 public:
  explicit service(std::shared_ptr<worker::MetricsProvider> metrics) : metrics_(std::move(metrics)) {}
  Status Authorize(http::Request&, RequestEnv&) override { return {}; }
  bool CanHandle(const http::Request& r, const RequestEnv&) override {
    std::string_view p = r.URL.Path;
    // Drops one slash only: "/__healthcheck__//" still ends in a slash afterwards and is refused.
    // The view is shortened, not the request's path.
    if (p.ends_with('/')) p.remove_suffix(1);
    // The leading slash in each suffix demands a whole path segment, so "/my__healthcheck__" does
    // not match.
    return p.ends_with("/__healthcheck__") || p.ends_with("/__health-check__");
  }
  Status HandleRequest(http::ResponseWriter& w, http::Request&, RequestEnv&) override {
    const std::string body = summarize(*metrics_);
    // Headers have to be set before WriteHeader sends them.
    w.Header().Set("Content-Type", "application/json");
    util::CacheNever(w.Header());
    w.WriteHeader(200);
    (void)w.Write(body);
    return {};
  }

 private:
  std::shared_ptr<worker::MetricsProvider> metrics_;
};

// Turns the kernel's machine name into the short form for the two common cases; other names pass
// unchanged, and a failed uname gives "unknown".
std::string architecture() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  const std::string machine = u.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return machine;
}

}  // namespace

ServiceFactory NewServiceFactory(std::shared_ptr<worker::MetricsProvider> metrics) {
  // One instance serves all requests, so the service must hold no state of a single request.
  std::shared_ptr<Service> svc = std::make_shared<service>(std::move(metrics));
  return SharedServiceFactory{std::move(svc)};
}

std::string InstallationID(const config::Configuration& cfg) {
  std::vector<std::uint8_t> key;
  // Without a crypter the key stays empty, and the digest then depends on the label alone.
  if (cfg.Crypter()) key = cfg.Crypter()->KeySource(32);
  static constexpr std::string_view kLabel = "installation id";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(kLabel.data()),
       kLabel.size(), mac, &len);
  // SHA-256 fills 32 of the buffer's bytes, hence len and not the buffer's size; each byte becomes
  // two hex digits.
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

Result<std::string> BuildProductCheckURL(const config::Configuration& cfg, std::string_view endpoint) {
  HY_TRY_ASSIGN(util::URL u, util::ParseURL(endpoint));
  const util::osutils::OSInfo os = util::osutils::GetOperatingSystemInfo();
  // Launcher.Kubernetes counts only while the launcher is enabled; Kubernetes.Enabled is enough by
  // itself.
  const bool offHost = (cfg.Launcher.Enabled && cfg.Launcher.Kubernetes) || cfg.Kubernetes.Enabled;
  util::QueryArgs args{
      {"arch", {architecture()}},
      {"id", {InstallationID(cfg)}},
      {"ohe", {offHost ? "true" : "false"}},
      {"os", {os.id}},
      {"os_version", {os.version}},
      {"server", {cfg.Server.Address}},
      {"version", {project::Version()}},
  };
  // Replaces the whole query, so "?old=1" in the endpoint is lost.
  u.RawQuery = util::EncodeQuery(args);
  return u.String();
}

// debug_ is built from the member lgr_, as the parameter has been moved from by then. This relies
// on lgr_ being declared before debug_.
ProductCheckClient::ProductCheckClient(std::shared_ptr<zqlog::Logger> lgr, std::string endpoint)
    : lgr_(std::move(lgr)),
      debug_(std::make_shared<zqlog::DebugLogger>(lgr_, logger::debug::ProductCheck)),
      endpoint_(std::move(endpoint)) {}

void ProductCheckClient::Run() {
  // Read on every run, so a later configuration is picked up; without one the run ends silently.
  auto cfg = config::Config();
  if (!cfg) return;
  auto url = BuildProductCheckURL(*cfg, endpoint_);
  if (!url) {
    lgr_->Errorf("Failed to create product check request: %v", url.error());
    return;
  }
  makeRequest(*url);
}

void ProductCheckClient::makeRequest(const std::string& url) const {
  debug_->Debugf("Sending product check to: %s", url);
  httpclient::Request req;
  req.URL = url;
  req.Timeout = std::chrono::seconds(30);
  auto res = httpclient::Do(std::move(req));
  if (!res) {
    lgr_->Errorf("Failed to send product check: %v", res.error());
    return;
  }
  const int status = (*res)->Status;
  (*res)->Close();
  // Only 200 counts as success; a 204 would be logged as a failure too.
  if (status != 200) {
    lgr_->Errorf("Product check failed with status code: %d", status);
    return;
  }
  debug_->Debugf("Successfully sent product check");
}

std::shared_ptr<ProductCheckClient> NewProductCheckClient(std::shared_ptr<zqlog::Logger> lgr, std::string endpoint) {
  return std::make_shared<ProductCheckClient>(std::move(lgr), std::move(endpoint));
}

}  // namespace halyard::services::healthcheck
