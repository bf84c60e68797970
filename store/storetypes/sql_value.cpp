#include "store/storetypes/sql_value.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/timefmt.h"

namespace halyard::store {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Wall clock of t shifted by offset: date, time of day and nanoseconds.
struct Civil {
  int year;
  unsigned month, day;
  int64_t hour, minute, second, nanos;
};

Civil ToCivil(TimePoint t, int offsetSeconds) {
  auto shifted = std::chrono::time_point_cast<nanoseconds>(t) + std::chrono::seconds(offsetSeconds);
  auto dp = std::chrono::floor<days>(shifted);
  std::chrono::year_month_day ymd{dp};
  int64_t ns = (shifted - dp).count();
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = ns / 3600'000'000'000LL;
  ns %= 3600'000'000'000LL;
  c.minute = ns / 60'000'000'000LL;
  ns %= 60'000'000'000LL;
  c.second = ns / 1'000'000'000LL;
  c.nanos = ns % 1'000'000'000LL;
  return c;
}

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int n = static_cast<int>(end - buf); n < width; n++) out.push_back('0');
  out.append(buf, end);
}

// v in exactly width digits, zero-padded; v must be below 10^width.
char* putDigits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// ".fffffffff" without trailing zeros; nothing for a whole second.
char* putFraction(char* p, int64_t nanos) {
  if (nanos == 0) return p;
  *p++ = '.';
  char* frac = p;
  p = putDigits(p, nanos, 9);
  while (p > frac && p[-1] == '0') p--;
  return p;
}

// Every stored time is formatted here, two a proxied request for its hit
// and visit: the text is put together in place, in the caller's buffer.
size_t FormatCivilTo(const Civil& c, char* buf) {
  char* p = buf;
  if (c.year >= 0 && c.year <= 9999) {
    p = putDigits(p, c.year, 4);
  } else {
    std::string year;
    AppendDigits(year, c.year, 4);
    p = std::copy(year.begin(), year.end(), p);
  }
  *p++ = '-';
  p = putDigits(p, c.month, 2);
  *p++ = '-';
  p = putDigits(p, c.day, 2);
  *p++ = ' ';
  p = putDigits(p, c.hour, 2);
  *p++ = ':';
  p = putDigits(p, c.minute, 2);
  *p++ = ':';
  p = putDigits(p, c.second, 2);
  return static_cast<size_t>(putFraction(p, c.nanos) - buf);
}

std::string FormatCivil(const Civil& c) {
  char buf[kSqliteTimeBuffer];
  return std::string(buf, FormatCivilTo(c, buf));
}

bool ReadNumber(std::string_view s, size_t& pos, size_t digits, int64_t& out) {
  if (pos + digits > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < digits; i++) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  pos += digits;
  out = v;
  return true;
}

}  // namespace

std::string FormatSqliteTime(TimePoint t, int offsetSeconds) { return FormatCivil(ToCivil(t, offsetSeconds)); }

std::string_view FormatSqliteTime(TimePoint t, int offsetSeconds, std::span<char, kSqliteTimeBuffer> buf) {
  // The hit writers bind row after row of times within one second: the
  // thread keeps the last second's text and writes only the fraction anew.
  struct lastSecond {
    int64_t second = 0;
    size_t length = 0;  // 0: nothing kept
    char text[kSqliteTimeBuffer];
  };
  thread_local lastSecond last;
  const auto shifted = std::chrono::time_point_cast<nanoseconds>(t) + std::chrono::seconds(offsetSeconds);
  const auto whole = std::chrono::floor<std::chrono::seconds>(shifted);
  const int64_t second = whole.time_since_epoch().count();
  const int64_t nanos = (shifted - whole).count();
  if (last.length == 0 || last.second != second) {
    Civil c = ToCivil(t, offsetSeconds);
    c.nanos = 0;
    last.length = FormatCivilTo(c, last.text);
    last.second = second;
  }
  char* p = putFraction(std::copy_n(last.text, last.length, buf.data()), nanos);
  return {buf.data(), static_cast<size_t>(p - buf.data())};
}

