#include "logger/access/lines.h"

#include <time.h>

#include <cstdio>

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

}  // namespace

std::string EscapeQuoted(std::string_view s) {
  // Most request targets need no escape at all; quoting leaves those as they are.
  bool plain = true;
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  std::string q = GoQuote(s);
  return q.substr(1, q.size() - 2);
}

std::string ClientHost(std::string_view hostport) {
  const std::string whole(hostport);
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return whole;
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return whole;
    if (end + 1 != i) return whole;  // no port after the bracket, or junk before it
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return whole;  // a bare IPv6 address
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return whole;
  if (hostport.substr(k).find(']') != std::string_view::npos) return whole;
  return std::string(host);
}

std::string FormatCommonLogTime(std::chrono::system_clock::time_point t) {
  LocalTime lt = toLocal(t);
  long off = lt.tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const int year = lt.tm.tm_year + 1900;
  if (year < 0 || year > 9999 || off / 3600 > 99) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", lt.tm.tm_mday, kMonths[lt.tm.tm_mon],
                  year, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, sign, off / 3600, off % 3600 / 60);
    return buf;
  }
  // Written digit by digit: this runs for every access line, and the
  // formatted print costs several times more.
  std::string out = "00/Mon/0000:00:00:00 +0000";
  auto two = [&](size_t at, long v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, lt.tm.tm_mday);
  out.replace(3, 3, kMonths[lt.tm.tm_mon]);
  two(7, year / 100);
  two(9, year % 100);
  two(12, lt.tm.tm_hour);
  two(15, lt.tm.tm_min);
  two(18, lt.tm.tm_sec);
  out[21] = sign;
  two(22, off / 3600);
  two(24, off % 3600 / 60);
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

std::string BuildCommonLogLine(const RequestValues& v) {
  std::string_view user = v.URLUser.empty() ? std::string_view("-") : std::string_view(v.URLUser);
  std::string_view uri = v.RequestURI;
  // An HTTP/2 CONNECT names its target only in the authority.
  if (v.ProtoMajor == 2 && v.Method == "CONNECT") uri = v.Host;
  if (uri.empty()) uri = v.URL.empty() ? std::string_view("/") : std::string_view(v.URL);

  std::string line;
  line.reserve(96 + v.RemoteAddr.size() + uri.size());
  line += ClientHost(v.RemoteAddr);
  line += " - ";
  line += user;
  line += " [";
  line += FormatCommonLogTime(v.Time);
  line += "] \"";
  line += v.Method;
  line += ' ';
  line += EscapeQuoted(uri);
  line += ' ';
  line += v.Proto;
  line += "\" ";
  line += std::to_string(v.StatusCode);
  line += ' ';
  line += std::to_string(v.Size);
  line += '\n';
  return line;
}

std::string BuildCombinedLogLine(const RequestValues& v) {
  std::string line = BuildCommonLogLine(v);
  line.pop_back();
  line += " \"";
  line += EscapeQuoted(v.Referer);
  line += "\" \"";
  line += EscapeQuoted(v.UserAgent);
  line += "\"\n";
  return line;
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

std::string BuildJSONLogLine(const RequestValues& v) {
  accessLog e = NewAccessLogEntry(v);
  std::string line;
  line.reserve(128 + e.Endpoint.size());
  line += "{\"type\":";
  util::AppendJSONString(line, e.Type);
  line += ",\"level\":";
  util::AppendJSONString(line, e.Level);
  line += ",\"time\":";
  util::AppendJSONString(line, FormatRFC3339Nano(e.Time));
  line += ",\"endpoint\":";
  util::AppendJSONString(line, e.Endpoint);
  line += ",\"method\":";
  util::AppendJSONString(line, e.Method);
  line += ",\"size\":";
  line += std::to_string(e.Size);
  line += ",\"status\":";
  line += std::to_string(e.StatusCode);
  line += "}\n";
  return line;
}

void jsonWriteFunc(io::Writer& w, const RequestValues& v) { (void)w.Write(BuildJSONLogLine(v)); }

}  // namespace halyard::logger::access
