// The Logger every component writes through, its root implementation
// LoggerImpl (one base logger per family), and the process-wide default
// logger. A disabled call costs one atomic read: arguments are converted and
// formatted only after the level test.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/io.h"
#include "util/value.h"
#include "zqlog/base_logger.h"
#include "zqlog/fields.h"
#include "zqlog/level.h"
#include "zqlog/output.h"

namespace halyard {
class Context;
}
namespace halyard::otel::api {
class LoggerProvider;
}

namespace halyard::zqlog {

// Older callers that only print.
class DeprecatedLogger {
 public:
  virtual ~DeprecatedLogger() = default;
  template <class... Args>
  void Logf(std::string_view format, const Args&... args) {
    if (!LogfAdmitted()) return;
    if constexpr (sizeof...(Args) == 0) {
      LogfV(format, {});
    } else {
      const Value values[] = {Value(args)...};
      LogfV(format, values);
    }
  }
  virtual void LogfV(std::string_view format, std::span<const Value> args) = 0;
  // Whether LogfV would write: tested before the arguments are converted.
  virtual bool LogfAdmitted() const { return true; }
};

namespace internal {
// The level cell of a logger that admits everything (buffering families,
// loggers without a level of their own).
inline constinit std::atomic<int> admitAll{static_cast<int>(Level::Trace)};
}  // namespace internal

class Logger : public DeprecatedLogger {
 public:
  // Whether an entry at level would be written: one relaxed load of the
  // family's level.
  bool Admits(Level level) const {
    return static_cast<int>(level) <= gate_.load(std::memory_order_relaxed)->load(std::memory_order_relaxed);
  }

  template <class... Args>
  void Tracef(std::string_view format, const Args&... args) {
    emitf(Level::Trace, format, args...);
  }
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) {
    emitf(Level::Debug, format, args...);
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) {
    emitf(Level::Info, format, args...);
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) {
    emitf(Level::Warn, format, args...);
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) {
    emitf(Level::Error, format, args...);
  }

  // The context forms add trace_id and span_id when ctx carries a valid span.
  template <class... Args>
  void DebugfCtx(const Context& ctx, std::string_view format, const Args&... args) {
    emitfCtx(ctx, Level::Debug, format, args...);
  }
  template <class... Args>
  void InfofCtx(const Context& ctx, std::string_view format, const Args&... args) {
    emitfCtx(ctx, Level::Info, format, args...);
  }
  template <class... Args>
  void WarnfCtx(const Context& ctx, std::string_view format, const Args&... args) {
    emitfCtx(ctx, Level::Warn, format, args...);
  }
  template <class... Args>
  void ErrorfCtx(const Context& ctx, std::string_view format, const Args&... args) {
    emitfCtx(ctx, Level::Error, format, args...);
  }

