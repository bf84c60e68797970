// Content-type sniffing of the first bytes of a file by the WHATWG MIME
// sniffing rules, for files whose type is not known from their name.
#pragma once

#include <string>
#include <string_view>

namespace halyard::util {

// The content type of data judged from at most its first 512 bytes, such as
// "text/html; charset=utf-8", "text/xml; charset=utf-8", "image/png";
// "application/octet-stream" when nothing more specific applies.
std::string DetectContentType(std::string_view data);

}  // namespace halyard::util
