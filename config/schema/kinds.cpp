#include "config/schema/kinds.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "util/fmt.h"

namespace halyard::config {

const Error ErrBlankValue = errors::New("blank value not supported for type");

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<bool> boolWord(std::string_view t) {
  std::string w = lower(t);
  if (w == "true" || w == "yes" || w == "on" || w == "1") return true;
  if (w == "false" || w == "no" || w == "off" || w == "0") return false;
  return std::nullopt;
}

std::string intKind(int bits) { return bits == 64 ? "int" : Sprintf("int%d", bits); }

// Decimal, or hexadecimal after "0x" (and "-0x"). Sets `rest` to what could
// not be parsed.
std::optional<int64_t> parseInt(std::string_view t, int bits, std::string_view& rest, bool& range) {
  range = false;
  bool neg = false;
  std::string_view s = t;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) range = true;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (i == 0) return std::nullopt;
  rest = s.substr(i);
  uint64_t limit = static_cast<uint64_t>(1) << (bits - 1);
  if (range || (!neg && v >= limit) || (neg && v > limit)) {
    range = true;
    return std::nullopt;
  }
  if (neg) return static_cast<int64_t>(~v + 1);
  return static_cast<int64_t>(v);
}

// The file reader names no cause for text that is not a number; the
// environment reader does ("invalid syntax").
Result<int64_t> parseIntText(std::string_view text, int bits, bool withCause) {
  std::string_view rest;
  bool range = false;
  auto v = parseInt(trim(text), bits, rest, range);
  if (!v) {
    if (range) return Unexpected(Errorf("failed to parse %q as %s: value out of range", std::string(text), intKind(bits)));
    if (withCause) return Unexpected(Errorf("failed to parse %q as %s: invalid syntax", std::string(text), intKind(bits)));
    return Unexpected(Errorf("failed to parse %q as %s", std::string(text), intKind(bits)));
  }
  if (!rest.empty()) {
    return Unexpected(Errorf("failed to parse %q as %s: extra characters %q", std::string(text), intKind(bits),
                             std::string(rest)));
  }
  return *v;
}

Result<double> parseFloatText(std::string_view text, bool withCause) {
  const char* syntax = withCause ? ": invalid syntax" : "";
  std::string t(trim(text));
  if (t.empty()) return Unexpected(Errorf("failed to parse %q as float64%s", std::string(text), syntax));
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(t.c_str(), &end);
  if (end == t.c_str()) return Unexpected(Errorf("failed to parse %q as float64%s", std::string(text), syntax));
  if (errno == ERANGE) {
    return Unexpected(Errorf("failed to parse %q as float64%s", std::string(text), withCause ? ": value out of range" : ""));
  }
  if (*end != '\0') {
    return Unexpected(Errorf("failed to parse %q as float64: extra characters %q", std::string(text), std::string(end)));
  }
  return d;
}

}  // namespace

Result<bool> ParseFileBool(std::string_view text) {
  if (auto b = boolWord(text)) return *b;
  return Unexpected(Errorf("failed to parse %q as bool", std::string(text)));
}

Result<int64_t> ParseFileInt(std::string_view text, int bits) { return parseIntText(text, bits, false); }
Result<double> ParseFileFloat(std::string_view text) { return parseFloatText(text, false); }

Result<bool> ParseEnvBool(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') compact.push_back(c);
  }
  if (auto b = boolWord(compact)) return *b;
  return Unexpected(Errorf("failed to parse %s %#q", "bool", std::string(text)));
}

Result<int64_t> ParseEnvInt(std::string_view text, int bits) { return parseIntText(text, bits, true); }
Result<double> ParseEnvFloat(std::string_view text) { return parseFloatText(text, true); }

std::vector<std::string> SplitEnvList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

namespace internal {
std::string Scalar<double>::Print(double v) { return FormatFloat(v, 'g', -1); }
}  // namespace internal

Status Duration::Set(std::string_view text) {
  size_t d = text.find('d');
  if (d == std::string_view::npos) {
    HY_TRY_ASSIGN(halyard::Duration v, ParseDuration(text));
    d_ = v;
    return Ok();
  }
  // Cut at every "d": days, then an optional standard span.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t p = text.find('d', start);
    if (p == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, p - start));
    start = p + 1;
  }
  std::string days(pieces[0]);
  days += "h";
  HY_TRY_ASSIGN(halyard::Duration hours, ParseDuration(days));
  // A day count past the 64-bit nanosecond range is refused, not wrapped.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto outOfRange = [&] { return Unexpected(Errorf("time: invalid duration %s", GoQuote(text))); };
  if (hours.ns > kMax / 24 || hours.ns < -(kMax / 24)) return outOfRange();
  halyard::Duration total(hours.ns * 24);
  if (pieces.size() > 1 && !pieces[1].empty()) {
    auto rest = ParseDuration(pieces[1]);
    if (!rest) {
      d_ = total;
      return Unexpected(rest.error());
    }
    if (__builtin_add_overflow(total.ns, rest->ns, &total.ns)) return outOfRange();
  }
  d_ = total;
  return Ok();
}

std::string Duration::String() const { return DurationString(d_); }

std::string DurationToConfigString(halyard::Duration d) {
  if (d.ns == 0) return "0";
  constexpr int64_t kDay = 24LL * 3600 * 1000000000LL;
  std::string out;
  int64_t rest = d.ns;
  if (rest > kDay) {
    out = std::to_string(rest / kDay) + "d";
    rest %= kDay;
  }
  out += DurationString(halyard::Duration(rest));
  auto cut = [&](std::string_view suffix, size_t keep) {
    if (out.size() >= suffix.size() && out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.resize(out.size() - suffix.size() + keep);
    }
  };
  cut("d0s", 1);
  cut("m0s", 1);
  cut("h0m", 1);
  if (out == "1m") out = "60s";
  return out;
}

Status PortNumber::UnmarshalText(std::string_view text) {
  std::string_view rest;
  bool range = false;
  std::string_view digits = text;
  bool ok = !digits.empty() && digits.find_first_of(" \t") == std::string_view::npos &&
            digits.find("0x") == std::string_view::npos && digits.find("0X") == std::string_view::npos;
  auto v = ok ? parseInt(digits, 64, rest, range) : std::nullopt;
  if (!v || !rest.empty()) return Unexpected(Errorf("invalid port number '%s'", std::string(text)));
  if (*v < 1 || *v > 65535) return Unexpected(Errorf("%d is not a valid port number", *v));
  port_ = static_cast<int>(*v);
  return Ok();
}

Status OOMScore::UnmarshalText(std::string_view text) {
  std::string_view rest;
  bool range = false;
  bool ok = !text.empty() && text.find_first_of(" \t") == std::string_view::npos &&
            text.find("0x") == std::string_view::npos && text.find("0X") == std::string_view::npos;
  auto v = ok ? parseInt(text, 64, rest, range) : std::nullopt;
  if (!v || !rest.empty()) return Unexpected(Errorf("invalid OOMScore '%s'", std::string(text)));
  if (*v < -1000) return Unexpected(errors::New("OOMScore must be >= -1000"));
  if (*v > 1000) return Unexpected(errors::New("OOMScore must be <= 1000"));
  score_ = static_cast<int>(*v);
  return Ok();
}

std::string StringSliceType::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); i++) {
    if (i > 0) out += ",";
    out += items_[i];
  }
  return out;
}

}  // namespace halyard::config
