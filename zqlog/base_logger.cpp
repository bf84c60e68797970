/*
 * Turns a log call into one line on the output. Each front method formats its arguments and
 * reaches emit through Write, WriteFatal or WritePanic, with the fields of its PlatformEntry or an
 * empty set. There emit stamps the time, fires hooks, then formats and writes under mu_. The
 * level, clock and two flags are atomics, so a rejected or discarded entry without hooks takes no
 * lock.
 */
#include "zqlog/base_logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "util/fmt.h"
#include "zqlog/output.h"

namespace halyard::zqlog {

namespace {

// A level with integer value 3 gives 1u << 3 = 8, so a set of levels fits in one word and is
// tested with a single AND.
unsigned levelBit(Level l) { return 1u << static_cast<int>(l); }

// Reports of the logger's own failures go straight to the descriptor: the
// logger cannot log them, and stdio buffers would reorder them.
void reportToStderr(const std::string& text) {
  // Text and newline are joined first so that the report goes out in a single Write.
  std::string line = text + "\n";
  (void)StderrWriter()->Write(line);
}

[[noreturn]] void exitProcess() {
  // _Exit need not flush stdio buffers, so pending output of the whole process is pushed out here.
  std::fflush(nullptr);
  // No static destructors: other threads may still be logging.
  std::_Exit(1);
}

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

}  // namespace

namespace internal {
void mustNotReturn() { std::abort(); }
}  // namespace internal

const std::vector<Level>& AllLevels() {
  static const std::vector<Level> all = {Level::Panic, Level::Fatal, Level::Error, Level::Warn,
                                         Level::Info,  Level::Debug, Level::Trace};
  return all;
}

BaseLogger::BaseLogger()
    : level_(static_cast<int>(Level::Info)),
      clock_(&systemNow),
      out_(StderrWriter()),
      formatter_(NewUTCTextFormatter()),
      hooks_(std::make_shared<const HookList>()) {}

namespace {
// True when formatting would be wasted work. A fan-out counts only if every member is Discard,
// which includes one with no members; a fan-out nested inside another is not looked into and
// counts as real output.
bool dropsAll(const std::shared_ptr<io::Writer>& out) {
  if (out == io::Discard()) return true;
  const auto* fan = dynamic_cast<const FanOutWriter*>(out.get());
  if (fan == nullptr) return false;
  for (const auto& w : fan->Members()) {
    if (w != io::Discard()) return false;
  }
  return true;
}
}  // namespace

void BaseLogger::SetOutput(std::shared_ptr<io::Writer> out) {
  if (!out) out = io::Discard();
  bool discards = dropsAll(out);
  std::lock_guard lock(mu_);
  out_ = std::move(out);
  discards_.store(discards, std::memory_order_relaxed);
}

void BaseLogger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  // The formatter must not be null: emit calls it unchecked.
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<const Formatter> BaseLogger::GetFormatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void BaseLogger::AddHook(std::shared_ptr<Hook> hook) {
  unsigned levels = 0;
  // Levels() is asked once, at registration; emit consults only the stored mask afterwards.
  for (Level l : hook->Levels()) levels |= levelBit(l);
  std::lock_guard lock(mu_);
  // The list is copied, never changed in place, because emit walks its snapshot without the lock.
  // An entry already firing hooks finishes with the old list.
  auto next = std::make_shared<HookList>(*hooks_);
  next->push_back(HookSlot{std::move(hook), levels});
  hooks_ = std::move(next);
  hasHooks_.store(true, std::memory_order_release);
}

std::chrono::system_clock::time_point BaseLogger::emit(Level level, std::string message, const Fields& fields) {
  // The entry only points at the caller's fields, so they must outlive this call. The time is
  // taken before the lock, so concurrent entries can be written slightly out of time order.
  Entry entry{this, clock_.load(std::memory_order_relaxed)(), level, std::move(message), &fields};
  if (hasHooks_.load(std::memory_order_acquire)) {
    std::shared_ptr<const HookList> hooks;
    {
      std::lock_guard lock(mu_);
      // Only the pointer is taken under mu_. Firing with it held would deadlock a hook that logs
      // here, as the mutex is not recursive.
      hooks = hooks_;
    }
    for (const HookSlot& slot : *hooks) {
      if ((slot.levels & levelBit(level)) == 0) continue;
      if (auto st = slot.hook->Fire(entry); !st) {
        reportToStderr(Sprintf("Failed to fire hook: %v", st.error()));
        break;
      }
    }
  }
  // Tested after the hooks, so they still see entries whose output is discarded.
  if (discards_.load(std::memory_order_relaxed)) return entry.time;
  std::lock_guard lock(mu_);
  auto line = formatter_->Format(entry);
  if (!line) {
    reportToStderr(Sprintf("Failed to obtain reader, %v", line.error()));
  } else if (io::IOResult r = out_->Write(*line); r.err) {
    reportToStderr(Sprintf("Failed to write to log, %v", *r.err));
  }
  return entry.time;
}

void BaseLogger::Write(Level level, std::string_view format, std::span<const Value> args, const Fields& fields) {
  // Fatal and panic come before the level test and do not return: they take effect even when the
  // level would reject them.
  if (level == Level::Fatal) WriteFatal(VSprintf(format, args), fields);
  if (level == Level::Panic) WritePanic(VSprintf(format, args), fields);
  if (!Admits(level)) return;
  emit(level, VSprintf(format, args), fields);
}

void BaseLogger::WriteFatal(std::string message, const Fields& fields) {
  emit(Level::Fatal, std::move(message), fields);
  exitProcess();
}

void BaseLogger::WritePanic(std::string message, const Fields& fields) {
  // emit consumes the message, so the exception needs its own copy; it also reuses the entry's
  // time.
  std::string copy = message;
  auto time = emit(Level::Panic, std::move(message), fields);
  throw Panic(time, std::move(copy), fields);
}

namespace {
const Fields& noFields() {
  // Static because Entry keeps the address of the fields.
  static const Fields empty;
  return empty;
}
}  // namespace

void BaseLogger::Logv(Level level, std::string_view format, std::span<const Value> args) {
  Write(level, format, args, noFields());
}
void BaseLogger::Fatalv(std::string_view format, std::span<const Value> args) {
  WriteFatal(VSprintf(format, args), noFields());
}
void BaseLogger::FatalValues(std::span<const Value> values) { WriteFatal(VSprint(values), noFields()); }
void BaseLogger::Panicv(std::string_view format, std::span<const Value> args) {
  WritePanic(VSprintf(format, args), noFields());
}

std::shared_ptr<PlatformEntry> PlatformEntry::WithFields(const Fields& fields) const {
  // The new entry shares logger_, so later changes of level, output or hooks apply to it as well.
  return std::make_shared<PlatformEntry>(logger_, Concat(fields_, fields));
}

void PlatformEntry::Logv(Level level, std::string_view format, std::span<const Value> args) {
  logger_->Write(level, format, args, fields_);
}
void PlatformEntry::Fatalv(std::string_view format, std::span<const Value> args) {
  logger_->WriteFatal(VSprintf(format, args), fields_);
}
void PlatformEntry::FatalValues(std::span<const Value> values) { logger_->WriteFatal(VSprint(values), fields_); }
void PlatformEntry::Panicv(std::string_view format, std::span<const Value> args) {
  logger_->WritePanic(VSprintf(format, args), fields_);
}

}  // namespace halyard::zqlog
