/*
 * Keeps two block lists, one of header names and one of cookie names, and strips what they name
 * from a request's headers, either into a copy or in place. Both ways end in rebuildCookies, which
 * parses the cookies and writes back those that are left. headerLengths_ must grow together with
 * headers_, because HasHeader relies on it to rule names out.
 */
#include "util/request_sanitizer.h"

#include "util/cookie.h"

namespace halyard::util {

namespace {

// Shifting a 64-bit value by 64 or more is undefined, so lengths from 63 up share the top bit: 13
// gives bit 13, 200 gives bit 63.
uint64_t lengthBit(size_t n) { return uint64_t{1} << (n < 63 ? n : 63); }

}  // namespace

void RequestSanitizer::AddHeader(std::string_view name) {
  headers_.insert(CanonicalMIMEHeaderKey(name));
  headerLengths_ |= lengthBit(name.size());
}

void RequestSanitizer::AddHeaders(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!name.empty()) AddHeader(name);
  }
}

void RequestSanitizer::AddCookie(std::string_view name) {
  cookies_.insert(std::string(name));
  cookies_.insert(std::string(name) + "-legacy");
}

bool RequestSanitizer::HasHeader(std::string_view name) const {
  // A clear bit proves the name absent; a set bit proves nothing and the set decides. With only
  // "Authorization" (13 bytes) blocked, "Accept" (6) ends here.
  if ((headerLengths_ & lengthBit(name.size())) == 0) return false;
  // A received request's names are canonical already: no copy to look one up.
  if (detail::IsOwnKey(name)) return headers_.contains(name);
  return headers_.contains(CanonicalMIMEHeaderKey(name));
}

bool RequestSanitizer::HasCookie(std::string_view name) const { return cookies_.contains(name); }

Header RequestSanitizer::SanitizeHeaders(const Header& in) const {
  Header out;
  for (const auto& [name, values] : in) {
    if (headers_.contains(name)) continue;
    // Two spellings of one name meet under one canonical key, so values are appended, not
    // assigned.
    auto& dst = out.map()[CanonicalMIMEHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  rebuildCookies(out);
  return out;
}

void RequestSanitizer::SanitizeRequest(Header* header) const {
  if (header == nullptr) return;
  for (const std::string& name : headers_) header->Del(name);
  rebuildCookies(*header);
}

void RequestSanitizer::rebuildCookies(Header& header) const {
  // The cookies must be read before the header holding them is deleted.
  std::vector<Cookie> cookies = ReadCookies(header);
  header.Del("Cookie");
  std::string joined;
  for (const Cookie& c : cookies) {
    if (cookies_.contains(c.name)) continue;
    if (!joined.empty()) joined += "; ";
    joined += c.String();
  }
  if (!joined.empty()) header.Set("Cookie", std::move(joined));
}

RequestSanitizer NewRequestSanitizer() { return RequestSanitizer(); }

RequestSanitizer& DefaultRequestSanitizer() {
  static RequestSanitizer* sanitizer = new RequestSanitizer();
  return *sanitizer;
}

}  // namespace halyard::util
