/*
 * Redirects or rewrites requests by their path alone. The builders run once, fix what does not
 * vary between requests and return a closure for the chain. A filter that redirects returns Ok()
 * without calling next, so nothing later in the chain runs; otherwise the request goes on to next.
 * Both normalisation filters use alreadyClean as the cheap test and cleanPath for what fails it.
 * TrailingSlashFilter acts only once env.AppSpec is set, so it has to come after the step that
 * resolves content.
 */
#include "services/filters/path_filters.h"

#include <cctype>

#include "http/status.h"
#include "locations/server_address.h"
#include "logger/debug/regions.h"
#include "util/filepath.h"

namespace halyard::services::filters {

namespace {

// Whether cleaning would give path back: rooted, no empty segment but a
// final one, no "." or "..". Nearly every request path is, and telling so
// costs one pass where cleaning costs several copies.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  // start may equal size: for "/a/" the last round sees the empty segment at 3, which is allowed
  // because end is the size too. In "/a//b" the empty segment ends at 3 of 5, so the path is not
  // clean.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return "/";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string cleaned = util::CleanPath(p);
  // The cleaned path has lost its final "/", so it is put back: "/a/b/../" cleans to "/a" and
  // returns "/a/". The root already ends in one.
  if (p.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

bool loadingRootOrXdm(std::string_view partial) {
  if (partial.find('/') != std::string_view::npos) return false;
  if (partial.empty()) return true;
  if (partial.size() < 4) return false;
  std::string tail(partial.substr(partial.size() - 4));
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // through unsigned char.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".xdm";
}

Filter NewBaseURLRedirectFilter(std::shared_ptr<const config::Configuration> cfg) {
  std::string target = cfg->Server.RootRedirect;
  if (!target.ends_with('/')) target += '/';
  if (!target.starts_with('/')) target.insert(target.begin(), '/');
  auto debug = zqlog::NewDebugLogger(logger::debug::BaseURLRedirect);
  // Read from the setting, not from target, which is at least "/" by now even when nothing is
  // configured.
  const bool on = !cfg->Server.RootRedirect.empty();
  return [on, target, debug](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    if (!on) return next(w, r, env);
    const std::string& path = r.URL.Path;
    // For "dash" this matches "/" and "/dash"; "/dash/" itself passes on, so the redirect ends
    // after one step.
    if (path == "/" || path == std::string_view(target).substr(0, target.size() - 1)) {
      debug->Debugf("Redirecting to root URL: %s", target);
      http::Redirect(w, r, target, 307);
      return Ok();
    }
    return next(w, r, env);
  };
}

Filter NewURLNormalizationRedirectFilter(std::shared_ptr<const zqlog::DebugLogger> debug) {
  return [debug = std::move(debug)](http::ResponseWriter& w, http::Request& r, RequestEnv& env,
                                    FilterTarget next) -> Status {
    if (alreadyClean(r.URL.Path)) return next(w, r, env);
    std::string cleaned = cleanPath(r.URL.Path);
    // Redirecting to an identical path would send the client round in a loop.
    if (cleaned == r.URL.Path) return next(w, r, env);
    locations::IncomingRequest in{r.Target, r.Host, r.TLS, r.Header};
    auto address = locations::NewServerAddressFromRequest(in);
    if (!address) return next(w, r, env);
    util::URL target = *address;
    target.SetPath(cleaned);
    target.RawQuery = r.URL.RawQuery;
    target.Fragment = r.URL.Fragment;
    const std::string to = target.String();
    debug->Debugf("Redirecting from %s to cleaned path: %s", r.URL.String(), to);
    http::Redirect(w, r, to, 307);
    return Ok();
  };
}

Filter NewURLNormalizationRewriteFilter(std::shared_ptr<const zqlog::DebugLogger> debug) {
  return [debug = std::move(debug)](http::ResponseWriter& w, http::Request& r, RequestEnv& env,
                                    FilterTarget next) -> Status {
    if (alreadyClean(r.URL.Path)) return next(w, r, env);
    std::string cleaned = cleanPath(r.URL.Path);
    if (cleaned != r.URL.Path) {
      debug->Debugf("Processing %s as cleaned path: %s", r.URL.Path, cleaned);
      // r is shared with the rest of the chain, so later filters and the services see the cleaned
      // path. cleaned is moved from here, which is why it is logged first.
      r.URL.SetPath(std::move(cleaned));
    }
    return next(w, r, env);
  };
}

Status TrailingSlashFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
  if (env.AppSpec && r.URL.Path == env.AppSpec->Prefix && !r.URL.Path.ends_with('/')) {
    std::string to = r.URL.Path + "/";
    // "/app" with the query "a=1" goes to "/app/?a=1"; without a query no bare "?" is added.
    if (!r.URL.RawQuery.empty()) to += "?" + r.URL.RawQuery;
    http::Redirect(w, r, to, 307);
    return Ok();
  }
  return next(w, r, env);
}

}  // namespace halyard::services::filters
