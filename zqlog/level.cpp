/*
 * Converts between configured names, level ranks and the words written in lines. Settings pass
 * through UnmarshalText, which upper-cases and checks them; getLevel then matches the stored text
 * exactly, and Compare works on the ranks it returns.
 */
#include "zqlog/level.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "util/fmt.h"

namespace halyard::zqlog {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // std::toupper is undefined for negative values other than EOF, so each byte goes through
  // unsigned char first.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The order here is the order in which the error message lists the names.
constexpr std::array<std::string_view, 5> kLevelNames = {LogLevelTrace, LogLevelDebug, LogLevelInfo, LogLevelWarn,
                                                         LogLevelError};

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

Level getLevel(const LogLevel& level) {
  const std::string& t = level.String();
  if (t == LogLevelTrace) return Level::Trace;
  if (t == LogLevelDebug) return Level::Debug;
  if (t == LogLevelWarn) return Level::Warn;
  if (t == LogLevelError) return Level::Error;
  // "INFO" itself has no test above and ends here with the unknown names.
  return Level::Info;
}

Status LogLevel::UnmarshalText(std::string_view text) {
  std::string up = upper(text);
  if (std::find(kLevelNames.begin(), kLevelNames.end(), up) == kLevelNames.end()) {
    std::vector<std::string> allowed(kLevelNames.begin(), kLevelNames.end());
    return Unexpected(Errorf("invalid Log Level value '%s'. Allowed values are %v", text, allowed));
  }
  // Assigned only after the check, so a rejected text leaves the earlier value in place.
  text_ = std::move(up);
  return Ok();
}

// ERROR against INFO is 2 against 4, giving -1. An unknown name ranks as INFO, so "bogus" and
// "INFO" compare as 0 although operator== tells them apart.
int LogLevel::Compare(const LogLevel& other) const {
  int a = static_cast<int>(getLevel(*this));
  int b = static_cast<int>(getLevel(other));
  return a < b ? -1 : (a > b ? 1 : 0);
}

Status OutputFormat::UnmarshalText(std::string_view text) {
  std::string up = upper(text);
  if (up != FormatJSON && up != FormatText) {
    std::vector<std::string> allowed = {std::string(FormatJSON), std::string(FormatText)};
    return Unexpected(Errorf("invalid Format value '%s'. Allowed values are %v", text, allowed));
  }
  text_ = std::move(up);
  return Ok();
}

}  // namespace halyard::zqlog
