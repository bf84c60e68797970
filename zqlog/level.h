// Log levels and line formats as the settings name them, and the level order
// every logger tests against before it formats anything.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::zqlog {

// Levels in rank order: a logger set to L writes every entry whose rank is at
// most L's, so panic and fatal entries are always written.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// The word written in lines: "panic", "fatal", "error", "warning", "info",
// "debug", "trace".
std::string_view LevelWord(Level level);

// A level as configured: "TRACE", "DEBUG", "INFO", "WARN" or "ERROR". Any
// other text, the empty one included, acts as INFO.
class LogLevel {
 public:
  LogLevel() = default;
  LogLevel(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit like Go's string type
  LogLevel(std::string_view text) : text_(text) {}        // NOLINT
  LogLevel(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  // Accepts the five names in any case and stores the upper-case form;
  // fails with "invalid Log Level value '...'. Allowed values are [...]".
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  // -1, 0 or 1 as this level is less, equally or more verbose than other.
  int Compare(const LogLevel& other) const;

  friend bool operator==(const LogLevel&, const LogLevel&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view LogLevelTrace = "TRACE";
inline constexpr std::string_view LogLevelDebug = "DEBUG";
inline constexpr std::string_view LogLevelInfo = "INFO";
inline constexpr std::string_view LogLevelWarn = "WARN";
inline constexpr std::string_view LogLevelError = "ERROR";

// The platform level of a configured level, by exact comparison: "debug"
// in lower case is INFO.
Level getLevel(const LogLevel& level);

// A line format: exactly "JSON" selects JSON lines, every other text TEXT.
class OutputFormat {
 public:
  OutputFormat() = default;
  OutputFormat(std::string text) : text_(std::move(text)) {}  // NOLINT
  OutputFormat(std::string_view text) : text_(text) {}        // NOLINT
  OutputFormat(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  // Accepts "JSON" or "TEXT" in any case and stores the upper-case form.
  [[nodiscard]] Status UnmarshalText(std::string_view text);

  friend bool operator==(const OutputFormat&, const OutputFormat&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view FormatJSON = "JSON";
inline constexpr std::string_view FormatText = "TEXT";

}  // namespace halyard::zqlog
