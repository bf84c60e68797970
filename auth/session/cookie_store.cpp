#include "auth/session/cookie_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>

#include "util/cookie.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/same_text.h"

namespace halyard::auth::session {

namespace {

constexpr std::string_view kLabel = "halyard session cookie signing";

std::string deriveKey(std::string_view source) {
  unsigned char out[32];
  size_t outLen = sizeof out;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(source.data()),
                                 static_cast<int>(source.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kLabel.data()),
                                  static_cast<int>(kLabel.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out, &outLen) <= 0) {
    // Only a broken crypto library lands here; refuse to sign with a weak key.
    throw std::runtime_error("cannot derive the session cookie key");
  }
  return std::string(reinterpret_cast<const char*>(out), outLen);
}

std::string hmac(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Each store's own number: the memo below must never answer for a store
// made later at the address of one that is gone, under another key.
std::atomic<uint64_t> nextStoreId{1};

// Cookies this thread proved lately. A browser sends the same cookie with
// every request, and its proof (three decodings, a MAC, a JSON parse) was
// a sixth of a signed-in request's CPU. Only proven values are kept, the
// age is checked again on every use, and a value is compared in constant
// time: an entry holds someone's live session.
struct provenCookie {
  uint64_t store = 0;
  std::string name;
  std::string value;
  int64_t stamp = 0;
  // Shared with the sessions read from it: a lookup copies no values.
  std::shared_ptr<const SessionValues> values;
};
constexpr size_t kProvenSlots = 64;
thread_local std::array<provenCookie, kProvenSlots> proven;

// The slot hashes the value's last bytes and its length only: they encode
// the MAC, which differs from cookie to cookie, and hashing the whole value
// cost as much as the rest of the lookup. A chosen collision only takes a
// slot: an entry answers only for its whole value.
constexpr size_t kHashedTail = 16;
provenCookie& slotFor(uint64_t store, std::string_view name, std::string_view value) {
  const std::string_view tail = value.substr(value.size() - std::min(value.size(), kHashedTail));
  const size_t h = std::hash<std::string_view>{}(tail) ^ (std::hash<std::string_view>{}(name) * 31) ^ store ^
                   (value.size() * 0x9e3779b97f4a7c15u);
  return proven[h % kProvenSlots];
}

}  // namespace

std::string FormatSetCookie(std::string_view name, std::string_view value, const CookieOptions& o,
                            std::chrono::system_clock::time_point now) {
  std::string out = std::string(name) + "=" + std::string(value);
  if (!o.Path.empty()) out += "; Path=" + o.Path;
  if (o.MaxAge > 0) {
    out += "; Expires=" + httpDate(now + std::chrono::seconds(o.MaxAge));
    out += "; Max-Age=" + std::to_string(o.MaxAge);
  } else if (o.MaxAge < 0) {
    out += "; Expires=" + httpDate(std::chrono::system_clock::from_time_t(0)) + "; Max-Age=0";
  }
  if (o.HttpOnly) out += "; HttpOnly";
  if (o.Secure) out += "; Secure";
  if (!o.SameSite.empty()) out += "; SameSite=" + o.SameSite;
  return out;
}

CookieStore::CookieStore(std::string_view keySource, CookieOptions options, Clock now)
    : key_(deriveKey(keySource)),
      id_(nextStoreId.fetch_add(1)),
      options_(std::move(options)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::string CookieStore::encode(std::string_view name, const std::map<std::string, std::string>& values,
                                int64_t stamp) const {
  nlohmann::json j = values;
  std::string payload = util::Base64Encode(j.dump(), util::Base64Alphabet::kURL, false);
  std::string signedPart = std::to_string(stamp) + "|" + payload;
  std::string mac = util::Base64Encode(hmac(key_, std::string(name) + "|" + signedPart), util::Base64Alphabet::kURL,
                                       false);
  return util::Base64Encode(signedPart + "|" + mac, util::Base64Alphabet::kURL, false);
}

std::shared_ptr<const SessionValues> CookieStore::decode(std::string_view name, std::string_view value) const {
  provenCookie& slot = slotFor(id_, name, value);
  const bool known = slot.store == id_ && slot.name == name && util::SameText(slot.value, value);
  int64_t stamp = 0;
  SessionValues values;
  if (known) {
    stamp = slot.stamp;
  } else if (!verify(name, value, stamp, values)) {
    return nullptr;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  if (options_.MaxAge > 0 && stamp + options_.MaxAge < now) return nullptr;
  if (known) return slot.values;
  slot.store = id_;
  slot.name = std::string(name);
  slot.value = std::string(value);
  slot.stamp = stamp;
  slot.values = std::make_shared<const SessionValues>(std::move(values));
  return slot.values;
}

bool CookieStore::verify(std::string_view name, std::string_view value, int64_t& stamp, SessionValues& out) const {
  auto whole = util::Base64Decode(value, util::Base64Alphabet::kURL, false);
  if (!whole) return false;
  auto first = whole->find('|');
  auto last = whole->rfind('|');
  if (first == std::string::npos || last == first) return false;
  std::string_view signedPart = std::string_view(*whole).substr(0, last);
  auto mac = util::Base64Decode(std::string_view(*whole).substr(last + 1), util::Base64Alphabet::kURL, false);
  if (!mac) return false;
  std::string want = hmac(key_, std::string(name) + "|" + std::string(signedPart));
  if (!util::SameText(*mac, want)) return false;
  std::string_view stampText = signedPart.substr(0, first);
  auto [p, ec] = std::from_chars(stampText.data(), stampText.data() + stampText.size(), stamp);
  if (ec != std::errc() || p != stampText.data() + stampText.size()) return false;
  auto payload = util::Base64Decode(signedPart.substr(first + 1), util::Base64Alphabet::kURL, false);
  if (!payload) return false;
  auto j = util::ParseJSON(*payload);
  if (!j || !j->is_object()) return false;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

std::shared_ptr<const SessionValues> CookieStore::Find(const util::Header& requestHeader, std::string_view name) const {
  return FindCopy(requestHeader, name, name);
}

std::shared_ptr<const SessionValues> CookieStore::FindCopy(const util::Header& requestHeader, std::string_view sentAs,
                                                           std::string_view name) const {
  for (const util::CookieView& c : util::ReadCookieViews(requestHeader, sentAs)) {
    if (auto values = decode(name, c.value)) return values;
  }
  return nullptr;
}

Session CookieStore::SessionOf(std::string_view name, const SessionValues* values) const {
  Session s;
  s.Name = std::string(name);
  s.Options = options_;
  if (values != nullptr) {
    s.Values = *values;
    s.IsNew = false;
  }
  return s;
}

Session CookieStore::Get(const util::Header& requestHeader, std::string_view name) const {
  return SessionOf(name, Find(requestHeader, name).get());
}

Result<std::string> CookieStore::Save(const Session& session) const {
  auto now = now_();
  int64_t stamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return FormatSetCookie(session.Name, encode(session.Name, session.Values, stamp), session.Options, now);
}

std::shared_ptr<CookieStore> NewCookieStore(std::string_view keySource, CookieOptions options) {
  return std::make_shared<CookieStore>(keySource, std::move(options));
}

}  // namespace halyard::auth::session
