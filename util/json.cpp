/*
 * Writes JSON by appending to a caller's string, and reads it behind a depth check. Two recursive
 * writers, encode for nlohmann values and encodeValue for Value, share the helpers for strings,
 * floats and base64, so their conventions agree. Only encodeValue can fail, and then only when its
 * options reject non-finite floats or ask for object text to be checked. Parsing runs
 * CheckJSONDepth over the raw text first, and J::parse sees only text that passed.
 */
#include "util/json.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "util/encoding.h"
#include "util/fmt.h"
#include "util/utf8.h"

namespace halyard::util {

namespace {

void appendBase64(std::string& out, std::string_view in) {
  out.push_back('"');
  AppendBase64(out, in);
  out.push_back('"');
}

void appendFloat(std::string& out, double f, int bits) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  out += FormatJSONFloat(f, bits);
}

// Serves both json and ordered_json: items() yields members in the container's own order, so
// nothing is sorted here. It recurses once per nesting level, with no bound of its own.
template <class J>
void encode(std::string& out, const J& j, bool html) {
  using nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(j.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(j.template get<uint64_t>());
      return;
    case value_t::number_float:
      appendFloat(out, j.template get<double>(), 64);
      return;
    case value_t::string:
      AppendJSONString(out, j.template get_ref<const typename J::string_t&>(), html);
      return;
    case value_t::binary: {
      const auto& bin = j.get_binary();
      appendBase64(out, std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      return;
    }
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        encode(out, e, html);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, k, html);
        out.push_back(':');
        encode(out, v, html);
      }
      out.push_back('}');
      return;
    }
  }
}

Status appendValueFloat(std::string& out, double f, int bits, const JSONOptions& opts) {
  if (!std::isfinite(f) && opts.rejectNonFinite) {
    return Unexpected(Errorf("json: unsupported value: %s", FormatFloat(f, 'g', -1, bits)));
  }
  appendFloat(out, f, bits);
  return Ok();
}

// Compacts JSON text an object produced itself, escaping inside its strings
// as everywhere else; the text must be valid.
Status appendCompactRaw(std::string& out, std::string_view raw, bool html) {
  // The loop below relies on this check: in valid text a backslash inside a string has a byte
  // after it, so raw[++i] stays in range, and whitespace outside strings carries no meaning.
  if (!nlohmann::json::accept(raw)) {
    return Unexpected(Errorf("json: error calling MarshalJSON: invalid JSON %q", raw));
  }
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      // The escaped byte goes out with its backslash, so an escaped quote is not taken for the end
      // of the string.
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out.push_back(kHexDigits[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    } else if (raw.substr(i, 3) == "\xE2\x80\xA8" || raw.substr(i, 3) == "\xE2\x80\xA9") {
      // The two separators take three bytes and differ only in the last; together with the loop's
      // own ++i, adding 2 passes the whole sequence.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return Ok();
}

Status encodeValue(std::string& out, const Value& v, const JSONOptions& opts) {
  const bool html = opts.escapeHTML;
  switch (v.kind()) {
    case Value::Kind::Nil:
      out += "null";
      return Ok();
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return Ok();
    case Value::Kind::Int:
    case Value::Kind::Duration:
      out += std::to_string(v.AsInt());
      return Ok();
    case Value::Kind::Uint:
      out += std::to_string(v.AsUint());
      return Ok();
    case Value::Kind::Float:
      // The width decides the shortest digits: 0.1f prints as 0.1 at 32 bits, but would print as
      // 0.10000000149011612 at 64.
      return appendValueFloat(out, v.AsFloat(), v.Bits() == 32 ? 32 : 64, opts);
    case Value::Kind::String:
      AppendJSONString(out, v.AsString(), html);
      return Ok();
    case Value::Kind::Bytes:
      appendBase64(out, v.AsString());
      return Ok();
    case Value::Kind::Error:
      AppendJSONString(out, v.AsError().Message(), html);
      return Ok();
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        // A failure ends the walk at once and leaves the text written so far in out, here with its
        // '[' unclosed.
        HY_TRY(encodeValue(out, e, opts));
      }
      out.push_back(']');
      return Ok();
    }
    case Value::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {  // std::map: already in byte order
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, k, html);
        out.push_back(':');
        HY_TRY(encodeValue(out, e, opts));
      }
      out.push_back('}');
      return Ok();
    }
    case Value::Kind::Object:
      if (auto js = v.AsObject().JSON()) {
        if (opts.checkObjectJSON) return appendCompactRaw(out, *js, html);
        out += *js;
      } else {
        AppendJSONString(out, v.AsObject().String(), html);
      }
      return Ok();
  }
  out += "null";
  return Ok();
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool html) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe =
          b >= 0x20 && b != '"' && b != '\\' && !(html && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        i++;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out.push_back(kHexDigits[b >> 4]);
          out.push_back(kHexDigits[b & 0xF]);
          break;
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // The size tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // copied unchanged. Only the one bad byte is skipped, so decoding resumes at the next.
    if (r.rune == kRuneError && r.size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s, start, i - start);
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

std::string JSONQuote(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s, escapeHTML);
  return out;
}

