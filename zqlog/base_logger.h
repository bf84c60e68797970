// The levelled-logging platform underneath every Logger: a base logger (one
// output, one formatter, an atomic level, hooks) and entries that add fields
// to it. Components use Logger (zqlog/logger.h), not these types.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/io.h"
#include "util/value.h"
#include "zqlog/fields.h"
#include "zqlog/formatter.h"
#include "zqlog/level.h"

namespace halyard::zqlog {

// Called with every admitted entry of its levels before the entry is
// written, outside the base logger's lock; may run on many threads at once.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // A failure ends the hook run for this entry; the entry is still written.
  [[nodiscard]] virtual Status Fire(const Entry& entry) = 0;
};

// The seven levels, panic to trace.
const std::vector<Level>& AllLevels();

// Raised by Panicf after its entry is written; carries that entry.
class Panic : public std::exception {
 public:
  Panic(std::chrono::system_clock::time_point time, std::string message, Fields fields)
      : time_(time), message_(std::move(message)), fields_(std::move(fields)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  const Fields& Data() const { return fields_; }
  std::chrono::system_clock::time_point Time() const { return time_; }

 private:
  std::chrono::system_clock::time_point time_;
  std::string message_;
  Fields fields_;
};

namespace internal {
// Ends the process when a writer's fatal or panic path returned after all.
[[noreturn]] void mustNotReturn();
}  // namespace internal

// The narrow writing interface: the base logger, an entry with fields, or a
// buffering writer standing in for either.
class CoreLoggerImpl {
 public:
  virtual ~CoreLoggerImpl() = default;
  // One entry at trace, debug, info, warn or error when the level admits it;
  // the arguments are formatted only then. Fatal and Panic go to the
  // operations below.
  virtual void Logv(Level level, std::string_view format, std::span<const Value> args) = 0;
  // Writes a fatal entry, then ends the process with exit status 1.
  [[noreturn]] virtual void Fatalv(std::string_view format, std::span<const Value> args) = 0;
  // The same with the values printed one after another (Sprint).
  [[noreturn]] virtual void FatalValues(std::span<const Value> values) = 0;
  // Writes a panic entry, then throws Panic.
  [[noreturn]] virtual void Panicv(std::string_view format, std::span<const Value> args) = 0;
};

class BaseLogger final : public CoreLoggerImpl {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  // Standard error, TEXT, level info, no hooks.
  BaseLogger();

  bool Admits(Level level) const { return static_cast<int>(level) <= level_.load(std::memory_order_relaxed); }
  // The level word loggers read for their cheap admission test.
  const std::atomic<int>* LevelCell() const { return &level_; }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

  void SetOutput(std::shared_ptr<io::Writer> out);
  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> GetFormatter() const;
  // Hooks fire in the order they were added.
  void AddHook(std::shared_ptr<Hook> hook);
  // Replaces the time source (tests use a fixed clock).
  void SetClock(Clock clock) { clock_.store(clock, std::memory_order_relaxed); }

  // The entry path: one entry with the given fields.
  void Write(Level level, std::string_view format, std::span<const Value> args, const Fields& fields);
  [[noreturn]] void WriteFatal(std::string message, const Fields& fields);
  [[noreturn]] void WritePanic(std::string message, const Fields& fields);

  void Logv(Level level, std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void Fatalv(std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void FatalValues(std::span<const Value> values) override;
  [[noreturn]] void Panicv(std::string_view format, std::span<const Value> args) override;

 private:
  struct HookSlot {
    std::shared_ptr<Hook> hook;
    unsigned levels;  // bit per Level
  };
  using HookList = std::vector<HookSlot>;

  std::chrono::system_clock::time_point emit(Level level, std::string message, const Fields& fields);

  std::atomic<int> level_;
  std::atomic<Clock> clock_;
  std::atomic<bool> hasHooks_{false};
  // The output drops every line, so lines are neither formatted nor written.
  std::atomic<bool> discards_{false};
  mutable std::mutex mu_;  // guards out_, formatter_, hooks_ and makes format+write atomic
  std::shared_ptr<io::Writer> out_;
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<const HookList> hooks_;
};

// A base logger plus fields; the writer of derived loggers.
class PlatformEntry final : public CoreLoggerImpl {
 public:
  PlatformEntry(std::shared_ptr<BaseLogger> logger, Fields fields)
      : logger_(std::move(logger)), fields_(std::move(fields)) {}

  const std::shared_ptr<BaseLogger>& Logger() const { return logger_; }
  const Fields& Data() const { return fields_; }
  // A new entry with a copy of these fields plus the given ones.
  std::shared_ptr<PlatformEntry> WithFields(const Fields& fields) const;

  void Logv(Level level, std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void Fatalv(std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void FatalValues(std::span<const Value> values) override;
  [[noreturn]] void Panicv(std::string_view format, std::span<const Value> args) override;

 private:
  std::shared_ptr<BaseLogger> logger_;
  Fields fields_;
};

}  // namespace halyard::zqlog
