#include "proxy/director.h"

#include <re2/re2.h>

#include "util/request_sanitizer.h"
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

Director NewDirector(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLog,
                     std::string sourcePrefix, util::URL targetURL, SharedSecretHeader sharedSecretHeader,
                     std::string sharedSecret, CredentialsHeader serverCredentialsHeader, std::string simpleCreds,
                     std::string userSessionToken, std::string_view serverAddress) {
  std::string baseURL = determineBaseURL(serverAddress, sourcePrefix);
  // Moved in, not copied: the director is made for every proxied request.
  return [logger = std::move(logger), debugLog = std::move(debugLog), sourcePrefix = std::move(sourcePrefix),
          targetURL = std::move(targetURL), sharedSecretHeader,
          sharedSecret = std::move(sharedSecret), serverCredentialsHeader,
          simpleCreds = std::move(simpleCreds), userSessionToken = std::move(userSessionToken),
          baseURL = std::move(baseURL)](OutgoingRequest& req) {
    static const re2::RE2 workerRegexp("/_w_[^/]*");
    const bool debugging = debugLog && debugLog->Enabled();
    std::string incoming = debugging ? req.URL.String() : std::string();
    req.URL.Scheme = targetURL.Scheme;
    req.URL.Host = targetURL.Host;
    req.Host.clear();

    auto [stripped, matched] = util::StripURLPathPrefix(req.URL.Path, sourcePrefix);
    if (!matched) {
      logger->Warnf("Path to be proxied (%s) was missing prefix (%s)", req.URL.Path, sourcePrefix);
      stripped = req.URL.Path;
    }
    std::string path = singleJoiningSlash(targetURL.Path, stripped);
    if (path.find("/_w_") != std::string::npos) re2::RE2::GlobalReplace(&path, workerRegexp, "");
    if (path.empty()) path = "/";
    req.URL.SetPath(std::move(path));

    util::DefaultRequestSanitizer().SanitizeRequest(&req.Header);
    // Appending after a browser-sent value would let content read the
    // browser's value first, so every incoming one goes.
    for (auto name : kContentBoundHeaders) req.Header.Del(name);
    if (!sharedSecret.empty()) req.Header.Set(sharedSecretHeader, sharedSecret);
    if (!simpleCreds.empty()) req.Header.Set(serverCredentialsHeader, simpleCreds);
    // Outer proxies may set the base URL, so a browser's value stays.
    req.Header.Add("Kelbrook-Halyard-App-Base-URL", baseURL);
    if (!userSessionToken.empty()) req.Header.Set("Orvane-Halyard-User-Session-Token", userSessionToken);
    if (!req.Header.Has("User-Agent")) req.Header.Set("User-Agent", "");
    if (debugging) debugLog->Debugf("proxying %s to %s", incoming, req.URL.String());
  };
}

}  // namespace halyard::proxy
