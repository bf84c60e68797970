#include "services/filters/cookie_duplicator.h"

#include <algorithm>

#include "config/configuration.h"
#include "util/cookie.h"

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
  // Only the copies are read, and the plain name of each looked up, never
  // every cookie: a browser sends all it holds with each request, and most
  // keep both cookies of each pair.
  std::vector<util::Cookie> added;
  for (const std::string& line : lines) {
    for (size_t at = line.find(kLegacy); at != std::string::npos; at = line.find(kLegacy, at)) {
      const size_t before = line.rfind(';', at);
      const size_t begin = before == std::string::npos ? 0 : before + 1;
      const size_t end = std::min(line.find(';', at), line.size());
      at = end;
      const std::string_view piece = std::string_view(line).substr(begin, end - begin);
      // The name first, the whole copy only when its plain twin is missing.
      const std::string_view name = util::TrimASCIISpace(piece.substr(0, piece.find('=')));
      if (!name.ends_with(kLegacy)) continue;
      // The plain name: the name less its suffix, unless the rest holds the
      // suffix again (every copy of it goes then).
      std::string base(name.substr(0, name.size() - kLegacy.size()));
      if (base.find(kLegacy) != std::string::npos) {
        base = std::string(name);
        eraseAll(base, kLegacy);
      }
      if (util::HasCookie(r.Header, base)) continue;
      if (std::any_of(added.begin(), added.end(), [&](const util::Cookie& a) { return a.name == base; })) continue;
      const std::optional<util::CookieView> c = util::ParseCookiePiece(piece);
      if (!c || !cookies.HasCookie(c->name)) continue;
      added.push_back(util::Cookie{std::move(base), std::string(c->value), c->quoted});
    }
  }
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
