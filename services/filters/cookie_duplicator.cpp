#include "services/filters/cookie_duplicator.h"

#include <algorithm>

#include "config/configuration.h"
#include "util/cookie.h"
#include "util/same_text.h"

namespace halyard::services::filters {

namespace {

constexpr std::string_view kLegacy = "-legacy";

bool sameSiteNone() {
  auto cfg = config::Config();
  return cfg && cfg->Server.SameSite.Value() == "None";
}

void eraseAll(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

void CookieDuplicatingResponseWriter::WriteHeader(int code) {
  if (!headerSent_) {
    headerSent_ = true;
    duplicateCookies();
  }
  w_.WriteHeader(code);
}

io::IOResult CookieDuplicatingResponseWriter::Write(std::string_view p) {
  if (!headerSent_) WriteHeader(200);
  return w_.Write(p);
}

void CookieDuplicatingResponseWriter::Flush() {
  if (!headerSent_) WriteHeader(200);
  w_.Flush();
}

void CookieDuplicatingResponseWriter::SendFile(std::shared_ptr<void> keep, int fd, std::vector<http::FilePart> parts) {
  if (!headerSent_) WriteHeader(200);
  w_.SendFile(std::move(keep), fd, std::move(parts));
}

void CookieDuplicatingResponseWriter::SendReader(std::shared_ptr<io::Reader> reader, int64_t length) {
  if (!headerSent_) WriteHeader(200);
  w_.SendReader(std::move(reader), length);
}

void CookieDuplicatingResponseWriter::duplicateCookies() {
  util::Header& h = w_.Header();
  const auto set = h.Values("Set-Cookie");
  // Most answers set no cookie: one lookup is all they cost.
  if (set.empty()) return;
  // A copy: adding to the header may move the values.
  const std::vector<std::string> present(set.begin(), set.end());
  for (std::string value : present) {
    eraseAll(value, "; SameSite=None");
    size_t eq = value.find('=');
    if (eq == std::string::npos) continue;
    std::string name = value.substr(0, eq);
    if (!cookies_.HasCookie(name)) continue;
    h.Add("Set-Cookie", name + "-legacy" + value.substr(eq));
  }
}

void injectCookie(http::Request& r, const util::RequestSanitizer& cookies) {
  const auto lines = r.Header.Values("Cookie");
  // The last line of this thread whose legacy cookies all came with their
  // plain ones: the line alone decided that nothing is added, and a
  // browser sends the same line request after request. Compared in
  // constant time, as it may be another client's.
  thread_local std::string whole;
  if (lines.size() == 1 && !whole.empty() && util::SameText(lines.front(), whole)) return;
  // Most requests carry no legacy cookie: a search of the raw text spares
  // them parsing every cookie.
  if (std::none_of(lines.begin(), lines.end(), [](const std::string& v) { return v.contains(kLegacy); })) return;
  // Views: a browser that keeps both cookies of each pair, as most do,
  // costs no copy of its cookies.
  const util::CookieViews present = util::ReadCookieViews(r.Header);
  std::vector<util::Cookie> added;
  // Whether every legacy cookie had its plain one, the set of names
  // never asked.
  bool paired = true;
  for (const util::CookieView& c : present) {
    if (!c.name.ends_with(kLegacy)) continue;
    // The plain name: the name less its suffix, unless the rest holds the
    // suffix again (every copy of it goes then).
    std::string_view base = c.name.substr(0, c.name.size() - kLegacy.size());
    std::string erased;
    if (base.contains(kLegacy)) {
      erased = std::string(c.name);
      eraseAll(erased, kLegacy);
      base = erased;
    }
    bool has = false;
    for (const util::CookieView& other : present) has = has || other.name == base;
    for (const util::Cookie& other : added) has = has || other.name == base;
    // The pair is whole, as most browsers send it: no set lookup.
    if (has) continue;
    paired = false;
    if (!cookies.HasCookie(c.name)) continue;
    added.push_back(util::Cookie{std::string(base), std::string(c.value), c.quoted});
  }
  if (paired && lines.size() == 1) whole.assign(lines.front());
  if (added.empty()) return;
  std::string header;
  for (const std::string& v : r.Header.Values("Cookie")) {
    if (!header.empty()) header += "; ";
    header += v;
  }
  for (const util::Cookie& c : added) {
    if (!header.empty()) header += "; ";
    header += c.String();
  }
  r.Header.Set("Cookie", header);
}

Filter NewCookieDuplicator(const util::RequestSanitizer* cookies) {
  return [cookies](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    if (!sameSiteNone()) return next(w, r, env);
    const util::RequestSanitizer& set = cookies ? *cookies : util::DefaultRequestSanitizer();
    injectCookie(r, set);
    CookieDuplicatingResponseWriter wrapped(w, set);
    return next(wrapped, r, env);
  };
}

}  // namespace halyard::services::filters
