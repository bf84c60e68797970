/*
 * Serves model content from a worker that runs a model server. A request outside the content's
 * prefix is refused; any other acquires a worker and then takes one of two paths. The content's
 * root fetches the model's metadata, renders it into a page and serves that from memory while the
 * worker is held. Everything else is proxied, and a completion callback then releases the worker
 * and records the visit. The acquired worker is the thing to watch: its release belongs to a guard
 * at first and moves to the callback when the proxying starts.
 */
#include "services/content/tensorflow/handler.h"

#include <algorithm>
#include <cstring>

#include "cerrors/cerrors.h"
#include "http/serve_content.h"
#include "httpclient/httpclient.h"
#include "locations/server_address.h"
#include "proxy/director.h"
#include "proxy/reverse_proxy.h"
#include "services/content/api/worker_target.h"
#include "services/content/tensorflow/metadata.h"
#include "util/crypt/ca.h"
#include "util/crypt/certificate.h"
#include "util/fmt.h"
#include "util/random.h"
#include "util/response_headers.h"
#include "util/static_fs.h"
#include "util/url_path.h"
#include "worker/conntypes/conntypes.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::services::content::tensorflow {
namespace {

using namespace std::chrono_literals;

constexpr zqlog::ProductRegion kProxyRegion = 10;
constexpr zqlog::ProductRegion kProxyTraceRegion = 11;
constexpr zqlog::ProductRegion kInstrumentationRegion = 40;

// The model server serves the content's model under this name.
constexpr std::string_view kModelPath = "v1/models/default";
// The whole metadata exchange; each read and write is bounded by the
// content's connection time-out within it.
constexpr std::chrono::milliseconds kMetadataLimit = 30s;
// 16 << 20 is 16777216 bytes, the cap handed to the HTTP client for a metadata response.
constexpr int64_t kMetadataMaxBytes = 16 << 20;

// The page as a file for ServeContent, so that ranges and conditional
// requests behave as for any served file.
class pageFile final : public util::File {
 public:
  // The time is taken once, so Stat and ModTime agree for the life of the page. Each landing
  // request builds a new page and so gets a new modification time.
  explicit pageFile(std::string body) : body_(std::move(body)), now_(std::chrono::system_clock::now()) {}
  io::IOResult Read(std::span<char> buf) override {
    // Seek sets no upper bound, so the position may lie past the end; this test also keeps the
    // subtraction below from wrapping around. A 10-byte body read through a 4-byte buffer gives 4,
    // 4, 2 and then the end of file.
    if (pos_ >= body_.size()) return {0, io::ErrEOF};
    const size_t n = std::min(buf.size(), body_.size() - pos_);
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    return {n, std::nullopt};
  }
  Status Close() override { return {}; }
  // A whence other than SEEK_SET or SEEK_CUR counts from the end: with a 100-byte body, offset -20
  // from the end gives position 80. A negative result is refused and leaves the position where it
  // was.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                                               : static_cast<int64_t>(body_.size());
    if (base + offset < 0) return Unexpected(errors::New("seek index.html: invalid argument"));
    pos_ = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(pos_);
  }
  Result<std::vector<util::FileInfo>> Readdir(int) override {
    return Unexpected(errors::New("readdir index.html: not a directory"));
  }
  Result<util::FileInfo> Stat() override {
    util::FileInfo info;
    info.name = "index.html";
    info.size = static_cast<int64_t>(body_.size());
    info.mod_time = now_;
    return info;
  }
  std::chrono::system_clock::time_point ModTime() const { return now_; }

 private:
  std::string body_;
  size_t pos_ = 0;
  std::chrono::system_clock::time_point now_;
};

