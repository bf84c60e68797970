// The three access-line forms and the time texts they use. Each builder
// returns one complete line, newline included.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logger/access/access_log.h"
#include "util/io.h"

namespace halyard::logger::access {

// The Common Log Format line:
// 10.1.2.3 - - [05/Mar/2024:14:07:09 +0100] "GET /x HTTP/1.1" 200 512
std::string BuildCommonLogLine(const RequestValues& v);
// The Common line followed by the quoted Referer and User-Agent.
std::string BuildCombinedLogLine(const RequestValues& v);
// The same lines appended to line, which the logger reuses between
// requests.
void AppendCommonLogLine(std::string& line, const RequestValues& v);
void AppendCombinedLogLine(std::string& line, const RequestValues& v);
void AppendJSONLogLine(std::string& line, const RequestValues& v);

// The JSON record of one request; fields in their line order.
struct accessLog {
  std::string Type = "access";
  std::string Level = "info";
  std::chrono::system_clock::time_point Time;
  std::string Endpoint;
  std::string Method;
  int64_t Size = 0;
  int StatusCode = 0;
};

accessLog NewAccessLogEntry(const RequestValues& v);
// {"type":"access","level":"info","time":...,"endpoint":...,"method":...,
// "size":...,"status":...} and a newline.
std::string BuildJSONLogLine(const RequestValues& v);
// Writes the JSON line in one write call.
void jsonWriteFunc(io::Writer& w, const RequestValues& v);

// t in local time as 05/Mar/2024:14:07:09 +0100.
std::string FormatCommonLogTime(std::chrono::system_clock::time_point t);
void AppendCommonLogTime(std::string& out, std::chrono::system_clock::time_point t);
// t in local time in RFC 3339 form with up to nine fraction digits (trailing
// zeros dropped) and Z for a zero offset.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// The quoted-part escaping of the Common and Combined lines, without the
// quotes: \" \\ \n ..., \xff for invalid UTF-8, \u or \U for other
// non-printable characters.
std::string EscapeQuoted(std::string_view s);
void AppendEscapedQuoted(std::string& out, std::string_view s);
// The host part of "host:port" (brackets removed), or the whole text when
// it cannot be split; ClientHostOf views remoteAddr.
std::string ClientHost(std::string_view remoteAddr);
std::string_view ClientHostOf(std::string_view remoteAddr);

}  // namespace halyard::logger::access
