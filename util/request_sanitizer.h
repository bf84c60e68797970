// Keeps the server's own credentials (authentication headers, session and
// XSRF cookies, trusted-proxy identity headers) away from content processes.
// The lists are filled while the server starts and only read afterwards:
// there is no lock, so never change them once requests are served.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "util/http_header.h"

namespace halyard::util {

class RequestSanitizer {
 public:
  // Blocks the header name (canonical form).
  void AddHeader(std::string_view name);
  // AddHeader for every non-empty name.
  void AddHeaders(std::initializer_list<std::string_view> names);
  // Blocks the cookie name (exact case) and its "-legacy" twin, which the
  // server sets beside each of its cookies when same-site is "None".
  void AddCookie(std::string_view name);

  bool HasHeader(std::string_view name) const;
  bool HasCookie(std::string_view name) const;

  // A copy of in without blocked headers and cookies, names canonical. The
  // blocked headers are looked up as in stores them, which for a received
  // request is the canonical form. No "Cookie" header is left when every
  // cookie was blocked.
  Header SanitizeHeaders(const Header& in) const;
  // Removes blocked headers and cookies from *header in place; null is left
  // alone.
  void SanitizeRequest(Header* header) const;

 private:
  void rebuildCookies(Header& header) const;

  std::set<std::string, std::less<>> headers_;
  // Bit n set: a blocked name is n bytes long (bit 63: 63 or longer). Most
  // names a request carries have no blocked name's length, and canonical
  // forms keep the length: they are answered without a look-up.
  uint64_t headerLengths_ = 0;
  std::set<std::string, std::less<>> cookies_;
};

// A sanitizer that blocks nothing yet.
RequestSanitizer NewRequestSanitizer();

// The process-wide sanitizer, empty until the session, filter and
// configuration components add their names at start-up.
RequestSanitizer& DefaultRequestSanitizer();

}  // namespace halyard::util