std::string FormatJSONFloat(double f, int bits) {
  double a = std::fabs(f);
  char form = 'f';
  // Zero would otherwise count as below 1e-6 and take the exponent form.
  if (a != 0) {
    if (bits == 32) {
      // Compared in float width because 1e-6f, widened to double, is slightly less than 1e-6 and
      // would wrongly take the exponent form.
      auto a32 = static_cast<float>(a);
      if (a32 < 1e-6f || a32 >= 1e21f) form = 'e';
    } else if (a < 1e-6 || a >= 1e21) {
      form = 'e';
    }
  }
  std::string s = FormatFloat(f, form, -1, bits);
  if (form == 'e') {
    // Go trims "e-07" to "e-7" but keeps "e+21".
    size_t n = s.size();
    // Looks at the last four bytes: 1e-07 loses its 0 and becomes 1e-7, while 1e-10 has a 1 in
    // that place and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

std::string MarshalJSON(const nlohmann::json& j, bool escapeHTML) {
  std::string out;
  encode(out, j, escapeHTML);
  return out;
}

std::string MarshalJSON(const nlohmann::ordered_json& j, bool escapeHTML) {
  std::string out;
  encode(out, j, escapeHTML);
  return out;
}

Status AppendValueJSON(std::string& out, const Value& v, const JSONOptions& opts) { return encodeValue(out, v, opts); }

std::string ValueToJSON(const Value& v, bool escapeHTML) {
  std::string out;
  JSONOptions opts;
  opts.escapeHTML = escapeHTML;
  (void)encodeValue(out, v, opts);  // cannot fail with these options
  return out;
}

const Error ErrJSONTooDeep = errors::New("JSON nested too deep");

// Keeps a running depth that closing brackets lower again, so siblings do not add up: [[],[]]
// reaches 2.
Status CheckJSONDepth(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string; an escape takes the byte after it along.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        // The depth is raised before the test, so exactly maxDepth levels pass.
        if (++depth > maxDepth) {
          return Unexpected(Errorf("%w: more than %d levels at offset %d", ErrJSONTooDeep, maxDepth, i));
        }
        break;
      case ']':
      case '}':
        // Without this test a stray closing bracket would wrap the unsigned depth and upset the
        // later counts.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

namespace {

template <class J>
Result<J> parseBounded(std::string_view text) {
  // Must come before J::parse, so that no value is built from text that is too deep. The catch
  // below turns the parser's exception into a returned error, so callers receive both failures the
  // same way.
  HY_TRY(CheckJSONDepth(text));
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(errors::New(e.what()));
  }
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text) { return parseBounded<nlohmann::json>(text); }

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return parseBounded<nlohmann::ordered_json>(text);
}

}  // namespace halyard::util
