/*
 * Holds entries back in a storage shared by related writers until Read hands them out. Logv only
 * appends, while the fatal and panic paths call the flush callback and then go straight to the
 * wrapped writer.
 */
#include "zqlog/buf_logger.h"

namespace halyard::zqlog {

namespace {

const char* levelText(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    default:
      // Fatal and Panic would end here, but Logv diverts them before asking for a text.
      return "";
  }
}

}  // namespace

std::shared_ptr<BufLogger> NewBufLogger(std::shared_ptr<CoreLoggerImpl> core, std::function<void()> flush) {
  return std::make_shared<BufLogger>(std::move(core), std::make_shared<BufStorage>(), std::move(flush));
}

std::shared_ptr<BufLogger> BufLogger::child(std::shared_ptr<CoreLoggerImpl> core) const {
  // Sharing storage_ keeps entries of all related writers in one sequence, in order of arrival.
  return std::make_shared<BufLogger>(std::move(core), storage_, flush_);
}

void BufLogger::Read(const std::function<void(const BufLogEntry&)>& f) {
  std::vector<BufLogEntry> entries;
  {
    std::lock_guard lock(storage_->mu);
    // The swap empties the storage in one step. If three entries are held and f causes a fourth to
    // be stored, this loop still runs three times and the fourth waits for the next Read.
    entries.swap(storage_->entries);
  }
  // Replayed outside the lock: writing may log again through this family.
  for (const BufLogEntry& e : entries) f(e);
}

void BufLogger::Logv(Level level, std::string_view format, std::span<const Value> args) {
  if (level == Level::Fatal) Fatalv(format, args);
  if (level == Level::Panic) Panicv(format, args);
  // Format and arguments are copied because the views end with the call. The entry names the
  // wrapped writer, not this one, so replaying through it does not come back here.
  BufLogEntry e{levelText(level), std::string(format), std::vector<Value>(args.begin(), args.end()), coreLogger_};
  std::lock_guard lock(storage_->mu);
  storage_->entries.push_back(std::move(e));
}

// Flushing may destroy this writer (the family drops it), so everything
// needed afterwards is copied first.
void BufLogger::Fatalv(std::string_view format, std::span<const Value> args) {
  auto core = coreLogger_;
  auto flush = flush_;
  // Runs with no storage lock held, since Read takes that lock itself.
  flush();
  core->Fatalv(format, args);
  internal::mustNotReturn();
}

void BufLogger::FatalValues(std::span<const Value> values) {
  auto core = coreLogger_;
  auto flush = flush_;
  flush();
  core->FatalValues(values);
  internal::mustNotReturn();
}

void BufLogger::Panicv(std::string_view format, std::span<const Value> args) {
  // This local reference also keeps the wrapped writer alive while Panic is thrown through this
  // frame.
  auto core = coreLogger_;
  auto flush = flush_;
  flush();
  core->Panicv(format, args);
  internal::mustNotReturn();
}

}  // namespace halyard::zqlog
