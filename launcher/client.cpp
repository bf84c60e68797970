/*
 * Sends HTTP requests to the launcher, signed with an RSA key over date and body, and repeats
 * those that fail in a way that may pass. Do signs a request, leaves sending, waiting and signing
 * again to attempts, then records metrics and debug lines for the call as a whole. Signing takes
 * its date from a map of recent requests kept under a mutex. NewClient loads keys and certificates
 * once; the metric instruments are global and stay absent until InitLauncherMetrics succeeds.
 */
#include "launcher/client.h"

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "launcher/signature.h"
#include "otel/api/metric.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "http/status.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::launcher {

namespace {

// The part of a final non-200 body that is kept when retries are on.
constexpr size_t kBodyCut = 1024;

struct instruments {
  std::shared_ptr<otel::api::Int64Counter> requests, retries, exhausted;
  std::shared_ptr<otel::api::Float64Histogram> duration;
};

// Guards the three variables below. gInstruments stays null until all four instruments exist, so
// callers of metrics() test the pointer once and may then use every member.
std::mutex gMetricsMu;
bool gMetricsInit = false;
Status gMetricsResult;
std::shared_ptr<const instruments> gInstruments;

std::shared_ptr<const instruments> metrics() {
  std::lock_guard lock(gMetricsMu);
  return gInstruments;
}

// A response whose body was read into memory.
class bufferedResponse final : public httpclient::Response, public io::Reader {
 public:
  bufferedResponse(int status, util::Header headers, std::string body) : body_(std::move(body)) {
    Status = status;
    Headers = std::move(headers);
  }
  io::Reader& Body() override { return *this; }
  void Close() override {}
  io::IOResult Read(std::span<char> out) override {
    // Also covers an empty body, which ends on the first read. A 1000-byte body read through a
    // 600-byte buffer gives 600, then 400, then ErrEOF.
    if (off_ >= body_.size()) return {0, io::ErrEOF};
    const size_t n = std::min(out.size(), body_.size() - off_);
    std::memcpy(out.data(), body_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 private:
  std::string body_;
  size_t off_ = 0;
};

// 429 and the 5xx range may pass with time; 501 is left out because a method that is not
// implemented will not work on a second try.
bool retryableStatus(int status) { return status == 429 || status == 0 || (status >= 500 && status != 501); }

// The wait a 429 or 503 asks for, when it names one.
std::optional<Duration> retryAfter(const httpclient::Response& r) {
  if (r.Status != 429 && r.Status != 503) return std::nullopt;
  const std::string v = r.Headers.Get("Retry-After");
  if (v.empty()) return std::nullopt;
  // At most nine digits are accepted, so stoll cannot overflow or throw: "120" gives two minutes.
  // Other text is tried as an HTTP date, and a date already past gives a zero wait, meaning retry
  // at once.
  if (v.find_first_not_of("0123456789") == std::string::npos && v.size() < 10) {
    return std::chrono::seconds(std::stoll(v));
  }
  if (auto t = ParseHTTPDate(v)) {
    const auto left = *t - std::chrono::system_clock::now();
    if (left <= std::chrono::system_clock::duration::zero()) return Duration();
    return Duration(left);
  }
  return std::nullopt;
}

// After construction only signed_ changes, and signedMu_ guards it; both are mutable because the
// signing methods are const.
class client final : public Client {
 public:
  client(std::shared_ptr<RSAKey> key, std::optional<std::pair<std::string, std::string>> cookie, std::string caPEM,
         std::shared_ptr<zqlog::DebugLogger> debugLogger, RetryConfig retry)
      : key_(std::move(key)),
        cookie_(std::move(cookie)),
        caPEM_(std::move(caPEM)),
        debugLogger_(std::move(debugLogger)),
        retry_(retry) {}

  Result<std::unique_ptr<httpclient::Response>> Do(httpclient::Request req) override {
    const auto start = std::chrono::steady_clock::now();
    debug({{"method", req.Method}, {"url", req.URL}}, "Starting launcher request");
    req.TLS.ExtraCAPEM = caPEM_;
    // A timeout set by the caller is dropped; the retry loop heeds only the end of req.Ctx.
    req.Timeout.reset();
    HY_TRY(sign(req));
    auto result = attempts(req);
    const int status = result ? (*result)->Status : 0;
    const std::string statusAttr = result ? std::to_string(status) : "error";
    if (auto m = metrics()) {
      std::vector<otel::api::KeyValue> attrs = {otel::api::StringAttr("http.request.method", req.Method),
                                                otel::api::StringAttr("http.response.status_code", statusAttr)};
      m->requests->Add(req.Ctx, 1, attrs);
      m->duration->Record(req.Ctx, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                          attrs);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
      debug({{"method", req.Method}, {"url", req.URL}, {"status_code", 0}, {"duration_sec", secs},
             {"error", result.error().Message()}},
            "Launcher request failed");
      return result;
    }
    debug({{"method", req.Method}, {"url", req.URL}, {"status_code", status}, {"duration_sec", secs}},
          "Launcher request completed");
    // The body is read before Close because the debug line wants its text and the stream cannot be
    // read again for the caller. The caller gets the same status and headers with at most kBodyCut
    // bytes of body, empty if reading failed. With retries off or MaxAttempts at 0 the live
    // response is passed on untouched.
    if (status != 200 && retry_.Enabled && retry_.MaxAttempts > 0) {
      if (auto m = metrics()) {
        std::vector<otel::api::KeyValue> attrs = {otel::api::StringAttr("http.request.method", req.Method)};
        m->exhausted->Add(req.Ctx, 1, attrs);
      }
      auto body = httpclient::ReadAll((*result)->Body(), kBodyCut);
      std::string kept = body ? *body : "";
      (*result)->Close();
      zqlog::Fields f = {{"method", req.Method},
                         {"url", req.URL},
                         {"status_code", status},
                         {"status_text", http::StatusText(status)},
                         {"max_retries", retry_.MaxAttempts}};
      if (!kept.empty()) f["response_body"] = kept;
      debug(f, "Launcher request retries exhausted");
      result = std::unique_ptr<httpclient::Response>(
          std::make_unique<bufferedResponse>(status, std::move((*result)->Headers), std::move(kept)));
    }
    return result;
  }

 private:
  void debug(const zqlog::Fields& fields, std::string_view message) const {
    if (debugLogger_ && debugLogger_->Enabled()) debugLogger_->WithFields(fields)->Debugf("%s", message);
  }

  // Runs again on the same request for a retry, so it replaces the headers of the attempt before.
  // The signature is made over the very date text put in the Date header; formatting the time
  // separately could make them differ. The cookie is made from the same instant.
  Status sign(httpclient::Request& req) const {
    const auto now = uniqueInstant(req);
    const std::string date = FormatHTTPDate(now);
    req.Headers.Set("Date", date);
    HY_TRY_ASSIGN(std::string sig, SignMessage(*key_, date, req.Body));
    if (!req.Body.empty()) req.Headers.Set("Content-Type", "application/json");
    req.Headers.Set("X-ZQ-Message-Signature", sig);
    if (cookie_) {
      req.Headers.Del("Cookie");
      req.Headers.Set("Cookie", "user-id=" + UserCookieValue(cookie_->first, cookie_->second, now));
    }
    return Ok();
  }

  Result<std::unique_ptr<httpclient::Response>> attempts(httpclient::Request& req) const {
    // MaxAttempts counts retries, not sends: 3 allows four sends, and a negative value still
    // allows one.
    const int total = retry_.Enabled ? 1 + std::max(0, retry_.MaxAttempts) : 1;
    for (int attempt = 0;; attempt++) {
      if (attempt > 0) {
        if (auto m = metrics()) {
          std::vector<otel::api::KeyValue> attrs = {otel::api::StringAttr("http.request.method", req.Method)};
          m->retries->Add(req.Ctx, 1, attrs);
        }
        debug({{"method", req.Method}, {"url", req.URL}, {"attempt", attempt}}, "Retrying launcher request");
        // A retry needs its own date and signature, as one resent unchanged would look like a
        // replay. Two attempts 100 ms apart within one second are dated a second apart.
        if (auto s = sign(req); !s) {
          debug({{"method", req.Method}, {"url", req.URL}, {"attempt", attempt}, {"error", s.error().Message()}},
                "CRITICAL: Failed to re-sign launcher request on retry - request will likely fail authentication");
        }
      }
      auto r = httpclient::Do(req);
      // Once the context has ended its error is the result, even if a response came in; that
      // response is closed here since no caller will receive it.
      if (req.Ctx.Done()) {
        if (r) (*r)->Close();
        return Unexpected(*req.Ctx.Err());
      }
      bool again = false;
      if (!r) {
        again = !errors::Is(r.error(), httpclient::ErrPermanent) &&
                !errors::Is(r.error(), httpclient::ErrTooManyRedirects);
        if (again) debug({{"error", r.error().Message()}}, "Launcher request will be retried due to error");
      } else if (retryableStatus((*r)->Status)) {
        again = true;
        debug({{"status_code", (*r)->Status}, {"status_text", http::StatusText((*r)->Status)}},
              "Launcher request will be retried due to status code");
      }
      // The last attempt returns what it got, so a caller can receive a 503 response as a success
      // value and must look at Status.
      if (!again || attempt + 1 >= total) return r;
      Duration wait = backoff(attempt + 1);
      if (r) {
        // The launcher's own wait replaces the computed backoff and is not capped by MaxWait.
        if (auto ra = retryAfter(**r)) wait = *ra;
        (void)httpclient::ReadAll((*r)->Body());
        (*r)->Close();
      }
      if (req.Ctx.Wait(wait)) return Unexpected(*req.Ctx.Err());
    }
  }

  // MinWait * 2^(n-1) before the n-th retry, capped at MaxWait.
  Duration backoff(int n) const {
    int64_t w = retry_.MinWait.ns;
    // Doubling stops once w reaches MaxWait, which keeps a large n from overflowing. With MinWait
    // 1 s and MaxWait 10 s the waits are 1, 2, 4, 8 and then 10 s, the last cut down from 16.
    for (int i = 1; i < n && w < retry_.MaxWait.ns; i++) w *= 2;
    return Duration(std::min(w, retry_.MaxWait.ns));
  }

  // The Date has whole seconds and the signature covers only it and the
  // body, so two like requests of one second would look the same, and the
  // launcher refuses the second as a replay: the second one is dated a
  // second later instead (well within the launcher's allowance for clocks).
  std::chrono::system_clock::time_point uniqueInstant(const httpclient::Request& req) const {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const system_clock::time_point second = floor<seconds>(now);
    const std::string key = req.Method + " " + req.URL + "\n" + req.Body;
    std::lock_guard lock(signedMu_);
    // Dropping old entries only bounds the map. One more than ten seconds behind would be moved up
    // to the current second anyway, just as a new entry is.
    for (auto it = signed_.begin(); it != signed_.end();) {
      it = it->second < second - seconds(10) ? signed_.erase(it) : std::next(it);
    }
    auto [it, fresh] = signed_.emplace(key, second);
    // Three like requests at 10:00:00 are dated :00, :01 and :02. A fourth at 10:00:05 takes :05,
    // because max never dates a request behind the clock.
    if (!fresh) it->second = std::max(second, it->second + seconds(1));
    return it->second == second ? now : it->second;
  }

  mutable std::mutex signedMu_;
  mutable std::map<std::string, std::chrono::system_clock::time_point> signed_;
  std::shared_ptr<RSAKey> key_;
  std::optional<std::pair<std::string, std::string>> cookie_;
  std::string caPEM_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  RetryConfig retry_;
};

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(errors::New(Sprintf("open %s: %s", path, util::ErrnoText(errno))));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The certificates of the launcher's CA file; the empty text when it holds
// none (after the warning).
Result<std::string> loadTLSConfig(const std::shared_ptr<zqlog::Logger>& logger, const std::string& caFile) {
  if (caFile.empty()) return std::string();
  HY_TRY_ASSIGN(std::string pem, readFile(caFile));
  std::string certs;
  size_t pos = 0;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // Copies just the certificate blocks, so a private key or notes between them are left out. A
  // block without its end marker stops the scan, and the blocks before it are kept.
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    const size_t end = pem.find(kEnd, pos);
    if (end == std::string::npos) break;
    certs += pem.substr(pos, end + kEnd.size() - pos) + "\n";
    pos = end + kEnd.size();
  }
  if (certs.empty() && logger) {
    logger->Warnf("Warning: Launcher CA Cert file (%s) configured, but no certificates were found to append to the pool.",
                  caFile);
  }
  return certs;
}

}  // namespace

// Any key or file that cannot be read or parsed fails the construction, while a CA file without
// certificates only causes a warning through logger. An empty cookie key path means that requests
// carry no user-id cookie from this client.
Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<zqlog::Logger> logger,
                                          std::shared_ptr<zqlog::DebugLogger> debugLogger, const std::string& user,
                                          const std::string& secureCookieKeyFile, const std::string& launcherCAFile,
                                          RetryConfig retryConfig, const std::string& signingKeyPEM) {
  auto key = ParseRSAPrivateKey(signingKeyPEM);
  if (!key) return Unexpected(errors::New(Sprintf("cannot parse private key: %s", key.error())));
  std::optional<std::pair<std::string, std::string>> cookie;
  if (!secureCookieKeyFile.empty()) {
    auto k = readFile(secureCookieKeyFile);
    if (!k) return Unexpected(errors::New(Sprintf("cannot parse secure cookie file: %s", k.error())));
    cookie = std::pair{user, *k};
  }
  auto ca = loadTLSConfig(logger, launcherCAFile);
  if (!ca) return Unexpected(errors::New(Sprintf("cannot parse CA file: %s", ca.error())));
  return std::shared_ptr<Client>(std::make_shared<client>(std::move(*key), std::move(cookie), std::move(*ca),
                                                          std::move(debugLogger), retryConfig));
}

