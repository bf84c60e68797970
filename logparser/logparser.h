// Turns the output of a build or render job into one explained error: each
// line is matched against the fixed table of its kind of job, and the match
// of the lowest index is kept. A parser is also a job log listener's sink.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "job/jogger/jogger.h"
#include "job/jogger/listening_logger.h"
#include "util/errors.h"
#include "util/io.h"

namespace halyard::logparser {

// An error recognised in a log, with its stable code and advice link.
struct LoggedError {
  std::string Code;
  std::string Summary;
  std::string HelpURL;

  // "<summary> (Error code: <code>)".
  std::string Error() const;
  // {"code", "summary", "help_url"}, all always present.
  std::string JSON() const;
  // The summary, then the advice line and the indented link when there is
  // a link, each as one "stdout" output line.
  void Log(job::jogger::OutputLogger& logger) const;
  friend bool operator==(const LoggedError&, const LoggedError&) = default;
};

inline constexpr std::string_view kDocsBase = "https://docs.kelbrook.example";

// The code with its summary and the troubleshooting link of the code.
LoggedError NewLoggedError(std::string_view code, std::string_view summary);

class LogParser : public job::jogger::ListeningLogger, public std::enable_shared_from_this<LogParser> {
 public:
  virtual std::optional<LoggedError> GetPrimaryError() const = 0;
  // Offers one line without its terminator.
  virtual void ParseLine(std::string_view line) = 0;

  // Every levelled message is a line; context, level and fields play no part.
  void Logv(zqlog::Level, std::string_view format, std::span<const Value> args) override;
  void LogvCtx(const Context&, zqlog::Level, std::string_view format, std::span<const Value> args) override;
  std::shared_ptr<job::jogger::ListeningLogger> WithFields(const zqlog::Fields&) override;
};

std::shared_ptr<LogParser> NewPythonBuildLogParser();
std::shared_ptr<LogParser> NewRBuildLogParser();
// Ignores lines until one carries a render start marker.
std::shared_ptr<LogParser> NewRenderLogParser();

// The parser of a job tag, or none.
std::shared_ptr<LogParser> NewParser(std::string_view tag);

// Feeds reader's lines to parser through a 65,536-byte buffer; of a longer
// line only its first 65,536 bytes are offered. The first read error other
// than the end of input is returned.
[[nodiscard]] Status ParseReader(LogParser& parser, std::shared_ptr<io::Reader> reader);
// ParseReader over the file; an open failure is returned and nothing parsed.
[[nodiscard]] Status ParseFile(const std::string& path, LogParser& parser);

}  // namespace halyard::logparser
