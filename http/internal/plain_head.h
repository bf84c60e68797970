// A request head split without Beast's parser when it is plain: whole in
// the buffer, a request line of the usual form, one Host, no field that the
// parser acts on but at most one Content-Length of plain digits. Beast reads
// a head a byte at a time, and a browser's cookie line makes that the
// costliest step of a small request. Such a head's body is the length it
// declares (none without one), and it is kept alive by its version alone,
// as the parser would find. Anything else is left to Beast, so its rules
// and errors stand as they are.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

#include "http/internal/bounded_parser.h"
#include "util/http_header.h"
#include "util/text_helpers.h"

namespace halyard::http::internal {

struct PlainField {
  std::string_view name;
  std::string_view value;
};

// Beyond this many fields a head is left to Beast: the split keeps them on
// the stack.
inline constexpr size_t kMaxPlainFields = 48;

struct PlainHead {
  size_t size = 0;        // the head's bytes, its empty last line included
  std::string_view line;  // the request line and its CRLF
  // The request line's parts, as the parser gives them.
  std::string_view method;
  std::string_view target;
  unsigned version = 0;  // 10 or 11
  // The body's length, when a Content-Length gives it.
  bool sized = false;
  uint64_t length = 0;
  size_t count = 0;
  PlainField field(size_t i) const {
    return {std::string_view(raw[i].name, raw[i].nameSize), std::string_view(raw[i].value, raw[i].valueSize)};
  }

  // Left unset until filled: a head is split for every request.
  struct Raw {
    const char* name;
    const char* value;
    uint32_t nameSize;
    uint32_t valueSize;
  } raw[kMaxPlainFields];
};

namespace plain {

inline bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// The first byte from p on, before end, that is below 0x20 (tab included)
// or DEL; end when there is none. A line's end is the first of them in a
// plain head, so one pass finds the end and checks the text before it,
// sixteen bytes a step where the processor has the instructions.
inline const char* firstControl(const char* p, const char* end) {
#if defined(__SSE2__)
  // Unsigned x < 0x20 exactly where min(x, 0x1f) is x.
  auto bad = [](const char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x),
                        _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f)));
  };
  // A cookie line runs to hundreds of bytes: four blocks are tested
  // together, and the block that holds the byte is found after.
  for (; end - p >= 64; p += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(bad(p), bad(p + 16)), _mm_or_si128(bad(p + 32), bad(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; end - p >= 16; p += 16) {
    if (const int mask = _mm_movemask_epi8(bad(p)); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p < end; p++) {
    if (isControl(*p)) return p;
  }
  return end;
}

// Digits only, and few enough that no sum overflows: any other form, a
// list of lengths included, is the parser's to judge.
inline bool plainLength(std::string_view value, uint64_t& out) {
  if (value.empty() || value.size() > 15) return false;
  uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  out = n;
  return true;
}

// The names Beast's parser acts on (framing, keep-alive, upgrade) and the
// one the listener does (a continue); these heads keep the parser's path,
// but for one plain Content-Length (see SplitPlainHead).
inline bool actedOn(std::string_view name) {
  switch (name.size()) {
    case 6:
      return util::EqualFoldASCII(name, "expect");
    case 7:
      return util::EqualFoldASCII(name, "upgrade");
    case 10:
      return util::EqualFoldASCII(name, "connection");
    case 14:
      return util::EqualFoldASCII(name, "content-length");
    case 16:
      return util::EqualFoldASCII(name, "proxy-connection");
    case 17:
      return util::EqualFoldASCII(name, "transfer-encoding");
    default:
      return false;
  }
}

// Splits a request line (its CRLF included, and no control byte or DEL
// before it, as lineEnd found) of a method token, a target and HTTP/1.0 or
// HTTP/1.1, each after one space; any other form is the parser's to judge.
inline bool splitRequestLine(std::string_view line, PlainHead& out) {
  size_t i = 0;
  while (i < line.size() && util::IsTokenChar(line[i])) i++;
  if (i == 0 || i == line.size() || line[i] != ' ') return false;
  out.method = line.substr(0, i);
  const size_t at = ++i;
  // The parser's target characters: printable ASCII but the space, and
  // every byte from 0x80. With no control byte before the CR, the target
  // ends at the next space.
  i = line.find(' ', at);
  if (i == at || i == std::string_view::npos) return false;
  out.target = line.substr(at, i - at);
  const std::string_view version = line.substr(i + 1);
  if (version == "HTTP/1.1\r\n") {
    out.version = 11;
  } else if (version == "HTTP/1.0\r\n") {
    out.version = 10;
  } else {
    return false;
  }
  return true;
}

}  // namespace plain

// Splits the head at the start of in into out; false when it is not plain
// or not whole yet, or would take limit bytes or more (out is then no head
// to use). The views point into in.
inline bool SplitPlainHead(std::string_view in, size_t limit, PlainHead& out) {
  if (limit == 0) return false;
  if (in.size() >= limit) in = in.substr(0, limit - 1);
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  // Any other control byte before the line's end is the parser's to judge.
  auto lineEnd = [end](const char* from) -> const char* {
    const char* cr = plain::firstControl(from, end);
    return end - cr >= 2 && cr[0] == '\r' && cr[1] == '\n' ? cr : nullptr;
  };
  const char* cr = lineEnd(begin);
  if (cr == nullptr) return false;
  out.line = std::string_view(begin, static_cast<size_t>(cr + 2 - begin));
  if (!plain::splitRequestLine(out.line, out)) return false;
  out.count = 0;
  out.sized = false;
  out.length = 0;
  size_t hosts = 0;
  const char* p = cr + 2;
  for (;;) {
    if (end - p < 2) return false;
    if (p[0] == '\r') {
      if (p[1] != '\n') return false;
      p += 2;
      break;
    }
    // A folded line continues the last value: Beast joins it.
    if (p[0] == ' ' || p[0] == '\t') return false;
    cr = lineEnd(p);
    if (cr == nullptr) return false;
    const char* colon = p;
    while (colon < cr && util::IsTokenChar(*colon)) colon++;
    if (colon == p || colon == cr || *colon != ':') return false;
    const std::string_view name(p, static_cast<size_t>(colon - p));
    std::string_view value(colon + 1, static_cast<size_t>(cr - colon - 1));
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (plain::actedOn(name)) {
      if (name.size() != 14 || out.sized || !plain::plainLength(value, out.length)) return false;
      out.sized = true;
    }
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) return false;
    if (name.size() == 4 && util::EqualFoldASCII(name, "host")) hosts++;
    if (out.count == kMaxPlainFields) return false;
    out.raw[out.count++] = PlainHead::Raw{name.data(), value.data(), static_cast<uint32_t>(name.size()),
                                          static_cast<uint32_t>(value.size())};
    p = cr + 2;
  }
  // No Host, or two: Beast's path answers them.
  if (hosts != 1) return false;
  out.size = static_cast<size_t>(p - begin);
  return true;
}

}  // namespace halyard::http::internal
