#include "logger/access/lines.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "util/fmt.h"
#include "util/json.h"

namespace halyard::logger::access {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct LocalTime {
  struct tm tm;
  int64_t nanos;  // within the second
};

LocalTime toLocal(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  LocalTime lt{};
  lt.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &lt.tm);
  return lt;
}

void appendLocalLogTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace

namespace {

// Whether every byte of s is printable ASCII other than '"' and '\\'.
// Looked up in a table, all bytes before one test: a target is a few dozen
// bytes and nearly always plain.
bool plainQuoted(std::string_view s) {
  static constexpr std::array<uint8_t, 256> kEscaped = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; c++) t[static_cast<size_t>(c)] = c < 0x20 || c > 0x7e || c == '"' || c == '\\';
    return t;
  }();
  uint8_t escaped = 0;
  for (char c : s) escaped |= kEscaped[static_cast<unsigned char>(c)];
  return escaped == 0;
}

}  // namespace

void AppendEscapedQuoted(std::string& out, std::string_view s) {
  // Most request targets need no escape at all; quoting leaves those as they are.
  if (plainQuoted(s)) {
    out.append(s);
    return;
  }
  const std::string q = GoQuote(s);
  out.append(q, 1, q.size() - 2);
}

std::string EscapeQuoted(std::string_view s) {
  std::string out;
  AppendEscapedQuoted(out, s);
  return out;
}

std::string_view ClientHostOf(std::string_view hostport) {
  if (hostport.empty() || hostport.front() != '[') {
    // Without brackets the text splits only at its one colon, and may hold
    // no bracket at all: one look at each byte settles it.
    size_t colon = std::string_view::npos;
    for (size_t at = 0; at < hostport.size(); at++) {
      const char c = hostport[at];
      if (c == ':') {
        if (colon != std::string_view::npos) return hostport;
        colon = at;
      } else if (c == '[' || c == ']') {
        return hostport;
      }
    }
    return colon == std::string_view::npos ? hostport : hostport.substr(0, colon);
  }
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return hostport;
  size_t end = hostport.find(']');
  if (end == std::string_view::npos) return hostport;
  if (end + 1 != i) return hostport;  // no port after the bracket, or junk before it
  if (hostport.substr(1).find('[') != std::string_view::npos) return hostport;
  if (hostport.substr(end + 1).find(']') != std::string_view::npos) return hostport;
  return hostport.substr(1, end - 1);
}

std::string ClientHost(std::string_view hostport) { return std::string(ClientHostOf(hostport)); }

namespace {

// t's text, valid until the thread's next call. Every line of a second has
// the same text: the conversion to local time is most of the cost. The
// zone's names and offset are in the key, so a zone set again (tzset) is
// seen.
std::string_view commonLogTime(std::chrono::system_clock::time_point t) {
  struct Memo {
    int64_t second = 0;
    const char* names[2] = {nullptr, nullptr};
    long zone = 0;
    int daylight = 0;
    std::string text;
  };
  thread_local Memo memo;
  const int64_t second = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (memo.text.empty() || memo.second != second || memo.names[0] != ::tzname[0] || memo.names[1] != ::tzname[1] ||
      memo.zone != ::timezone || memo.daylight != ::daylight) {
    memo.text.clear();
    appendLocalLogTime(memo.text, t);
    memo.second = second;
    memo.names[0] = ::tzname[0];
    memo.names[1] = ::tzname[1];
    memo.zone = ::timezone;
    memo.daylight = ::daylight;
  }
  return memo.text;
}

}  // namespace

void AppendCommonLogTime(std::string& out, std::chrono::system_clock::time_point t) { out.append(commonLogTime(t)); }

namespace {

void appendLocalLogTime(std::string& out, std::chrono::system_clock::time_point t) {
  LocalTime lt = toLocal(t);
  long off = lt.tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const int year = lt.tm.tm_year + 1900;
  if (year < 0 || year > 9999 || off / 3600 > 99) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", lt.tm.tm_mday,
                                kMonths[lt.tm.tm_mon], year, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, sign,
                                off / 3600, off % 3600 / 60);
    out.append(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
    return;
  }
  // Written digit by digit: this runs for every access line, and the
  // formatted print costs several times more.
  char text[] = "00/Mon/0000:00:00:00 +0000";
  auto two = [&](size_t at, long v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, lt.tm.tm_mday);
  std::copy_n(kMonths[lt.tm.tm_mon], 3, text + 3);
  two(7, year / 100);
  two(9, year % 100);
  two(12, lt.tm.tm_hour);
  two(15, lt.tm.tm_min);
  two(18, lt.tm.tm_sec);
  text[21] = sign;
  two(22, off / 3600);
  two(24, off % 3600 / 60);
  out.append(text, sizeof text - 1);
}

}  // namespace

