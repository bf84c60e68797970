// The two line formats of every log stream: TEXT (key=value pairs) and JSON
// (one object per line). Both stamp the time in UTC with milliseconds.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/errors.h"
#include "zqlog/fields.h"
#include "zqlog/level.h"

namespace halyard::zqlog {

// Turns one entry into one line ending in a newline. Formatters keep no
// state between entries, so they may be used outside their logger's lock.
class Formatter {
 public:
  virtual ~Formatter() = default;
  [[nodiscard]] virtual Result<std::string> Format(const Entry& entry) const = 0;
};

// time="2024-03-05T14:07:09.042Z" level=info msg=started port=8080
class UTCTextFormatter final : public Formatter {
 public:
  Result<std::string> Format(const Entry& entry) const override;
};

// {"level":"info","msg":"started","port":8080,"time":"2024-03-05T14:07:09.042Z"}
// Fails with "failed to marshal fields to JSON, ..." for values JSON cannot
// hold (NaN, infinities).
class UTCJSONFormatter final : public Formatter {
 public:
  Result<std::string> Format(const Entry& entry) const override;
};

std::shared_ptr<UTCTextFormatter> NewUTCTextFormatter();
std::shared_ptr<UTCJSONFormatter> NewUTCJSONFormatter();

// The formatter for a configured format: JSON for exactly "JSON", else TEXT.
std::shared_ptr<Formatter> getFormatter(const OutputFormat& format);

// 2024-03-05T14:07:09.042Z: UTC, milliseconds truncated.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace halyard::zqlog
