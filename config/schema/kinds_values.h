// Setting kinds for sizes, content modes, tool versions and the log settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logger/access/access_log.h"
#include "util/errors.h"
#include "util/version.h"
#include "worker/apptypes/app_mode.h"
#include "zqlog/level.h"

namespace halyard::config {

// The log settings keep the logger's own kinds.
using LogLevel = zqlog::LogLevel;
using OutputFormat = zqlog::OutputFormat;
using AccessLogFormat = logger::access::AccessLogFormat;

// A count of bytes written with an optional unit ("10 MB", "1.5GiB"). A
// failed parse stores 0.
class ByteSize {
 public:
  static constexpr bool kQuoted = false;
  ByteSize() = default;
  constexpr explicit ByteSize(int64_t bytes) : bytes_(bytes) {}
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  // The count in decimal.
  std::string String() const { return std::to_string(bytes_); }
  int64_t Get() const { return bytes_; }
  friend bool operator==(const ByteSize&, const ByteSize&) = default;

 private:
  int64_t bytes_ = 0;
};

// One content mode by its exact name. A failed parse keeps the previous mode.
class AppMode {
 public:
  AppMode() = default;
  constexpr explicit AppMode(worker::apptypes::AppMode mode) : mode_(mode) {}
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  [[nodiscard]] Status Set(std::string_view text) { return UnmarshalText(text); }
  // The mode's name; "unknown" for a number that names no mode.
  std::string String() const { return worker::apptypes::AppModeToString(mode_); }
  worker::apptypes::AppMode Mode() const { return mode_; }
  friend bool operator==(const AppMode&, const AppMode&) = default;

 private:
  worker::apptypes::AppMode mode_;
};

// A dotted tool version ("1.2.3-4") together with the text it came from.
// After a failed parse the text is kept and the version reads as unset
// (empty String, zero parts) rather than holding stale components.
class Version {
 public:
  Version() = default;
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  [[nodiscard]] Status Set(std::string_view text) { return UnmarshalText(text); }
  // Whether a non-empty text was configured.
  bool IsSet() const { return !text_.empty(); }
  // The parsed version's text; empty when nothing is configured.
  std::string String() const { return text_.empty() ? std::string() : version_.String(); }
  const Version& Get() const { return *this; }
  const util::Version& Parsed() const { return version_; }
  int64_t Major() const { return version_.Major(); }
  int64_t Minor() const { return version_.Minor(); }
  int64_t Patch() const { return version_.Patch(); }
  int64_t Rev() const { return version_.Rev(); }
  int64_t Part(int i) const { return version_.Part(i); }
  const std::vector<int64_t>& Parts() const { return version_.Parts(); }
  // Re-parses the version alone; the configured text stays.
  [[nodiscard]] Status Parse(std::string_view s) { return version_.Parse(s); }
  friend bool operator==(const Version& a, const Version& b) { return a.text_ == b.text_; }

 private:
  util::Version version_;
  std::string text_;
};

// The service-log format as a command-line flag value, writing through to
// the format setting it was made for.
class loggingOutputFormatType {
 public:
  explicit loggingOutputFormatType(zqlog::OutputFormat& target) : target_(&target) {}
  // "JSON" or "TEXT" in any case; a failure leaves the setting unchanged.
  [[nodiscard]] Status Set(std::string_view text) { return target_->UnmarshalText(text); }
  std::string String() const { return target_->String(); }

 private:
  zqlog::OutputFormat* target_;
};

}  // namespace halyard::config
