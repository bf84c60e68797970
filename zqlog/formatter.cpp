#include "zqlog/formatter.h"

#include <cmath>

#include "util/fmt.h"

namespace halyard::zqlog {

namespace {

// Fields that would collide with the fixed keys move aside, as log readers
// expect the fixed keys to mean one thing only.
std::string fieldKey(const std::string& name) {
  if (name == "time" || name == "msg" || name == "level") return "fields." + name;
  return name;
}

bool needsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Most quoted values are plain printable ASCII: quoting them is wrapping.
bool plainPrintable(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

void appendTextValue(std::string& out, std::string_view text) {
  if (!needsQuoting(text)) {
    out += text;
  } else if (plainPrintable(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += GoQuote(text);
  }
}

void appendPair(std::string& out, std::string_view key, std::string_view text) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  appendTextValue(out, text);
}

std::string valueText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return v.AsString();
    case Value::Kind::Error:
      return v.AsError().Message();
    case Value::Kind::Int:
      if (!v.IsChar()) return std::to_string(v.AsInt());
      break;
    case Value::Kind::Uint:
      return std::to_string(v.AsUint());
    default:
      break;
  }
  return v.String();
}

// --- JSON with the conventions log collectors already parse: HTML-sensitive
// characters escaped, keys sorted, durations as nanoseconds.

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = 0;
  uint32_t r = 0;
  uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    uint32_t rune = 0;
    size_t n = utf8Len(s, i, rune);
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 0x3F];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Status appendJSONFloat(std::string& out, double f, int bits) {
  if (std::isnan(f) || std::isinf(f)) {
    return Unexpected(Errorf("json: unsupported value: %s", FormatFloat(f, 'g', -1, bits)));
  }
  double abs = std::fabs(f);
  char verb = 'f';
  if (abs != 0) {
    if (bits == 32) {
      float a32 = static_cast<float>(abs);
      if (a32 < 1e-6f || a32 >= 1e21f) verb = 'e';
    } else if (abs < 1e-6 || abs >= 1e21) {
      verb = 'e';
    }
  }
  std::string s = FormatFloat(f, verb, -1, bits);
  // e-07 becomes e-7, as readers of these lines have always seen it.
  size_t n = s.size();
  if (verb == 'e' && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s[n - 2] = s[n - 1];
    s.pop_back();
  }
  out += s;
  return Ok();
}

Status appendJSONValue(std::string& out, const Value& v) {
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
      return appendJSONFloat(out, v.AsFloat(), v.Bits());
    case Value::Kind::String:
      appendJSONString(out, v.AsString());
      return Ok();
    case Value::Kind::Bytes:
      appendJSONString(out, base64(v.AsString()));
      return Ok();
    case Value::Kind::Error:
      appendJSONString(out, v.AsError().Message());
      return Ok();
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out += ',';
        first = false;
        HY_TRY(appendJSONValue(out, item));
      }
      out += ']';
      return Ok();
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, k);
        out += ':';
        HY_TRY(appendJSONValue(out, item));
      }
      out += '}';
      return Ok();
    }
    case Value::Kind::Object:
      if (auto json = v.AsObject().JSON()) {
        out += *json;
      } else {
        appendJSONString(out, v.AsObject().String());
      }
      return Ok();
  }
  out += "null";
  return Ok();
}

}  // namespace

namespace {
void appendDigits(std::string& out, long v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, hms.hours().count(), 2);
  out += ':';
  appendDigits(out, hms.minutes().count(), 2);
  out += ':';
  appendDigits(out, hms.seconds().count(), 2);
  out += '.';
  appendDigits(out, hms.subseconds().count(), 3);
  out += 'Z';
}
}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  std::string out;
  appendTimestamp(out, t);
  return out;
}

Result<std::string> UTCTextFormatter::Format(const Entry& entry) const {
  std::string out;
  out.reserve(128);
  out += "time=\"";
  appendTimestamp(out, entry.time);
  out += '"';
  appendPair(out, "level", LevelWord(entry.level));
  if (!entry.message.empty()) appendPair(out, "msg", entry.message);
  if (entry.fields != nullptr && !entry.fields->empty()) {
    bool clash = false;
    for (const auto& [k, v] : *entry.fields) {
      if (k == "time" || k == "msg" || k == "level") {
        clash = true;
        break;
      }
    }
    if (!clash) {
      for (const auto& [k, v] : *entry.fields) appendPair(out, k, valueText(v));
    } else {
      std::map<std::string, const Value*> renamed;
      for (const auto& [k, v] : *entry.fields) renamed.emplace(fieldKey(k), &v);
      for (const auto& [k, v] : renamed) appendPair(out, k, valueText(*v));
    }
  }
  out += '\n';
  return out;
}

Result<std::string> UTCJSONFormatter::Format(const Entry& entry) const {
  std::map<std::string, const Value*> keys;
  if (entry.fields != nullptr) {
    for (const auto& [k, v] : *entry.fields) keys.emplace(fieldKey(k), &v);
  }
  const Value level(LevelWord(entry.level));
  const Value msg(entry.message);
  const Value time(FormatTimestamp(entry.time));
  keys["level"] = &level;
  keys["msg"] = &msg;
  keys["time"] = &time;

  std::string out;
  out.reserve(128);
  out += '{';
  bool first = true;
  for (const auto& [k, v] : keys) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, k);
    out += ':';
    if (auto st = appendJSONValue(out, *v); !st) {
      return Unexpected(Errorf("failed to marshal fields to JSON, %w", st.error()));
    }
  }
  out += "}\n";
  return out;
}

std::shared_ptr<UTCTextFormatter> NewUTCTextFormatter() { return std::make_shared<UTCTextFormatter>(); }
std::shared_ptr<UTCJSONFormatter> NewUTCJSONFormatter() { return std::make_shared<UTCJSONFormatter>(); }

std::shared_ptr<Formatter> getFormatter(const OutputFormat& format) {
  if (format.String() == FormatJSON) return NewUTCJSONFormatter();
  return NewUTCTextFormatter();
}

}  // namespace halyard::zqlog
