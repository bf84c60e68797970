// The helper's command line: its options with their defaults, breadcrumbs
// (-b key:value) and named warnings (-w), parsed into the configuration the
// session runs with.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/logger.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::session {

struct Breadcrumb {
  std::string raw;
  std::string key;
  std::string value;
  std::string prettyKey;
};

// Splits raw at the first ":"; without one: "Breadcrumb must be provided as
// key:value: RAW".
[[nodiscard]] Result<Breadcrumb> NewBreadcrumb(std::string_view raw);

// The lines of the named warning, formatted once; empty for unknown names.
const std::vector<std::string>& WarningLines(std::string_view name);
// Logs the lines of every name in order.
void LogWarnings(SessionLogger& logger, const std::vector<std::string>& names);

struct Configuration {
  std::string Address;
  Duration Idle;
  Duration Grace;
  Duration Frequency;
  Duration StdinTimeout;
  std::optional<std::chrono::system_clock::time_point> StartTime;
  bool Verbose = false;
  std::vector<Breadcrumb> Breadcrumbs;
  std::string ProxyAddress;
  std::string ContentAddress;
};

// Everything runMain takes from the command line.
struct Options {
  Configuration config;
  std::string outputDir;
  bool outputDirGiven = false;
  bool version = false;
  bool writePids = false;
  bool requireTLS = false;
  int keyFd = -1;
  int64_t frequencySeconds = 1;
  std::string startTime;
  std::vector<std::string> warnings;
  std::vector<std::string> program;  // the program and its arguments
};

// The outcome of parsing: options, or the exit status to end with (help: 0,
// an option error: 1) after the parser has written its diagnostic and the
// usage to errOut.
struct ParseOutcome {
  std::optional<Options> options;
  int status = 0;
};
ParseOutcome ParseOptions(std::string_view invokedName, const std::vector<std::string>& args,
                          std::shared_ptr<io::Writer> errOut);

// "YYYY-MM-DDThh:mm:ss" with an optional fraction (more than nine digits are
// cut to nine), read as UTC.
[[nodiscard]] Result<std::chrono::system_clock::time_point> ParseStartTime(std::string_view text);

}  // namespace halyard::session
