#include "api/value_json.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "util/fmt.h"

namespace halyard::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8Len(std::string_view s, std::size_t i, uint32_t* rune) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n;
  uint32_t r;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

void appendEscapedByte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': appendEscapedByte(out, c); break;
        default:
          if (c < 0x20) {
            appendEscapedByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const std::size_t n = utf8Len(s, i, &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

Result<std::string> formatFloat(double f, int bits) {
  if (std::isnan(f)) return Unexpected(errors::New("json: unsupported value: NaN"));
  if (std::isinf(f)) {
    return Unexpected(errors::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  const double abs = std::fabs(f);
  char verb = 'f';
  if (abs != 0) {
    if ((bits == 64 && (abs < 1e-6 || abs >= 1e21)) ||
        (bits == 32 && (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f))) {
      verb = 'e';
    }
  }
  std::string s = FormatFloat(f, verb, -1, bits);
  // 1e-07 is written 1e-7.
  const std::size_t n = s.size();
  if (verb == 'e' && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Compacts JSON text an object produced itself, escaping inside its strings
// as everywhere else; the text must be valid.
Result<std::string> compactRaw(std::string_view raw) {
  if (!nlohmann::json::accept(raw)) {
    return Unexpected(Errorf("json: error calling MarshalJSON: invalid JSON %q", raw));
  }
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<' || c == '>' || c == '&') {
      appendEscapedByte(out, static_cast<unsigned char>(c));
    } else if (raw.substr(i, 3) == "\xE2\x80\xA8" || raw.substr(i, 3) == "\xE2\x80\xA9") {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Status encode(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil:
      out += "null";
      return Ok();
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return Ok();
    case Value::Kind::Int:
      out += std::to_string(v.AsInt());
      return Ok();
    case Value::Kind::Uint:
      out += std::to_string(v.AsUint());
      return Ok();
    case Value::Kind::Float: {
      HY_TRY_ASSIGN(std::string f, formatFloat(v.AsFloat(), v.Bits()));
      out += f;
      return Ok();
    }
    case Value::Kind::String:
      appendQuoted(out, v.AsString());
      return Ok();
    case Value::Kind::Bytes:
      out += '"';
      out += base64(v.AsString());
      out += '"';
      return Ok();
    case Value::Kind::Error:
      appendQuoted(out, v.AsError().Message());
      return Ok();
    case Value::Kind::Duration:
      out += std::to_string(v.AsDuration().ns);
      return Ok();
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out += ',';
        first = false;
        HY_TRY(encode(out, item));
      }
      out += ']';
      return Ok();
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, key);
        out += ':';
        HY_TRY(encode(out, item));
      }
      out += '}';
      return Ok();
    }
    case Value::Kind::Object: {
      if (auto raw = v.AsObject().JSON()) {
        HY_TRY_ASSIGN(std::string compact, compactRaw(*raw));
        out += compact;
      } else {
        appendQuoted(out, v.AsObject().String());
      }
      return Ok();
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> EncodeJSON(const Value& v) {
  std::string out;
  HY_TRY(encode(out, v));
  return out;
}

std::string QuoteJSON(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

}  // namespace halyard::api