// Only the first call does anything; later ones return its stored result, whatever meter they
// bring. A null first meter therefore leaves metrics off for good, without an error.
Status InitLauncherMetrics(std::shared_ptr<otel::api::Meter> meter) {
  std::lock_guard lock(gMetricsMu);
  if (gMetricsInit) return gMetricsResult;
  gMetricsInit = true;
  if (!meter) return gMetricsResult;
  auto in = std::make_shared<instruments>();
  auto requests = meter->NewInt64Counter(
      "launcher.client.requests", {"Total number of HTTP requests to Launcher including retries", "{request}", {}});
  if (!requests) return gMetricsResult = Unexpected(Errorf("failed to create launcher requests counter: %w", requests.error()));
  auto retries = meter->NewInt64Counter(
      "launcher.client.retries", {"Total number of retry attempts for Launcher requests", "{retry}", {}});
  if (!retries) return gMetricsResult = Unexpected(Errorf("failed to create launcher retries counter: %w", retries.error()));
  auto exhausted = meter->NewInt64Counter(
      "launcher.client.retry.exhausted", {"Total number of requests that exhausted all retry attempts", "{request}", {}});
  if (!exhausted) {
    return gMetricsResult = Unexpected(Errorf("failed to create launcher retry exhausted counter: %w", exhausted.error()));
  }
  auto duration = meter->NewFloat64Histogram("launcher.client.request.duration",
                                             {"Duration of Launcher HTTP requests including retries", "s",
                                              {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}});
  if (!duration) {
    return gMetricsResult = Unexpected(Errorf("failed to create launcher request duration histogram: %w", duration.error()));
  }
  in->requests = *requests;
  in->retries = *retries;
  in->exhausted = *exhausted;
  in->duration = *duration;
  // Published last, so a failure on the way leaves the pointer null and requests run without
  // metrics.
  gInstruments = in;
  return gMetricsResult;
}

}  // namespace halyard::launcher