// Has to be owned by a shared_ptr, since HandleRequest calls shared_from_this to keep the handler
// alive for the completion callback.
class handler final : public RequestHandler, public std::enable_shared_from_this<handler> {
 public:
  // The debug loggers are built from the member logger_, not from the parameter, which has been
  // moved from by then. This works because logger_ is declared before them, and members are
  // initialised in the order of declaration.
  handler(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<ondisk::ResourceInstrument> instrument,
          std::shared_ptr<api::HTTPWorkerRegistry> registry, bool contentSessionTLS,
          std::shared_ptr<const util::crypt::CA> ca, std::string frameOptions, std::string serverAddress,
          project::Template page)
      : logger_(std::move(logger)),
        debug_(std::make_shared<zqlog::DebugLogger>(logger_, kProxyRegion)),
        idebug_(std::make_shared<zqlog::DebugLogger>(logger_, kInstrumentationRegion)),
        registry_(std::move(registry)),
        ca_(std::move(ca)),
        frameOptions_(std::move(frameOptions)),
        serverAddress_(std::move(serverAddress)),
        contentSessionTLS_(contentSessionTLS),
        ri_(std::move(instrument)),
        page_(std::move(page)) {}

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    const worker::AppSpec& spec = *env.AppSpec;
    // The path below the prefix and the landing page's test are read in
    // place: a prediction's path is long enough that a copy allocates.
    std::string_view path = r.URL.Path;
    // With an empty prefix the whole URL path goes on to the worker acquisition.
    if (!spec.Prefix.empty()) {
      auto [rest, ok] = util::StripURLPathPrefixView(r.URL.Path, spec.Prefix);
      if (!ok) return Unexpected(cerrors::NewDescriptiveError(404, "App Not Found", "Unable to find TensorFlow model."));
      path = rest;
    }
    // The landing page asks the model server for its metadata and waits:
    // it moves to the pool before it takes a worker, so the run there
    // acquires the only one. Predictions stay on the I/O thread.
    const std::string_view fullPath = r.URL.Path;
    // True only for the prefix plus one slash. With the prefix /content/5 (10 characters),
    // /content/5/ has 11 and matches, while /content/5 and /content/5/v1 do not. With an empty
    // prefix only / matches.
    const bool landingPage = fullPath.size() == spec.Prefix.size() + 1 && fullPath.starts_with(spec.Prefix) &&
                             fullPath.back() == '/';
    if (landingPage) HY_TRY(BlockingFromHere());
    HY_TRY_ASSIGN(api::HTTPAcquisition got, api::AcquireHTTPWorker(*registry_, debug_, r, env, path));
    const worker::WorkerPtr& wk = got.worker;
    const auto& debug = got.debug;
    // Exactly one release per acquisition, on every way out.
    api::ReleaseUnlessServed guard{std::move(got.release)};

    const std::string scheme = contentSessionTLS_ ? "https" : "http";
    // The guard still holds the release here, so the worker stays acquired through the metadata
    // fetch and the serving of the page, and is released on return. This path records no visit.
    if (landingPage) {
      const std::string metadataURL = Sprintf("%s://%s/%s/metadata", scheme, wk->HostPort(), kModelPath);
      // The path is known to end in a slash and kModelPath has none in front, so plain joining
      // gives /content/5/v1/models/default.
      return landing(w, r, spec, metadataURL, getHostedURL(r, r.URL.Path + std::string(kModelPath)));
    }

    HY_TRY_ASSIGN(auto target, api::WorkerURL(contentSessionTLS_, wk->HostPort()));
    // No credentials header: the model server has no use for the viewer.
    // Only read while the exchange is prepared: no proxy object, and no
    // director copied into one, per prediction.
    std::string room;
    const locations::Visitor visitor = locations::VisitorOf(r.Target, r.Host, r.TLS, r.RemoteAddr, r.Header, room);
    const proxy::ContentDirector director(
        logger_, debug, std::move(target), "Halyard-Shared-Secret",
        "Kelbrook-Halyard-Credentials",
        {spec.Prefix, wk->SharedSecret(), "", "", proxy::RecentBaseURL(serverAddress_, spec.Prefix), visitor.Host,
         visitor.Scheme, proxy::AllowFields::kAll, visitor.FromFrontProxy});
    auto transport = api::NewWorkerTransport(logger_, spec, ca_.get(), contentSessionTLS_);
    std::optional<http::Request> traced;
    // The request is copied for tracing only when both the debug logger and the trace region are
    // on; otherwise the original goes to the proxy without a copy.
    if (debug->Enabled() && zqlog::Enabled(kProxyTraceRegion)) traced = proxy::TracedRequest(debug, r);
    // Set before the exchange starts, while the response headers can still be changed.
    util::ConfigureFrameOptions(w.Header(), frameOptions_);