std::string FormatCommonLogTime(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendCommonLogTime(out, t);
  return out;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  LocalTime lt = toLocal(t);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                        lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (lt.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(lt.nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = lt.tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off % 3600 / 60);
    out += buf;
  }
  return out;
}

namespace {

void appendDecimal(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendCommonLogLine(std::string& line, const RequestValues& v) {
  std::string_view user = v.URLUser.empty() ? std::string_view("-") : std::string_view(v.URLUser);
  std::string_view uri = v.RequestURI;
  // An HTTP/2 CONNECT names its target only in the authority.
  if (v.ProtoMajor == 2 && v.Method == "CONNECT") uri = v.Host;
  if (uri.empty()) uri = v.URL.empty() ? std::string_view("/") : std::string_view(v.URL);
  // A target that needs escapes is rare: escaped apart, then placed as a
  // plain one is.
  std::string escaped;
  if (!plainQuoted(uri)) {
    AppendEscapedQuoted(escaped, uri);
    uri = escaped;
  }
  const std::string_view host = ClientHostOf(v.RemoteAddr);
  const std::string_view time = commonLogTime(v.Time);
  // Each number is given room for the longest it can be.
  char numbers[64];
  char* const status = numbers;
  char* end = std::to_chars(status, status + 24, v.StatusCode).ptr;
  *end = ' ';
  char* const size = end + 1;
  end = std::to_chars(size, size + 24, v.Size).ptr;
  const std::string_view tail(numbers, static_cast<size_t>(end - numbers));
  // Sized once and written in place: each append checks the room again.
  constexpr size_t kFixed = 3 + 2 + 3 + 1 + 1 + 2 + 1;  // " - ", " [", "] \"", two spaces, "\" ", "\n"
  const size_t total = host.size() + user.size() + time.size() + v.Method.size() + uri.size() + v.Proto.size() +
                       tail.size() + kFixed;
  const size_t old = line.size();
  // The size is returned as it was asked for: the library's call may pass
  // the room it made, which can be more.
  line.resize_and_overwrite(old + total, [&](char* out, size_t) {
    char* at = out + old;
    auto put = [&at](std::string_view text) {
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    };
    put(host);
    put(" - ");
    put(user);
    put(" [");
    put(time);
    put("] \"");
    put(v.Method);
    put(" ");
    put(uri);
    put(" ");
    put(v.Proto);
    put("\" ");
    put(tail);
    put("\n");
    return old + total;
  });
}

void AppendCombinedLogLine(std::string& line, const RequestValues& v) {
  AppendCommonLogLine(line, v);
  line.pop_back();
  line += " \"";
  AppendEscapedQuoted(line, v.Referer);
  line += "\" \"";
  AppendEscapedQuoted(line, v.UserAgent);
  line += "\"\n";
}

accessLog NewAccessLogEntry(const RequestValues& v) {
  accessLog e;
  e.Time = v.Time;
  e.Endpoint = v.URL;
  e.Method = v.Method;
  e.Size = v.Size;
  e.StatusCode = v.StatusCode;
  return e;
}

void AppendJSONLogLine(std::string& line, const RequestValues& v) {
  // The fields of accessLog in their order, taken from v without making one.
  static const accessLog kFixed;
  line.reserve(line.size() + 128 + v.URL.size());
  line += "{\"type\":";
  util::AppendJSONString(line, kFixed.Type);
  line += ",\"level\":";
  util::AppendJSONString(line, kFixed.Level);
  line += ",\"time\":";
  util::AppendJSONString(line, FormatRFC3339Nano(v.Time));
  line += ",\"endpoint\":";
  util::AppendJSONString(line, v.URL);
  line += ",\"method\":";
  util::AppendJSONString(line, v.Method);
  line += ",\"size\":";
  appendDecimal(line, v.Size);
  line += ",\"status\":";
  appendDecimal(line, v.StatusCode);
  line += "}\n";
}

std::string BuildCommonLogLine(const RequestValues& v) {
  std::string line;
  AppendCommonLogLine(line, v);
  return line;
}

std::string BuildCombinedLogLine(const RequestValues& v) {
  std::string line;
  AppendCombinedLogLine(line, v);
  return line;
}

std::string BuildJSONLogLine(const RequestValues& v) {
  std::string line;
  AppendJSONLogLine(line, v);
  return line;
}

void jsonWriteFunc(io::Writer& w, const RequestValues& v) { (void)w.Write(BuildJSONLogLine(v)); }

}  // namespace halyard::logger::access
