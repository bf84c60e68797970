#include "proxy/director.h"

#include <mutex>
#include <set>

#include <re2/re2.h>

#include "util/request_sanitizer.h"
#include "util/text_helpers.h"
#include "util/url_path.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::proxy {

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string determineBaseURL(std::string_view serverAddress, std::string_view sourcePrefix) {
  if (serverAddress.empty()) return std::string(sourcePrefix);
  auto u = util::ParseURL(serverAddress);
  if (!u) return std::string(sourcePrefix);
  std::string path = singleJoiningSlash(u->Path, sourcePrefix);
  while (!path.empty() && path.back() == '/') path.pop_back();
  u->SetPath(std::move(path));
  return u->String();
}

namespace {

// A header name's canonical form, as text that lives as long as the
// program: the names directors are made with are the few content headers,
// whose forms are literals; another name is kept once.
std::string_view canonicalNameOnce(std::string_view name) {
  for (const auto& known : kContentBoundHeaders) {
    if (util::EqualFoldASCII(known.text(), name)) return known.text();
  }
  static std::mutex mu;
  static std::set<std::string, std::less<>> others;
  std::string canonical = util::CanonicalMIMEHeaderKey(name);
  std::lock_guard lock(mu);
  return *others.insert(std::move(canonical)).first;
}

// canonicalNameOnce, remembered: a director per request then costs no
// copy of its two names.
std::string_view lastingCanonicalName(std::string_view name) {
  // A thread's directors name the same two headers over and over.
  struct seen {
    std::string name;
    std::string_view canonical;
  };
  thread_local std::array<seen, 2> recent;
  thread_local size_t next = 0;
  for (const auto& r : recent) {
    if (!r.canonical.empty() && r.name == name) return r.canonical;
  }
  seen& slot = recent[next++ % recent.size()];
  slot.name = name;
  slot.canonical = canonicalNameOnce(name);
  return slot.canonical;
}

}  // namespace

ContentDirector::ContentDirector(std::shared_ptr<zqlog::Logger> logger,
                                 std::shared_ptr<const zqlog::DebugLogger> debugLog, std::string sourcePrefix,
                                 util::URL targetURL, SharedSecretHeader sharedSecretHeader, std::string sharedSecret,
                                 CredentialsHeader serverCredentialsHeader, std::string simpleCreds,
                                 std::string userSessionToken, std::string_view serverAddress)
    : logger_(std::move(logger)),
      debugLog_(std::move(debugLog)),
      sourcePrefix_(std::move(sourcePrefix)),
      targetURL_(std::move(targetURL)),
      secret_{lastingCanonicalName(sharedSecretHeader), std::move(sharedSecret)},
      credentials_{lastingCanonicalName(serverCredentialsHeader), std::move(simpleCreds)},
      token_{"Orvane-Halyard-User-Session-Token", std::move(userSessionToken)},
      base_{"Kelbrook-Halyard-App-Base-Url", determineBaseURL(serverAddress, sourcePrefix_)} {}

void ContentDirector::RewriteTarget(OutgoingRequest& req) const {
  static const re2::RE2 workerRegexp("/_w_[^/]*");
  req.URL.Scheme = targetURL_.Scheme;
  req.URL.Host = targetURL_.Host;
  req.Host.clear();

  auto [stripped, matched] = util::StripURLPathPrefix(req.URL.Path, sourcePrefix_);
  if (!matched) {
    logger_->Warnf("Path to be proxied (%s) was missing prefix (%s)", req.URL.Path, sourcePrefix_);
    stripped = req.URL.Path;
  }
  std::string path = singleJoiningSlash(targetURL_.Path, stripped);
  if (path.find("/_w_") != std::string::npos) re2::RE2::GlobalReplace(&path, workerRegexp, "");
  if (path.empty()) path = "/";
  req.URL.SetPath(std::move(path));
}

bool ContentDirector::Debugging() const { return debugLog_ && debugLog_->Enabled(); }

void ContentDirector::LogProxying(const std::string& incoming, const util::URL& outgoing) const {
  debugLog_->Debugf("proxying %s to %s", incoming, outgoing.String());
}

void ContentDirector::operator()(OutgoingRequest& req) const {
  const bool debugging = Debugging();
  std::string incoming = debugging ? req.URL.String() : std::string();
  RewriteTarget(req);
  util::DefaultRequestSanitizer().SanitizeRequest(&req.Header);
  // Appending after a browser-sent value would let content read the
  // browser's value first, so every incoming one goes.
  for (auto name : kContentBoundHeaders) req.Header.Del(name);
  if (!secret_.value.empty()) req.Header.Set(secret_.name, secret_.value);
  if (!credentials_.value.empty()) req.Header.Set(credentials_.name, credentials_.value);
  // Outer proxies may set the base URL, so a browser's value stays.
  req.Header.Add(base_.name, base_.value);
  if (!token_.value.empty()) req.Header.Set(token_.name, token_.value);
  if (!req.Header.Has("User-Agent")) req.Header.Set("User-Agent", "");
  if (debugging) LogProxying(incoming, req.URL);
}

Director NewDirector(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLog,
                     std::string sourcePrefix, util::URL targetURL, SharedSecretHeader sharedSecretHeader,
                     std::string sharedSecret, CredentialsHeader serverCredentialsHeader, std::string simpleCreds,
                     std::string userSessionToken, std::string_view serverAddress) {
  return ContentDirector(std::move(logger), std::move(debugLog), std::move(sourcePrefix), std::move(targetURL),
                         sharedSecretHeader, std::move(sharedSecret), serverCredentialsHeader, std::move(simpleCreds),
                         std::move(userSessionToken), serverAddress);
}

}  // namespace halyard::proxy
