// The levelled logger a long operation writes its progress through, and the
// sink type of a job log's listeners (a service log, a task's status list).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "util/context.h"
#include "util/value.h"
#include "zqlog/fields.h"
#include "zqlog/level.h"

namespace halyard::job::jogger {

// The eight levelled calls, debug to error, with and without a context.
class SimpleLogger {
 public:
  virtual ~SimpleLogger() = default;

  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) {
    emit(zqlog::Level::Debug, format, args...);
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) {
    emit(zqlog::Level::Info, format, args...);
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) {
    emit(zqlog::Level::Warn, format, args...);
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) {
    emit(zqlog::Level::Error, format, args...);
  }
  template <class... Args>
  void DebugfCtx(const Context& ctx, std::string_view format, const Args&... args) {
    emitCtx(ctx, zqlog::Level::Debug, format, args...);
  }
  template <class... Args>
  void InfofCtx(const Context& ctx, std::string_view format, const Args&... args) {
    emitCtx(ctx, zqlog::Level::Info, format, args...);
  }
  template <class... Args>
  void WarnfCtx(const Context& ctx, std::string_view format, const Args&... args) {
    emitCtx(ctx, zqlog::Level::Warn, format, args...);
  }
  template <class... Args>
  void ErrorfCtx(const Context& ctx, std::string_view format, const Args&... args) {
    emitCtx(ctx, zqlog::Level::Error, format, args...);
  }

  // Whether an entry at level would be kept; the templates test it before
  // converting their arguments.
  virtual bool Admits(zqlog::Level) const { return true; }

  // The paths behind the templates (debug to error only).
  virtual void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) = 0;
  virtual void LogvCtx(const Context& ctx, zqlog::Level level, std::string_view format,
                       std::span<const Value> args) = 0;

 private:
  template <class... Args>
  void emit(zqlog::Level level, std::string_view format, const Args&... args) {
    if (!Admits(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Logv(level, format, {});
    } else {
      const Value values[] = {Value(args)...};
      Logv(level, format, values);
    }
  }
  template <class... Args>
  void emitCtx(const Context& ctx, zqlog::Level level, std::string_view format, const Args&... args) {
    if (!Admits(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      LogvCtx(ctx, level, format, {});
    } else {
      const Value values[] = {Value(args)...};
      LogvCtx(ctx, level, format, values);
    }
  }
};

// A sink of a job log's listener.
class ListeningLogger : public SimpleLogger {
 public:
  // A logger whose entries also carry fields; an implementation may return
  // itself and drop them.
  virtual std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields& fields) = 0;
};

}  // namespace halyard::job::jogger
