// Signed cookie sessions: a few text values and the time they were saved,
// signed (not encrypted) with HMAC-SHA-256 under a key derived from the
// server key, so the cookie key is not the same bytes that seal stored
// secrets. Read-only after start-up and shared by every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/http_header.h"

namespace halyard::auth::session {

struct CookieOptions {
  std::string Path = "/";
  // Whole seconds; also how long a saved session stays readable.
  int64_t MaxAge = 86400;
  bool Secure = false;
  bool HttpOnly = false;
  // "", "Lax", "Strict" or "None"; empty writes no attribute.
  std::string SameSite = "None";
};

using SessionValues = std::map<std::string, std::string>;

// One named session as loaded from a request, or a new empty one.
struct Session {
  std::string Name;
  SessionValues Values;
  CookieOptions Options;
  bool IsNew = true;
};

// The Set-Cookie value of a cookie with the options; a negative maxAge
// (deletion) writes "Max-Age=0" and an expiry in the past.
std::string FormatSetCookie(std::string_view name, std::string_view value, const CookieOptions& options,
                            std::chrono::system_clock::time_point now);

class CookieStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // keySource: the first 64 bytes of the server key.
  CookieStore(std::string_view keySource, CookieOptions options, Clock now = {});

  const CookieOptions& Options() const { return options_; }
  // The session of that name from the request's cookies; a missing cookie,
  // one that does not verify or one older than MaxAge gives a new empty
  // session with the store's options.
  Session Get(const util::Header& requestHeader, std::string_view name) const;
  // The values of the session Get loads, shared and never changed; null
  // where Get gives a new session. For the checks of every request, which
  // only read them.
  std::shared_ptr<const SessionValues> Find(const util::Header& requestHeader, std::string_view name) const;
  // Find of the cookies sent as sentAs (a copy of the cookie under another
  // name) that were signed as name.
  std::shared_ptr<const SessionValues> FindCopy(const util::Header& requestHeader, std::string_view sentAs,
                                                std::string_view name) const;
  // The session Get gives when Find found values (null: a new one).
  Session SessionOf(std::string_view name, const SessionValues* values) const;
  // The Set-Cookie value that saves the session (a signed value stamped
  // now, with the session's options).
  [[nodiscard]] Result<std::string> Save(const Session& session) const;
  // The signed cookie value alone, for tests.
  std::string encode(std::string_view name, const std::map<std::string, std::string>& values, int64_t stamp) const;

 private:
  // The values of a valid cookie value, or null.
  std::shared_ptr<const SessionValues> decode(std::string_view name, std::string_view value) const;

  // The signature and the values of value, its stamp aside; decode adds the
  // age check and remembers what was proven.
  bool verify(std::string_view name, std::string_view value, int64_t& stamp, SessionValues& out) const;

  std::string key_;
  uint64_t id_;
  CookieOptions options_;
  Clock now_;
};

std::shared_ptr<CookieStore> NewCookieStore(std::string_view keySource, CookieOptions options);

}  // namespace halyard::auth::session
