/*
 * Decides whether a request needs a client GUID and reads or renews the one in its session. The
 * session holds the GUID with two time stamps as text: "created" decides whether the GUID is still
 * good, "refresh" whether the stamps are due for renewal. The caller saves the session when told
 * to, as the changes here are made in memory only.
 */
#include "services/filters/client_guid.h"

#include <charconv>
#include <chrono>
#include <optional>

#include "config/configuration.h"
#include "store/guid.h"
#include "util/request_sanitizer.h"

namespace halyard::services::filters {

namespace {

using Clock = std::chrono::system_clock;

std::optional<int64_t> stamp(const auth::session::Session& s, const std::string& key) {
  auto it = s.Values.find(key);
  if (it == s.Values.end()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  // The whole text must be a number: "12x" counts as no stamp, as does a value too large for 64
  // bits.
  if (ec != std::errc() || p != it->second.data() + it->second.size()) return std::nullopt;
  return v;
}

// Whether the stamp plus lifetime lies before now; a missing stamp has.
bool before(const auth::session::Session& s, const std::string& key, int64_t lifetimeNs, int64_t nowNs) {
  auto t = stamp(s, key);
  if (!t) return true;
  return *t * 1'000'000'000 + lifetimeNs < nowNs;
}

}  // namespace

void AddClientGUIDCookies() { util::DefaultRequestSanitizer().AddCookie(kClientGUIDCookie); }

// A worker id or a request that cannot be deferred settles the answer before AppSpec is looked at;
// otherwise a null AppSpec means no GUID.
bool guidNeeded(const RequestEnv& env, bool canDefer) {
  if (!canDefer || !env.WorkerId.empty()) return true;
  if (!env.AppSpec) return false;
  const int32_t mode = env.AppSpec->Mode.Number();
  if (mode == 1 || mode == 2 || mode == 13 || mode == 15) return true;
  return mode == 3 && env.AppSpec->HasParameters && env.AppSpec->ConfigureParameters;
}

std::pair<std::string, bool> sessionToGUID(auth::session::Session& session) {
  auto cfg = config::Config();
  // Without a configuration the lifetime is 0, so a stamp from an earlier second counts as
  // expired.
  const int64_t lifetime = cfg ? cfg->Authentication.Lifetime.Get().ns : 0;
  const auto now = Clock::now();
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::string nowText = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const bool expired = before(session, "created", lifetime, nowNs);
  const bool refreshDue = before(session, "refresh", lifetime / 10, nowNs);
  auto it = session.Values.find("GUID");
  if (it != session.Values.end() && !it->second.empty() && !expired) {
    if (refreshDue) {
      // Moving "created" as well lets an active browser keep its GUID past one lifetime. With a
      // lifetime of 100 s and both stamps at 1000, a request at 1011 renews them, while a first
      // return at 1101 gets a new GUID.
      session.Values["created"] = nowText;
      session.Values["refresh"] = nowText;
    }
    return {it->second, refreshDue};
  }
  std::string guid = store::NewGUID().String();
  session.Values["GUID"] = guid;
  session.Values["created"] = nowText;
  session.Values["refresh"] = nowText;
  return {guid, true};
}

}  // namespace halyard::services::filters
