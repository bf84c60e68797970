/*
 * Collects log entries in memory by attaching a hook to an ordinary logger whose output is
 * discarded. Logging calls are forwarded to that inner logger, which runs the hook for the entries
 * it lets through. The hook stores the text, and the reading methods ask the same hook for copies.
 * One reader-writer lock in the hook guards the stored texts, so reading and logging may happen on
 * different threads.
 */
#include "zqlog/capturing_logger.h"

#include <mutex>

namespace halyard::zqlog {

class captureHook final : public Hook {
 public:
  explicit captureHook(bool metadata) : metadata_(metadata) {}

  // The hook accepts every level; the selection is left to the inner logger's own level, so a
  // later SetLevel changes what is captured without touching the hook.
  std::vector<Level> Levels() const override { return AllLevels(); }

  Status Fire(const Entry& entry) override {
    std::unique_lock lock(mu_);
    if (!metadata_) {
      messages_.push_back(entry.message);
      return Ok();
    }
    // Rendered right away, because entry.fields is valid only during this call. A formatting error
    // is passed on and nothing is stored.
    HY_TRY_ASSIGN(std::string line, entry.logger->GetFormatter()->Format(entry));
    messages_.push_back(std::move(line));
    return Ok();
  }

  // The copy is made while the shared lock is held, so later entries or a Clear do not affect the
  // caller's vector.
  std::vector<std::string> Messages() const {
    std::shared_lock lock(mu_);
    return messages_;
  }

  // Tail and count are read under one lock so that they agree. With a, b, c stored, start 2 gives
  // c and count 3, and that count can serve as the next start. Clear makes indices begin at 0
  // again, so a start kept from before it no longer fits.
  CapturingLogger::Tail MessagesFrom(std::size_t start) const {
    std::shared_lock lock(mu_);
    CapturingLogger::Tail tail;
    tail.Count = messages_.size();
    // Without this check, a start beyond the end would form an invalid iterator.
    if (start < messages_.size()) {
      tail.Messages.assign(messages_.begin() + static_cast<std::ptrdiff_t>(start), messages_.end());
    }
    return tail;
  }

  void Clear() {
    std::unique_lock lock(mu_);
    messages_.clear();
  }

 private:
  bool metadata_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> messages_;
};

// The base class is initialized before the members, so the level cell is read from logger before
// logger is moved into logger_.
CapturingLogger::CapturingLogger(std::shared_ptr<LoggerImpl> logger, std::shared_ptr<captureHook> hook)
    : Logger(logger->CoreLogger()->LevelCell()), logger_(std::move(logger)), hook_(std::move(hook)) {}

std::vector<std::string> CapturingLogger::Messages() const { return hook_->Messages(); }
CapturingLogger::Tail CapturingLogger::MessagesFrom(std::size_t start) const { return hook_->MessagesFrom(start); }
void CapturingLogger::Clear() { hook_->Clear(); }

void CapturingLogger::Logv(Level level, std::string_view format, std::span<const Value> args) {
  logger_->Logv(level, format, args);
}
void CapturingLogger::LogvCtx(const Context& ctx, Level level, std::string_view format, std::span<const Value> args) {
  logger_->LogvCtx(ctx, level, format, args);
}
void CapturingLogger::Fatalv(std::string_view format, std::span<const Value> args) { logger_->Fatalv(format, args); }
void CapturingLogger::FatalValues(std::span<const Value> values) { logger_->FatalValues(values); }
void CapturingLogger::Panicv(std::string_view format, std::span<const Value> args) { logger_->Panicv(format, args); }
void CapturingLogger::SetFormatter(const OutputFormat& format) { logger_->SetFormatter(format); }
void CapturingLogger::SetLevel(const LogLevel& level) { logger_->SetLevel(level); }
void CapturingLogger::SetOutput(std::vector<std::shared_ptr<io::Writer>> writers) {
  logger_->SetOutput(std::move(writers));
}
// The result is whatever the inner logger derives, not a CapturingLogger, so captured texts are
// read from the original object.
std::shared_ptr<Logger> CapturingLogger::WithField(std::string name, Value value) const {
  return logger_->WithField(std::move(name), std::move(value));
}
std::shared_ptr<Logger> CapturingLogger::WithFields(const Fields& fields) const { return logger_->WithFields(fields); }

std::shared_ptr<CapturingLogger> NewCapturingLogger(const CapturingLoggerOptions& options) {
  LoggerOptionsImpl impl{{}, options.Level, FormatText};
  // The discarding builder cannot fail.
  auto logger = std::move(*NewLoggerImpl(impl, *NewDiscardOutputBuilder()));
  auto hook = std::make_shared<captureHook>(options.WithMetadata);
  // The hook is shared between the inner logger, which fires it, and the returned object, which
  // reads it; hence it is passed by copy here and moved only afterwards.
  logger->CoreLogger()->AddHook(hook);
  return std::make_shared<CapturingLogger>(std::move(logger), std::move(hook));
}

}  // namespace halyard::zqlog
