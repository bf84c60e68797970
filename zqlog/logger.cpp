/*
 * Routes entries from a family of loggers either straight to the shared base logger or into a
 * buffer, and keeps the process-wide default logger. Each logger sends its calls through current_,
 * an atomic pointer that Buffer and Flush redirect; the gate is switched with it, so the level
 * test in the header matches the route. Derived loggers made during buffering register in a shared
 * set, through which Flush finds them before it replays the held entries. The default logger is
 * created once on first use and read under a shared lock, which replacing it takes exclusively.
 */
#include "zqlog/logger.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "util/context.h"
#include "util/fmt.h"
#include "util/io_adaptors.h"
#include "otel/api/trace.h"
#include "zqlog/buf_logger.h"

namespace halyard::zqlog {

class entryWrapper;

namespace internal {
// The loggers derived while a family buffers, so Flush can switch them back.
struct WrapperSet {
  // Guards items.
  std::mutex mu;
  // Weak, so that the set does not keep a derived logger alive after its users have dropped it.
  std::vector<std::weak_ptr<entryWrapper>> items;
};
}  // namespace internal

namespace {

// Gives nothing when ctx carries no valid span; the callers then fall back to the ordinary Logv
// path.
std::optional<Fields> traceFields(const Context& ctx) {
  otel::api::SpanContext sc = otel::api::SpanContextFromContext(ctx);
  if (!sc.IsValid()) return std::nullopt;
  return Fields{{"trace_id", sc.GetTraceID().String()}, {"span_id", sc.GetSpanID().String()}};
}

std::shared_ptr<Logger> wrapBufLoggerChild(std::shared_ptr<PlatformEntry> entry,
                                           const std::shared_ptr<BufLogger>& parentBuf,
                                           const std::shared_ptr<internal::WrapperSet>& set);

}  // namespace

// A logger derived with fields; shares the base logger of its root.
class entryWrapper final : public Logger {
 public:
  // entry is read for the gate and for current_ before it is moved from. That relies on the base
  // being initialised first and on current_ being declared ahead of coreLogger_.
  entryWrapper(std::shared_ptr<PlatformEntry> entry, std::shared_ptr<internal::WrapperSet> wrappers)
      : Logger(entry->Logger()->LevelCell()),
        current_(entry.get()),
        coreLogger_(std::move(entry)),
        wrappers_(std::move(wrappers)) {}

  void Logv(Level level, std::string_view format, std::span<const Value> args) override {
    current_.load(std::memory_order_acquire)->Logv(level, format, args);
  }
  void LogvCtx(const Context& ctx, Level level, std::string_view format, std::span<const Value> args) override {
    // Written at once even while buffering: the trace fields tie the line
    // to a request that is happening now.
    if (auto tf = traceFields(ctx)) {
      // Goes to the base logger directly, so the entry's own fields have to be joined to the trace
      // fields here.
      coreLogger_->Logger()->Write(level, format, args, Concat(coreLogger_->Data(), *tf));
      return;
    }
    Logv(level, format, args);
  }
  void Fatalv(std::string_view format, std::span<const Value> args) override {
    // current_ does not own its target. Should the call lead to a Flush, buf_ is released while
    // the buffering logger is still running, and keep holds it until then. The other fatal and
    // panic paths do the same.
    auto keep = buffer();
    current_.load(std::memory_order_acquire)->Fatalv(format, args);
    internal::mustNotReturn();
  }
  void FatalValues(std::span<const Value> values) override {
    auto keep = buffer();
    current_.load(std::memory_order_acquire)->FatalValues(values);
    internal::mustNotReturn();
  }
  void Panicv(std::string_view format, std::span<const Value> args) override {
    auto keep = buffer();
    current_.load(std::memory_order_acquire)->Panicv(format, args);
    internal::mustNotReturn();
  }
  void SetFormatter(const OutputFormat& format) override { coreLogger_->Logger()->SetFormatter(getFormatter(format)); }
  void SetLevel(const LogLevel& level) override { coreLogger_->Logger()->SetLevel(getLevel(level)); }
  void SetOutput(std::vector<std::shared_ptr<io::Writer>> writers) override {
    coreLogger_->Logger()->SetOutput(NewFanOutWriter(std::move(writers)));
  }
  std::shared_ptr<Logger> WithField(std::string name, Value value) const override {
    return WithFields(Fields{{std::move(name), std::move(value)}});
  }
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override {
    std::shared_ptr<BufLogger> buf;
    std::shared_ptr<internal::WrapperSet> set;
    {
      // Takes buffer and set together, so that a concurrent stopBuffering is seen either wholly or
      // not at all. The child is built after the lock is released.
      std::lock_guard lock(mu_);
      buf = buf_;
      set = wrappers_;
    }
    return wrapBufLoggerChild(coreLogger_->WithFields(fields), buf, set);
  }