std::string FormatPgTime(TimePoint t, int offsetSeconds) {
  std::string out = FormatCivil(ToCivil(t, offsetSeconds));
  int off = offsetSeconds;
  out.push_back(off < 0 ? '-' : '+');
  off = std::abs(off);
  AppendDigits(out, off / 3600, 2);
  out.push_back(':');
  AppendDigits(out, (off / 60) % 60, 2);
  return out;
}

Result<TimePoint> ParseTimeText(std::string_view s) {
  auto bad = [&] { return Unexpected(Errorf("cannot parse %q as a time", std::string(s))); };
  size_t pos = 0;
  int64_t year, month, day, hour = 0, minute = 0, second = 0, nanos = 0;
  if (!ReadNumber(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-' || !ReadNumber(s, pos, 2, month) ||
      pos >= s.size() || s[pos++] != '-' || !ReadNumber(s, pos, 2, day)) {
    return bad();
  }
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    pos++;
    if (!ReadNumber(s, pos, 2, hour) || pos >= s.size() || s[pos++] != ':' || !ReadNumber(s, pos, 2, minute)) {
      return bad();
    }
    if (pos < s.size() && s[pos] == ':') {
      pos++;
      if (!ReadNumber(s, pos, 2, second)) return bad();
      if (pos < s.size() && s[pos] == '.') {
        pos++;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (digits < 9) {
            nanos = nanos * 10 + (s[pos] - '0');
            digits++;
          }
          pos++;
        }
        if (digits == 0) return bad();
        for (; digits < 9; digits++) nanos *= 10;
      }
    }
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == ' ') pos++;
  if (pos < s.size()) {
    char sign = s[pos];
    if (sign == 'Z' || sign == 'z') {
      pos++;
    } else if (sign == '+' || sign == '-') {
      pos++;
      int64_t oh = 0, om = 0;
      if (!ReadNumber(s, pos, 2, oh)) return bad();
      if (pos < s.size() && s[pos] == ':') pos++;
      if (pos < s.size() && !ReadNumber(s, pos, 2, om)) return bad();
      offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    } else {
      return bad();
    }
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 24 || minute > 59 || second > 60) return bad();
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
            std::chrono::seconds(second) + nanoseconds(nanos) - std::chrono::seconds(offset);
  return std::chrono::time_point_cast<TimePoint::duration>(tp);
}

std::string SqlValue::TypeName() const {
  switch (kind_) {
    case Kind::Null:
      return "<nil>";
    case Kind::Int:
      return "int64";
    case Kind::Float:
      return "float64";
    case Kind::Bool:
      return "bool";
    case Kind::Text:
      return "string";
    case Kind::Blob:
      return "[]uint8";
    case Kind::Time:
      return "time.Time";
    case Kind::List:
      return "[]interface {}";
  }
  return "<nil>";
}

std::string SqlValue::String() const {
  switch (kind_) {
    case Kind::Null:
      return "<nil>";
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Float:
      return FormatFloat(f_);
    case Kind::Bool:
      return i_ ? "true" : "false";
    case Kind::Text:
    case Kind::Blob:
      return s_;
    case Kind::Time:
      return util::FormatTime(t_, util::kRFC3339Nano, true);
    case Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < list_->size(); i++) {
        if (i) out.push_back(' ');
        out += (*list_)[i].String();
      }
      return out + "]";
    }
  }
  return "";
}

bool operator==(const SqlValue& a, const SqlValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case SqlValue::Kind::Null:
      return true;
    case SqlValue::Kind::Int:
    case SqlValue::Kind::Bool:
      return a.i_ == b.i_;
    case SqlValue::Kind::Float:
      return a.f_ == b.f_;
    case SqlValue::Kind::Text:
    case SqlValue::Kind::Blob:
      return a.s_ == b.s_;
    case SqlValue::Kind::Time:
      return a.t_ == b.t_;
    case SqlValue::Kind::List:
      return *a.list_ == *b.list_;
  }
  return false;
}