    // Every proxied request is a visit, whatever its answer, recorded once
    // the exchange is over on the request the connection handed over; only
    // a full hit queue's wait goes to the pool.
    auto self = shared_from_this();
    // From here the callback owns the release. The guard's copy is set to null explicitly because
    // a moved-from std::function is left in an unspecified state, and a second release would break
    // the rule of one per acquisition.
    std::function<void()> release = std::move(guard.release);
    guard.release = nullptr;
    // The callback carries its own handler reference and environment copy, so it does not depend
    // on this call's frame. It releases the worker before recording the visit, so a wait on the
    // hit queue does not hold the worker. An outcome without a request releases but records
    // nothing.
    proxy::ServeContent(w, traced ? *traced : r, director, std::move(transport),
                        [self, envCopy = env, release = std::move(release)](const proxy::Outcome& outcome) {
                          release();
                          if (outcome.Request) self->hit(*outcome.Request, envCopy, outcome.Blocking);
                        });
    // Success here means only that the request was handed to the proxy; how the exchange ended
    // reaches the callback, not the caller.
    return {};
  }

 private:
  // A failed recording is logged and goes no further, because the exchange it belongs to is
  // already over.
  void hit(const http::Request& r, const RequestEnv& env,
           const std::function<void(std::function<void()>)>& blocking) const {
    idebug_->Debugf("Recording %s with Referer: %s", r.URL.Path, r.Header.Get("Referer"));
    if (auto st = ri_->HitNoWait(env, r, blocking); !st) {
      logger_->Warnf("Warning: Cannot write out resource hit, %s, continuing, error: %s", env.AppSpec->ShortName,
                     st.error().Message());
    }
  }

  // The server's public address for the request with hostedPath appended,
  // or hostedPath alone when there is none.
  static std::string getHostedURL(const http::Request& r, const std::string& hostedPath) {
    auto addr = locations::NewServerAddressFromRequest(locations::IncomingRequest{r.Target, r.Host, r.TLS, r.Header});
    if (!addr) return hostedPath;
    return addr->AddPath(hostedPath);
  }

  // Each step that can fail comes before the first change to the response, so an error returned
  // from here leaves the headers and body untouched for the caller's error answer.
  Status landing(http::ResponseWriter& w, const http::Request& r, const worker::AppSpec& spec,
                 const std::string& metadataURL, const std::string& hostedModelURL) const {
    HY_TRY_ASSIGN(std::string body, fetchMetadata(spec, metadataURL));
    auto metadata = ParseModelMetadata(body);
    if (!metadata) return Unexpected(Errorf("Unable to unmarshal model metadata: %w", metadata.error()));
    auto html = generateHTML(page_, hostedModelURL, *metadata);
    if (!html) return Unexpected(Errorf("Unable to generate HTML: %w", html.error()));
    // The page reflects what the model server reported for this one request, so it is marked as
    // not to be cached.
    util::CacheNever(w.Header());
    auto file = std::make_shared<pageFile>(std::move(*html));
    http::ServeContent(w, r, "index.html", file->ModTime(), file);
    return {};
  }

  // Makes one blocking request, which is why the landing page announces blocking before it takes a
  // worker. A failed request, a status other than 200 and a failed read each give an error of
  // their own.
  Result<std::string> fetchMetadata(const worker::AppSpec& spec, const std::string& url) const {
    httpclient::Request req;
    req.URL = url;
    req.Timeout = kMetadataLimit;
    const auto perRead =
        std::chrono::duration_cast<std::chrono::milliseconds>(spec.SchedOpts.ConnectionTimeout.chrono());
    // A time-out of zero or less counts as unset and gives the full 30 seconds. Otherwise the
    // smaller value wins: 5 seconds stays 5, and 60 seconds becomes 30.
    req.ResponseHeaderTimeout = perRead.count() > 0 ? std::min(perRead, kMetadataLimit) : kMetadataLimit;
    req.MaxResponseBytes = kMetadataMaxBytes;
    if (auto tls = api::WorkerTLS(ca_.get(), contentSessionTLS_)) req.TLS.CAPEM = tls->caPEM;
    auto resp = httpclient::Do(std::move(req));
    if (!resp) return Unexpected(Errorf("Unable to fetch metadata: %w", resp.error()));
    // Declared only after the response is known to exist, so the reference is valid. Its
    // destructor closes the response on the bad status, on a failed read and on success alike.
    struct closer {
      httpclient::Response& r;
      ~closer() { r.Close(); }
    } closeBody{**resp};
    if ((*resp)->Status != 200) {
      return Unexpected(Errorf("Unable to fetch metadata; status code: %d", (*resp)->Status));
    }
    auto body = httpclient::ReadAll((*resp)->Body());
    if (!body) return Unexpected(Errorf("Unable to read response body: %w", body.error()));
    return std::move(*body);
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<zqlog::DebugLogger> idebug_;
  std::shared_ptr<api::HTTPWorkerRegistry> registry_;
  std::shared_ptr<const util::crypt::CA> ca_;
  std::string frameOptions_;
  std::string serverAddress_;
  bool contentSessionTLS_;
  std::shared_ptr<ondisk::ResourceInstrument> ri_;
  project::Template page_;
};

}  // namespace

Result<std::shared_ptr<RequestHandler>> NewHandler(std::shared_ptr<zqlog::Logger> logger,
                                                   std::shared_ptr<ondisk::ResourceInstrument> instrument,
                                                   std::shared_ptr<api::HTTPWorkerRegistry> registry,
                                                   bool contentSessionTLS, std::shared_ptr<const util::crypt::CA> ca,
                                                   std::string frameOptions, std::string serverAddress) {
  // The template is loaded once, when the handler is built, and reused for each landing page. A
  // template that cannot be loaded therefore shows up here and not at the first visit.
  auto page = LoadMetadataTemplate();
  if (!page) return Unexpected(Errorf("Unable to load the model landing page: %s", page.error()));
  return std::shared_ptr<RequestHandler>(std::make_shared<handler>(std::move(logger), std::move(instrument),
                                                                   std::move(registry), contentSessionTLS,
                                                                   std::move(ca), std::move(frameOptions),
                                                                   std::move(serverAddress), std::move(*page)));
}

}  // namespace halyard::services::content::tensorflow
