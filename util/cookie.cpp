#include "util/cookie.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/http_header.h"
#include "util/same_text.h"

namespace halyard::util {
namespace {

constexpr bool cookieValueByteAllowed(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// A table, one load a byte: a session cookie's few hundred bytes are
// checked on every request.
constexpr std::array<bool, 256> kCookieValueByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = cookieValueByteAllowed(static_cast<unsigned char>(b));
  return t;
}();

inline bool ValidCookieValueByte(char c) { return kCookieValueByte[static_cast<unsigned char>(c)]; }

bool validCookieValue(std::string_view value) {
  const char* p = value.data();
  const char* const end = p + value.size();
#ifdef __SSE2__
  // Sixteen bytes a step: a session cookie's several hundred bytes are
  // checked on every signed-in request. A byte is allowed when, less 0x20,
  // it is at most 0x5e (0x20 to 0x7e), and it is none of the three marks.
  const __m128i low = _mm_set1_epi8(0x20);
  const __m128i span = _mm_set1_epi8(0x5e);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i semi = _mm_set1_epi8(';');
  const __m128i slash = _mm_set1_epi8('\\');
  const auto blockValid = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i shifted = _mm_sub_epi8(v, low);
    const __m128i inRange = _mm_cmpeq_epi8(_mm_max_epu8(shifted, span), span);
    const __m128i marks =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, semi)), _mm_cmpeq_epi8(v, slash));
    return _mm_movemask_epi8(_mm_andnot_si128(marks, inRange)) == 0xffff;
  };
  if (end - p >= 16) {
    for (; end - p >= 16; p += 16) {
      if (!blockValid(p)) return false;
    }
    // The last sixteen bytes, overlapping the block before: no byte loop
    // for the rest.
    return p == end || blockValid(end - 16);
  }
#endif
  bool valid = true;
  for (; p != end; ++p) valid &= ValidCookieValueByte(*p);
  return valid;
}

}  // namespace

bool IsCookieNameValid(std::string_view name) {
  // Every byte without an early exit: names are short.
  bool valid = !name.empty();
  for (char c : name) valid &= IsTokenChar(c);
  return valid;
}

std::string Cookie::String() const {
  if (!IsCookieNameValid(name)) return {};
  std::string v;
  v.reserve(value.size());
  for (char c : value) {
    if (ValidCookieValueByte(c)) v.push_back(c);
  }
  std::string out = name + "=";
  if (!v.empty() && (quoted || v.find_first_of(" ,") != std::string::npos)) {
    out += '"' + v + '"';
  } else {
    out += v;
  }
  return out;
}

namespace {

// The cookie of one piece between semicolons, added to out when it is
// valid and, with a filter, of that name.
void readPiece(std::string_view piece, std::string_view filter, CookieViews& out) {
  std::string_view part = TrimASCIISpace(piece);
  if (part.empty()) return;
  size_t eq = part.find('=');
  std::string_view name = TrimASCIISpace(part.substr(0, eq));
  // The filter first: a lookup of one cookie checks only its own bytes.
  if (!filter.empty() && filter != name) return;
  if (!IsCookieNameValid(name)) return;
  std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
  bool quoted = false;
  if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    quoted = true;
  }
  if (!validCookieValue(value)) return;
  out.push_back(CookieView{name, value, quoted});
}

// The cookies of one line, added to out.
void readLine(std::string_view line, std::string_view filter, CookieViews& out) {
  std::string_view rest = TrimASCIISpace(line);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    readPiece(rest.substr(0, semi), filter, out);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
}

// readLine with a filter, reading only the pieces that hold the name: a
// browser's line carries many cookies, and a request looks up one or two.
// A piece holds the name somewhere when it names that cookie, so the pieces
// found by a search are the only ones that can match.
// With first, only up to the first cookie found.
void findInLine(std::string_view line, std::string_view name, CookieViews& out, bool first = false) {
  size_t from = 0;
  while (from < line.size() && !(first && !out.empty())) {
    const void* hit = ::memmem(line.data() + from, line.size() - from, name.data(), name.size());
    if (hit == nullptr) return;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
    const size_t before = line.rfind(';', at);
    const size_t begin = before == std::string_view::npos ? 0 : before + 1;
    const size_t end = std::min(line.find(';', at), line.size());
    readPiece(line.substr(begin, end - begin), name, out);
    from = end + 1;
  }
}

// The last single cookie line this thread read whole: a copy of its text
// and its cookies as places in it. A browser sends the same line request
// after request, so a whole read (the sanitizer's, for content) mostly
// costs a comparison instead of a parse. Keyed by the text itself, so it is
// never stale; compared in constant time, as the text holds someone's
// session. Lookups of one cookie search the line instead.
struct placedCookie {
  uint32_t nameAt = 0, nameSize = 0, valueAt = 0, valueSize = 0;
  bool quoted = false;
};
struct lastLine {
  std::string text;
  boost::container::small_vector<placedCookie, 8> cookies;
};
thread_local lastLine last;

std::string_view placed(std::string_view line, uint32_t at, uint32_t size) {
  return size == 0 ? std::string_view() : line.substr(at, size);
}

}  // namespace

bool HasCookie(const Header& header, std::string_view name) {
  CookieViews found;
  for (const std::string& line : header.Values("Cookie")) {
    findInLine(line, name, found, true);
    if (!found.empty()) return true;
  }
  return false;
}

std::optional<CookieView> ParseCookiePiece(std::string_view piece) {
  CookieViews one;
  readPiece(piece, {}, one);
  if (one.empty()) return std::nullopt;
  return one.front();
}

CookieViews ReadCookieViews(const Header& header, std::string_view filter) {
  CookieViews cookies;
  const auto lines = header.Values("Cookie");
  if (!filter.empty()) {
    for (const std::string& line : lines) findInLine(line, filter, cookies);
    return cookies;
  }
  if (lines.size() != 1) {
    for (const std::string& line : lines) readLine(line, filter, cookies);
    return cookies;
  }
  const std::string_view line = lines.front();
  lastLine& l = last;
  if (SameText(line, l.text)) {
    for (const placedCookie& c : l.cookies) {
      cookies.push_back(CookieView{placed(line, c.nameAt, c.nameSize), placed(line, c.valueAt, c.valueSize), c.quoted});
    }
    return cookies;
  }
  readLine(line, filter, cookies);
  if (line.size() <= UINT32_MAX) {
    l.text.assign(line);
    l.cookies.clear();
    const auto at = [&](std::string_view v) { return static_cast<uint32_t>(v.empty() ? 0 : v.data() - line.data()); };
    for (const CookieView& c : cookies) {
      l.cookies.push_back(placedCookie{at(c.name), static_cast<uint32_t>(c.name.size()), at(c.value),
                                       static_cast<uint32_t>(c.value.size()), c.quoted});
    }
  }
  return cookies;
}

std::vector<Cookie> ReadCookies(const Header& header, std::string_view filter) {
  const CookieViews views = ReadCookieViews(header, filter);
  std::vector<Cookie> cookies;
  cookies.reserve(views.size());
  for (const CookieView& c : views) cookies.push_back(Cookie{std::string(c.name), std::string(c.value), c.quoted});
  return cookies;
}

}  // namespace halyard::util