namespace internal {

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

Error ConvertError(std::string_view from, const SqlValue& v, std::string_view to) {
  (void)from;
  return Errorf("converting driver.Value type %s (%q) to a %s: invalid syntax", v.TypeName(), v.String(),
                std::string(to));
}

Error NullError(std::string_view to) { return Errorf("converting NULL to %s is unsupported", std::string(to)); }

namespace {
template <class N>
bool ParseWhole(std::string_view s, N& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}
}  // namespace

Result<int64_t> ParseInt(const SqlValue& v, std::string_view to) {
  switch (v.kind()) {
    case SqlValue::Kind::Int:
      return v.AsInt();
    case SqlValue::Kind::Null:
      return Unexpected(NullError(to));
    case SqlValue::Kind::Float: {
      double f = v.AsFloat();
      if (std::trunc(f) == f && f >= -9.2e18 && f <= 9.2e18) return static_cast<int64_t>(f);
      break;
    }
    case SqlValue::Kind::Text:
    case SqlValue::Kind::Blob: {
      int64_t n = 0;
      if (ParseWhole(v.AsText(), n)) return n;
      break;
    }
    default:
      break;
  }
  return Unexpected(ConvertError("", v, to));
}

Result<uint64_t> ParseUint(const SqlValue& v, std::string_view to) {
  if (v.kind() == SqlValue::Kind::Int && v.AsInt() >= 0) return static_cast<uint64_t>(v.AsInt());
  if (v.IsNull()) return Unexpected(NullError(to));
  if (v.kind() == SqlValue::Kind::Text || v.kind() == SqlValue::Kind::Blob) {
    uint64_t n = 0;
    if (ParseWhole(v.AsText(), n)) return n;
  }
  return Unexpected(ConvertError("", v, to));
}

Result<double> ParseFloat(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValue::Kind::Float:
      return v.AsFloat();
    case SqlValue::Kind::Int:
      return static_cast<double>(v.AsInt());
    case SqlValue::Kind::Null:
      return Unexpected(NullError("float64"));
    case SqlValue::Kind::Text:
    case SqlValue::Kind::Blob: {
      const std::string& s = v.AsText();
      char* end = nullptr;
      double f = std::strtod(s.c_str(), &end);
      if (!s.empty() && end == s.c_str() + s.size()) return f;
      break;
    }
    default:
      break;
  }
  return Unexpected(ConvertError("", v, "float64"));
}

Result<bool> ParseBool(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValue::Kind::Bool:
      return v.AsBool();
    case SqlValue::Kind::Int:
      if (v.AsInt() == 0 || v.AsInt() == 1) return v.AsInt() == 1;
      break;
    case SqlValue::Kind::Null:
      return Unexpected(NullError("bool"));
    case SqlValue::Kind::Text:
    case SqlValue::Kind::Blob: {
      const std::string& s = v.AsText();
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
      break;
    }
    default:
      break;
  }
  return Unexpected(ConvertError("", v, "bool"));
}

Result<std::string> ToText(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValue::Kind::Null:
      return Unexpected(NullError("string"));
    case SqlValue::Kind::List:
      return Unexpected(ConvertError("", v, "string"));
    default:
      return v.String();
  }
}

Result<TimePoint> ToTime(const SqlValue& v) {
  if (v.kind() == SqlValue::Kind::Time) return v.AsTime();
  if (v.kind() == SqlValue::Kind::Text) {
    auto t = ParseTimeText(v.AsText());
    if (t) return t;
  }
  return Unexpected(Errorf("unsupported Scan, storing driver.Value type %s into type *time.Time", v.TypeName()));
}

}  // namespace internal
}  // namespace halyard::store
