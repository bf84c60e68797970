// The per-job log: everything said about one job (the server's messages and
// the process's output lines) fanned out to listeners by source. It stores
// nothing itself. Its lock is held while listeners run, so a listener's sink
// must never write back into the same log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "job/jogger/listening_logger.h"
#include "util/io.h"
#include "zqlog/logger.h"

namespace halyard::job::jogger {

// Where a line comes from; compared byte for byte.
using Source = std::string_view;
inline constexpr Source SourceSystem = "system";
inline constexpr Source SourceStdout = "stdout";
inline constexpr Source SourceStderr = "stderr";

// The part of a job log that takes process output.
class OutputLogger {
 public:
  virtual ~OutputLogger() = default;
  // Writes line at the informational level to the listeners of source; the
  // line is never read as a format.
  virtual void Output(Source source, std::string_view line) = 0;
};

// One receiver of a job log's messages, for the sources it accepts.
class Listener : public SimpleLogger {
 public:
  virtual bool Accepts(Source source) const = 0;
  // The same listener over a sink whose entries carry fields.
  virtual std::shared_ptr<Listener> WithFields(const zqlog::Fields& fields) = 0;
};

// A job log.
class Logger : public SimpleLogger, public OutputLogger {
 public:
  // Appends listeners after the existing ones; there is no removal.
  virtual void AddListener(std::vector<std::shared_ptr<Listener>> listeners) = 0;
  void AddListener(std::shared_ptr<Listener> listener) { AddListener(std::vector{std::move(listener)}); }
  // A log with its own list holding the same listener objects: listeners
  // added to the copy do not reach this log.
  virtual std::shared_ptr<Logger> Copy() = 0;
  // A log whose listeners are this log's listeners with fields added.
  virtual std::shared_ptr<Logger> WithFields(const zqlog::Fields& fields) = 0;
};

// An empty log: messages written before a listener is added are dropped.
std::shared_ptr<Logger> NewLogger();

// A listener over sink for the given sources, without a transform.
std::shared_ptr<Listener> NewListener(std::shared_ptr<ListeningLogger> sink, std::vector<std::string> sources);

// A zqlog logger as a listener sink. Logger() gives the wrapped logger for
// its other operations (levels, outputs, formatters).
class WrappedLogger final : public ListeningLogger {
 public:
  explicit WrappedLogger(std::shared_ptr<zqlog::Logger> logger) : logger_(std::move(logger)) {}
  const std::shared_ptr<zqlog::Logger>& Logger() const { return logger_; }
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields& fields) override;
  bool Admits(zqlog::Level level) const override { return logger_->Admits(level); }
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override;
  void LogvCtx(const Context& ctx, zqlog::Level level, std::string_view format,
               std::span<const Value> args) override;

 private:
  std::shared_ptr<zqlog::Logger> logger_;
};

std::shared_ptr<ListeningLogger> NewWrappedLogger(std::shared_ptr<zqlog::Logger> logger);

// The "stdout" and "stderr" listeners (in that order) over target with the
// fields source=process and stream=<name>; their informational messages lose
// the session helper's timestamp prefix.
std::vector<std::shared_ptr<Listener>> NewStreamListeners(const std::shared_ptr<zqlog::Logger>& target);

// A writer that turns each line (or 1024-byte piece of a longer line) into
// one Output call of source, without its trailing line feed; Close writes an
// unterminated rest. It never fails.
std::shared_ptr<io::WriteCloser> NewLoggerWriter(std::shared_ptr<OutputLogger> logger, Source source);

// The layout of the stamp the session helper puts before each output line.
inline constexpr std::string_view kProcessTimestampLayout = "2006/01/02 15:04:05.000000000";
inline constexpr std::size_t kProcessTimestampLength = 29;

// Whether text is exactly one such stamp with a valid date and time.
bool IsProcessTimestamp(std::string_view text);

// line without a leading "YYYY/MM/DD hh:mm:ss.nnnnnnnnn" stamp and the one
// character after it; a line without a valid stamp is returned unchanged.
std::string stripProcessTimestamp(std::string_view line);

}  // namespace halyard::job::jogger