  // Writes a fatal entry whatever the level, then exits with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      Fatalv(format, {});
    } else {
      const Value values[] = {Value(args)...};
      Fatalv(format, values);
    }
    internal::mustNotReturn();
  }
  // The values printed one after another, a blank between two non-texts.
  template <class... Args>
  [[noreturn]] void Fatal(const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      FatalValues({});
    } else {
      const Value values[] = {Value(args)...};
      FatalValues(values);
    }
    internal::mustNotReturn();
  }
  // Writes a panic entry, then throws Panic carrying it.
  template <class... Args>
  [[noreturn]] void Panicf(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      Panicv(format, {});
    } else {
      const Value values[] = {Value(args)...};
      Panicv(format, values);
    }
    internal::mustNotReturn();
  }

  // The paths behind the templates. Logv writes at trace to error and
  // repeats the level test, so it may be called directly.
  virtual void Logv(Level level, std::string_view format, std::span<const Value> args) = 0;
  virtual void LogvCtx(const Context& ctx, Level level, std::string_view format, std::span<const Value> args) = 0;
  [[noreturn]] virtual void Fatalv(std::string_view format, std::span<const Value> args) = 0;
  [[noreturn]] virtual void FatalValues(std::span<const Value> values) = 0;
  [[noreturn]] virtual void Panicv(std::string_view format, std::span<const Value> args) = 0;

  // These act on the base logger the whole family shares.
  virtual void SetFormatter(const OutputFormat& format) = 0;
  virtual void SetLevel(const LogLevel& level) = 0;
  // Every line goes to each writer in order; no writers drops everything.
  virtual void SetOutput(std::vector<std::shared_ptr<io::Writer>> writers) = 0;

  // A derived logger whose entries also carry the field(s); a name given
  // again replaces the earlier value. The receiver is unchanged.
  virtual std::shared_ptr<Logger> WithField(std::string name, Value value) const = 0;
  virtual std::shared_ptr<Logger> WithFields(const Fields& fields) const = 0;

  // Logf is Infof.
  void LogfV(std::string_view format, std::span<const Value> args) override {
    if (Admits(Level::Info)) Logv(Level::Info, format, args);
  }
  bool LogfAdmitted() const override { return Admits(Level::Info); }

 protected:
  explicit Logger(const std::atomic<int>* levelCell) : gate_(levelCell) {}
  void SetGate(const std::atomic<int>* levelCell) { gate_.store(levelCell, std::memory_order_relaxed); }

 private:
  template <class... Args>
  void emitf(Level level, std::string_view format, const Args&... args) {
    if (!Admits(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Logv(level, format, {});
    } else {
      const Value values[] = {Value(args)...};
      Logv(level, format, values);
    }
  }
  template <class... Args>
  void emitfCtx(const Context& ctx, Level level, std::string_view format, const Args&... args) {
    if (!Admits(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      LogvCtx(ctx, level, format, {});
    } else {
      const Value values[] = {Value(args)...};
      LogvCtx(ctx, level, format, values);
    }
  }

  std::atomic<const std::atomic<int>*> gate_;
};

// A logger operation handed to other code as a print callback:
// `auto warn = BindPrintf(logger, Level::Warn); warn("x %d", 1);`.
class PrintFunc {
 public:
  PrintFunc() = default;
  explicit PrintFunc(std::function<void(std::string_view, std::span<const Value>)> fn) : fn_(std::move(fn)) {}
  template <class... Args>
  void operator()(std::string_view format, const Args&... args) const {
    if (!fn_) return;
    if constexpr (sizeof...(Args) == 0) {
      fn_(format, {});
    } else {
      const Value values[] = {Value(args)...};
      fn_(format, values);
    }
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<void(std::string_view, std::span<const Value>)> fn_;
};

// Binds Tracef ... Errorf, Fatalf or Panicf of logger (by level).
PrintFunc BindPrintf(std::shared_ptr<Logger> logger, Level level);

struct LoggerOptionsImpl {
  std::vector<OutputDest> Output;
  LogLevel Level;
  OutputFormat Format;
};

class BufLogger;

namespace internal {
struct WrapperSet;
}

// The root of a logger family: owns the base logger and can hold back its
// family's entries (Buffer) until the destinations are known (Flush).
class LoggerImpl final : public Logger, public std::enable_shared_from_this<LoggerImpl> {
 public:
  explicit LoggerImpl(std::shared_ptr<BaseLogger> core);

  void Logv(Level level, std::string_view format, std::span<const Value> args) override;
  void LogvCtx(const Context& ctx, Level level, std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void Fatalv(std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void FatalValues(std::span<const Value> values) override;
  [[noreturn]] void Panicv(std::string_view format, std::span<const Value> args) override;
  void SetFormatter(const OutputFormat& format) override;
  void SetLevel(const LogLevel& level) override;
  void SetOutput(std::vector<std::shared_ptr<io::Writer>> writers) override;
  std::shared_ptr<Logger> WithField(std::string name, Value value) const override;
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override;

  // Holds back every entry of the family (loggers derived from now on
  // included) until Flush. Call only while no other thread logs through the
  // family, and only on a logger that is not buffering.
  void Buffer();
  // Switches the family back and replays the held entries in order through
  // the level, format and outputs in force now. No-op when not buffering.
  void Flush();
  bool Buffering() const { return buf_ != nullptr; }
  // Sets the level when it differs and says so at info.
  void OnConfigReload(const LogLevel& level);

  // The family's base logger (hooks are added here).
  const std::shared_ptr<BaseLogger>& CoreLogger() const { return coreLogger_; }
  // Forwards every admitted entry of the family to the provider's logs
  // pipeline from now on (zqlog/otel_hook.h); twice forwards twice.
  void EnableOTelLogging(std::shared_ptr<otel::api::LoggerProvider> provider);

 private:
  std::atomic<CoreLoggerImpl*> current_;
  std::shared_ptr<BaseLogger> coreLogger_;
  std::shared_ptr<BufLogger> buf_;
  std::shared_ptr<internal::WrapperSet> wrappers_;
};

// Builds the output from options.Output with builder and returns its error,
// and no logger, when that fails.
[[nodiscard]] Result<std::shared_ptr<LoggerImpl>> NewLoggerImpl(const LoggerOptionsImpl& options,
                                                                const OutputBuilder& builder);

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  // Called once, while the default logger's lock is held: it must not use
  // the default logger.
  virtual std::shared_ptr<Logger> DefaultLogger() = 0;
};

// TEXT at INFO on standard output.
class LoggerFactoryImpl final : public LoggerFactory {
 public:
  std::shared_ptr<Logger> DefaultLogger() override;
};

// Stores the factory the default logger will be made with. Takes effect only
// before first use; returns false when the default logger already exists.
bool SetDefaultLoggerFactory(std::shared_ptr<LoggerFactory> factory);

// The process-wide logger, made on first use; only ReplaceDefaultLogger
// changes it.
std::shared_ptr<Logger> DefaultLogger();

// Installs logger as the default logger for good: the built-in default is
// never made afterwards. The command-line tools install their plain-line
// logger with it before anything logs. Must not be called while the
// calling thread holds the default logger (inside a package-level call).
void ReplaceDefaultLogger(std::shared_ptr<Logger> logger);

// Builds options.Output first and returns the builder's error changing
// nothing; otherwise sets output, format and level, in that order.
[[nodiscard]] Status UpdateDefaultLogger(const LoggerOptionsImpl& options, const OutputBuilder& builder);

namespace internal {
// Keeps the default logger's reference lock held (shared) for one call;
// nested holds on one thread do not lock again.
class DefaultHold {
 public:
  DefaultHold();
  ~DefaultHold();
  DefaultHold(const DefaultHold&) = delete;
  DefaultHold& operator=(const DefaultHold&) = delete;
  Logger& logger() const { return *logger_; }

 private:
  Logger* logger_;
};
}  // namespace internal

// The same operations on the default logger.
template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  internal::DefaultHold hold;
  hold.logger().Debugf(format, args...);
}
template <class... Args>
void Infof(std::string_view format, const Args&... args) {
  internal::DefaultHold hold;
  hold.logger().Infof(format, args...);
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  internal::DefaultHold hold;
  hold.logger().Warnf(format, args...);
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  internal::DefaultHold hold;
  hold.logger().Errorf(format, args...);
}
template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  internal::DefaultHold hold;
  hold.logger().Fatalf(format, args...);
}
std::shared_ptr<Logger> WithFields(const Fields& fields);

}  // namespace halyard::zqlog
