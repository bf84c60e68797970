#include "util/bytesize.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "util/fmt.h"

namespace halyard::util {
namespace {

struct Prefix {
  std::string_view unit;
  double factor;
};

// The key is the unit after lower-casing and removing one trailing "b".
constexpr Prefix prefixMap[] = {
    {"", 1},
    {"k", 1e3},
    {"m", 1e6},
    {"g", 1e9},
    {"t", 1e12},
    {"p", 1e15},
    {"e", 1e18},
    {"ki", 1024.0},
    {"mi", 1048576.0},
    {"gi", 1073741824.0},
    {"ti", 1099511627776.0},
    {"pi", 1125899906842624.0},
    {"ei", 1152921504606846976.0},
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A decimal floating-point number: sign, digits, fraction, exponent. The
// hexadecimal, infinity and NaN forms are refused; no size is written so.
bool ParseNumber(std::string_view s, double& out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.')) {
    return false;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (end != digits.data() + digits.size()) return false;
  // from_chars leaves v unset out of range; strtod gives the infinity (refused
  // later as too large) or the zero an underflow means.
  if (ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace

Result<int64_t> ParseByteSize(std::string_view s) {
  size_t last = std::string_view::npos;
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      last = i - 1;
      break;
    }
  }
  if (last == std::string_view::npos) {
    return Unexpected(Errorf("Byte-size must include a number: %s", s));
  }
  std::string_view number = TrimSpace(s.substr(0, last + 1));
  std::string_view unit = TrimSpace(s.substr(last + 1));

  double value = 0;
  if (!ParseNumber(number, value)) {
    return Unexpected(Errorf("Cannot parse byte-size number: %s", s));
  }

  std::string key;
  key.reserve(unit.size());
  for (char c : unit) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!key.empty() && key.back() == 'b') key.pop_back();

  for (const Prefix& p : prefixMap) {
    if (p.unit == key) {
      double product = std::round(value * p.factor);
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!(product < 9223372036854775808.0 && product >= -9223372036854775808.0)) {
        return Unexpected(Errorf("Byte-size out of range: %s", s));
      }
      return static_cast<int64_t>(product);
    }
  }
  return Unexpected(Errorf("Unknown byte-size unit: %s", s));
}

}  // namespace halyard::util