  // Starts writing through a child of the family's buffering writer.
  void startBuffering(std::shared_ptr<BufLogger> child) {
    std::lock_guard lock(mu_);
    buf_ = std::move(child);
    // Published only after buf_ owns the child, since current_ is a bare pointer.
    current_.store(buf_.get(), std::memory_order_release);
    // Entries above the present level must be held too, because the level may change before Flush:
    // a debug line held at INFO is written if the level is DEBUG by then.
    SetGate(&internal::admitAll);
  }
  // Writes directly again and leaves the family's set.
  void stopBuffering() {
    std::lock_guard lock(mu_);
    // Moved off the buffering child before buf_ lets go of it below.
    current_.store(coreLogger_.get(), std::memory_order_release);
    SetGate(coreLogger_->Logger()->LevelCell());
    buf_.reset();
    wrappers_.reset();
  }

 private:
  std::shared_ptr<BufLogger> buffer() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

  // Points at the object owned by buf_ while buffering, otherwise at the one owned by coreLogger_.
  // It must stay declared before coreLogger_ for the constructor to work.
  std::atomic<CoreLoggerImpl*> current_;
  std::shared_ptr<PlatformEntry> coreLogger_;
  mutable std::mutex mu_;  // guards buf_ and wrappers_
  std::shared_ptr<BufLogger> buf_;
  std::shared_ptr<internal::WrapperSet> wrappers_;
};

namespace {

std::shared_ptr<Logger> wrapBufLoggerChild(std::shared_ptr<PlatformEntry> entry,
                                           const std::shared_ptr<BufLogger>& parentBuf,
                                           const std::shared_ptr<internal::WrapperSet>& set) {
  auto w = std::make_shared<entryWrapper>(entry, set);
  // The root has a set from construction on, so the set alone does not mean buffering. A logger
  // derived before Buffer gets no buffer, is not registered and goes on writing directly.
  if (parentBuf && set) {
    w->startBuffering(parentBuf->child(entry));
    std::lock_guard lock(set->mu);
    set->items.push_back(w);
  }
  return w;
}

// Unlike getLevel, this reports an unknown text through ok instead of treating it as INFO; Flush
// skips such an entry.
Level levelFromText(const std::string& t, bool& ok) {
  ok = true;
  if (t == "INFO") return Level::Info;
  if (t == "WARN") return Level::Warn;
  if (t == "DEBUG") return Level::Debug;
  if (t == "ERROR") return Level::Error;
  if (t == "TRACE") return Level::Trace;
  ok = false;
  return Level::Info;
}

}  // namespace

// As in entryWrapper, core is used for the gate and current_ before the move, which depends on the
// member order in the class.
LoggerImpl::LoggerImpl(std::shared_ptr<BaseLogger> core)
    : Logger(core->LevelCell()),
      current_(core.get()),
      coreLogger_(std::move(core)),
      wrappers_(std::make_shared<internal::WrapperSet>()) {}

void LoggerImpl::Logv(Level level, std::string_view format, std::span<const Value> args) {
  current_.load(std::memory_order_acquire)->Logv(level, format, args);
}

void LoggerImpl::LogvCtx(const Context& ctx, Level level, std::string_view format, std::span<const Value> args) {
  if (auto tf = traceFields(ctx)) {
    // The root has no fields of its own, so the trace fields are passed alone.
    coreLogger_->Write(level, format, args, *tf);
    return;
  }
  Logv(level, format, args);
}

void LoggerImpl::Fatalv(std::string_view format, std::span<const Value> args) {
  auto keep = buf_;
  current_.load(std::memory_order_acquire)->Fatalv(format, args);
  internal::mustNotReturn();
}

void LoggerImpl::FatalValues(std::span<const Value> values) {
  auto keep = buf_;
  current_.load(std::memory_order_acquire)->FatalValues(values);
  internal::mustNotReturn();
}

void LoggerImpl::Panicv(std::string_view format, std::span<const Value> args) {
  auto keep = buf_;
  current_.load(std::memory_order_acquire)->Panicv(format, args);
  internal::mustNotReturn();
}

void LoggerImpl::SetFormatter(const OutputFormat& format) { coreLogger_->SetFormatter(getFormatter(format)); }

void LoggerImpl::SetLevel(const LogLevel& level) { coreLogger_->SetLevel(getLevel(level)); }

void LoggerImpl::SetOutput(std::vector<std::shared_ptr<io::Writer>> writers) {
  coreLogger_->SetOutput(NewFanOutWriter(std::move(writers)));
}

std::shared_ptr<Logger> LoggerImpl::WithField(std::string name, Value value) const {
  return WithFields(Fields{{std::move(name), std::move(value)}});
}

std::shared_ptr<Logger> LoggerImpl::WithFields(const Fields& fields) const {
  return wrapBufLoggerChild(std::make_shared<PlatformEntry>(coreLogger_, fields), buf_, wrappers_);
}

void LoggerImpl::Buffer() {
  if (buf_) return;
  // The callback holds the root weakly: the root owns buf_, and a strong pointer would tie the two
  // into a cycle. weak_from_this yields an empty pointer unless a shared_ptr owns the root, and
  // the callback then does nothing.
  buf_ = NewBufLogger(coreLogger_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Flush();
  });
  // Flush gives the set away, so buffering a second time needs a new one.
  if (!wrappers_) wrappers_ = std::make_shared<internal::WrapperSet>();
  current_.store(buf_.get(), std::memory_order_release);
  SetGate(&internal::admitAll);
}

