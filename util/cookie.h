// Request cookies: parsing the "Cookie" header into name and value pairs
// and writing them back in the same form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "util/http_header.h"

namespace halyard::util {

struct Cookie {
  std::string name;
  std::string value;
  // The value arrived in double quotes; it is written back quoted.
  bool quoted = false;

  // "name=value" as a request carries it: characters not allowed in a value
  // are dropped, and the value is put in double quotes when it was quoted or
  // holds a space or a comma. Empty when the name is not a valid token.
  std::string String() const;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// Whether name is a non-empty HTTP token.
bool IsCookieNameValid(std::string_view name);

// The cookies of every "Cookie" value of header, in order; only those named
// filter when it is not empty. Pieces without a valid name or with a value
// holding characters not allowed in cookie values are dropped.
std::vector<Cookie> ReadCookies(const Header& header, std::string_view filter = {});

// A cookie as ReadCookies reads it, its name and value viewing the header's
// text: valid until the header changes.
struct CookieView {
  std::string_view name;
  std::string_view value;
  bool quoted = false;
};

// ReadCookies without copies, for the checks every request makes; a
// browser's few cookies stay inline.
using CookieViews = boost::container::small_vector<CookieView, 8>;
CookieViews ReadCookieViews(const Header& header, std::string_view filter = {});

// Whether header carries a cookie named name that ReadCookies would read:
// the search ends at the first.
bool HasCookie(const Header& header, std::string_view name);

// The cookie of one piece of a "Cookie" line (the text between two
// semicolons), as ReadCookies reads it; none for a piece it drops.
std::optional<CookieView> ParseCookiePiece(std::string_view piece);

}  // namespace halyard::util