void LoggerImpl::Flush() {
  if (!buf_) return;
  // Taking the buffer out first makes a nested Flush return at once, while the local pointer keeps
  // the held entries alive for the replay.
  std::shared_ptr<BufLogger> buf = std::move(buf_);
  buf_.reset();
  current_.store(coreLogger_.get(), std::memory_order_release);
  SetGate(coreLogger_->LevelCell());
  if (std::shared_ptr<internal::WrapperSet> set = std::move(wrappers_)) {
    std::vector<std::weak_ptr<entryWrapper>> items;
    {
      std::lock_guard lock(set->mu);
      // The list is emptied under the set's lock, but the loggers are switched after it is
      // released, so stopBuffering never takes a logger's mutex inside it.
      items.swap(set->items);
    }
    for (auto& weak : items) {
      if (auto w = weak.lock()) w->stopBuffering();
    }
  }
  wrappers_.reset();
  // Replay starts only after the root and the registered loggers have left the buffer.
  buf->Read([](const BufLogEntry& e) {
    bool ok = false;
    Level level = levelFromText(e.Level, ok);
    if (ok) e.Logger->Logv(level, e.Message, e.Args);
  });
}

void LoggerImpl::OnConfigReload(const LogLevel& level) {
  Level next = getLevel(level);
  // Ranks are compared, not texts: an unknown name while the level is INFO changes nothing and
  // logs nothing.
  if (next == coreLogger_->GetLevel()) return;
  coreLogger_->SetLevel(next);
  const Value args[] = {Value(level.String())};
  // Logged after the change, so the new level applies to the notice itself: going from INFO to
  // DEBUG shows it, going to ERROR filters it out when not buffering.
  current_.load(std::memory_order_acquire)->Logv(Level::Info, "Logging level changed to %s", args);
}

Result<std::shared_ptr<LoggerImpl>> NewLoggerImpl(const LoggerOptionsImpl& options, const OutputBuilder& builder) {
  auto core = std::make_shared<BaseLogger>();
  HY_TRY_ASSIGN(auto out, builder.Build(options.Output));
  core->SetOutput(std::move(out));
  core->SetFormatter(getFormatter(options.Format));
  core->SetLevel(getLevel(options.Level));
  return std::make_shared<LoggerImpl>(std::move(core));
}

PrintFunc BindPrintf(std::shared_ptr<Logger> logger, Level level) {
  // The callback shares ownership, so the logger lives at least as long as the callback. Fatalv
  // and Panicv do not return, which is why no else is needed, and both skip the level test.
  return PrintFunc([logger = std::move(logger), level](std::string_view format, std::span<const Value> args) {
    if (level == Level::Fatal) logger->Fatalv(format, args);
    if (level == Level::Panic) logger->Panicv(format, args);
    if (logger->Admits(level)) logger->Logv(level, format, args);
  });
}

// --- The default logger.

namespace {

// This and the accessors below use function-local statics, which are built on first call, so
// logging from another file's static initialiser finds them ready.
std::shared_mutex& defaultMutex() {
  static std::shared_mutex mu;
  return mu;
}

struct DefaultState {
  std::shared_ptr<Logger> logger;
  std::shared_ptr<LoggerFactory> factory;
  std::atomic<bool> created{false};
};

DefaultState& state() {
  static DefaultState s;
  return s;
}

std::once_flag& createOnce() {
  static std::once_flag once;
  return once;
}

std::mutex& factoryMutex() {
  static std::mutex mu;
  return mu;
}

// Counts the holds on this thread. Locking a std::shared_mutex again on a thread that already owns
// it is undefined, so only the outermost hold locks.
thread_local int holdDepth = 0;

void ensureDefault() {
  std::call_once(createOnce(), [] {
    std::unique_lock lock(defaultMutex());
    std::shared_ptr<LoggerFactory> factory;
    {
      std::lock_guard flock(factoryMutex());
      // A null factory stored earlier also ends up with the built-in one.
      if (!state().factory) state().factory = std::make_shared<LoggerFactoryImpl>();
      factory = state().factory;
      // Set under factoryMutex together with the choice of factory, so SetDefaultLoggerFactory
      // either stores its factory in time or returns false.
      state().created.store(true);
    }
    state().logger = factory->DefaultLogger();
    // util's helpers cannot see the logger; their warnings come here.
    util::SetWarningSink([](const std::string& line) { DefaultLogger()->Warnf("%s", line); });
  });
}

}  // namespace

std::shared_ptr<Logger> LoggerFactoryImpl::DefaultLogger() {
  LoggerOptionsImpl options{{OutputDest{LogOutputStdout, "", ""}}, LogLevelInfo, FormatText};
  auto logger = NewLoggerImpl(options, *NewOutputLogBuilder(CategoryServer, ""));
  return std::move(*logger);
}

bool SetDefaultLoggerFactory(std::shared_ptr<LoggerFactory> factory) {
  std::lock_guard lock(factoryMutex());
  if (state().created.load()) return false;
  state().factory = std::move(factory);
  return true;
}

namespace internal {

DefaultHold::DefaultHold() {
  // Must come before the shared lock, because the first call takes the same mutex exclusively.
  ensureDefault();
  // The lock is not taken again by a nested hold: a builder called from
  // UpdateDefaultLogger writes its notices through the default logger.
  if (holdDepth++ == 0) defaultMutex().lock_shared();
  // A bare pointer is enough: ReplaceDefaultLogger needs the exclusive lock and so cannot swap the
  // logger during a hold.
  logger_ = state().logger.get();
}

DefaultHold::~DefaultHold() {
  // With two nested holds the count goes 2, 1, 0, and the lock is released only at 0.
  if (--holdDepth == 0) defaultMutex().unlock_shared();
}

}  // namespace internal

std::shared_ptr<Logger> DefaultLogger() {
  internal::DefaultHold hold;
  // Returns an owning copy that stays valid after the hold ends; after a replacement it still
  // refers to the earlier logger.
  return state().logger;
}

void ReplaceDefaultLogger(std::shared_ptr<Logger> logger) {
  // Settles the lazy creation first, so that it never runs after this.
  std::call_once(createOnce(), [] {});
  {
    std::lock_guard flock(factoryMutex());
    state().created.store(true);
  }
  // Waits until the holds on other threads have ended.
  std::unique_lock lock(defaultMutex());
  state().logger = std::move(logger);
  // Set here as well, since the empty call_once above may have taken the place of the creation
  // that installs it. The sink looks up the default logger at each warning and so follows later
  // replacements.
  util::SetWarningSink([](const std::string& line) { DefaultLogger()->Warnf("%s", line); });
}

Status UpdateDefaultLogger(const LoggerOptionsImpl& options, const OutputBuilder& builder) {
  internal::DefaultHold hold;
  HY_TRY_ASSIGN(auto out, builder.Build(options.Output));
  hold.logger().SetOutput({std::move(out)});
  hold.logger().SetFormatter(options.Format);
  hold.logger().SetLevel(options.Level);
  return Ok();
}

std::shared_ptr<Logger> WithFields(const Fields& fields) {
  internal::DefaultHold hold;
  // The derived logger may be used after the hold ends.
  return hold.logger().WithFields(fields);
}

}  // namespace halyard::zqlog
