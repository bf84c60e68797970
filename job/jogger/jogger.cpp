#include "job/jogger/jogger.h"

#include <algorithm>
#include <mutex>

#include "util/fmt.h"
#include "util/io_adaptors.h"
#include "util/line_writer.h"
#include "util/timefmt.h"

namespace halyard::job::jogger {

namespace {

using Transform = std::function<std::string(std::string_view)>;

class defaultListener final : public Listener {
 public:
  defaultListener(std::vector<std::string> sources, std::shared_ptr<ListeningLogger> sink, Transform transform)
      : sources_(std::move(sources)), sink_(std::move(sink)), transform_(std::move(transform)) {}

  bool Accepts(Source source) const override {
    return std::find(sources_.begin(), sources_.end(), source) != sources_.end();
  }
  bool Admits(zqlog::Level level) const override { return sink_->Admits(level); }

  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    if (level == zqlog::Level::Info && transform_) {
      const Value text[] = {Value(transform_(VSprintf(format, args)))};
      sink_->Logv(level, "%s", text);
      return;
    }
    sink_->Logv(level, format, args);
  }
  void LogvCtx(const Context& ctx, zqlog::Level level, std::string_view format,
               std::span<const Value> args) override {
    sink_->LogvCtx(ctx, level, format, args);
  }
  std::shared_ptr<Listener> WithFields(const zqlog::Fields& fields) override {
    return std::make_shared<defaultListener>(sources_, sink_->WithFields(fields), transform_);
  }

 private:
  std::vector<std::string> sources_;
  std::shared_ptr<ListeningLogger> sink_;
  Transform transform_;
};

class defaultLogger final : public Logger {
 public:
  defaultLogger() = default;
  explicit defaultLogger(std::vector<std::shared_ptr<Listener>> listeners) : listeners_(std::move(listeners)) {}

  using Logger::AddListener;
  void AddListener(std::vector<std::shared_ptr<Listener>> listeners) override {
    std::lock_guard lock(lock_);
    for (auto& l : listeners) {
      if (l) listeners_.push_back(std::move(l));
    }
  }
  std::shared_ptr<Logger> Copy() override {
    std::lock_guard lock(lock_);
    return std::make_shared<defaultLogger>(listeners_);
  }
  std::shared_ptr<Logger> WithFields(const zqlog::Fields& fields) override {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<Listener>> derived;
    derived.reserve(listeners_.size());
    for (const auto& l : listeners_) derived.push_back(l->WithFields(fields));
    return std::make_shared<defaultLogger>(std::move(derived));
  }

  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    std::lock_guard lock(lock_);
    for (const auto& l : listeners_) {
      if (l->Accepts(SourceSystem) && l->Admits(level)) l->Logv(level, format, args);
    }
  }
  void LogvCtx(const Context& ctx, zqlog::Level level, std::string_view format,
               std::span<const Value> args) override {
    std::lock_guard lock(lock_);
    for (const auto& l : listeners_) {
      if (l->Accepts(SourceSystem) && l->Admits(level)) l->LogvCtx(ctx, level, format, args);
    }
  }
  void Output(Source source, std::string_view line) override {
    std::lock_guard lock(lock_);
    for (const auto& l : listeners_) {
      if (l->Accepts(source)) l->Infof("%s", line);
    }
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace

std::shared_ptr<Logger> NewLogger() { return std::make_shared<defaultLogger>(); }

std::shared_ptr<Listener> NewListener(std::shared_ptr<ListeningLogger> sink, std::vector<std::string> sources) {
  return std::make_shared<defaultListener>(std::move(sources), std::move(sink), nullptr);
}

std::shared_ptr<ListeningLogger> WrappedLogger::WithFields(const zqlog::Fields& fields) {
  return std::make_shared<WrappedLogger>(logger_->WithFields(fields));
}

void WrappedLogger::Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) {
  logger_->Logv(level, format, args);
}

void WrappedLogger::LogvCtx(const Context& ctx, zqlog::Level level, std::string_view format,
                            std::span<const Value> args) {
  logger_->LogvCtx(ctx, level, format, args);
}

std::shared_ptr<ListeningLogger> NewWrappedLogger(std::shared_ptr<zqlog::Logger> logger) {
  return std::make_shared<WrappedLogger>(std::move(logger));
}

std::vector<std::shared_ptr<Listener>> NewStreamListeners(const std::shared_ptr<zqlog::Logger>& target) {
  std::vector<std::shared_ptr<Listener>> out;
  for (std::string_view stream : {SourceStdout, SourceStderr}) {
    const zqlog::Fields fields{{"source", Value("process")}, {"stream", Value(stream)}};
    out.push_back(std::make_shared<defaultListener>(std::vector{std::string(stream)},
                                                    NewWrappedLogger(target->WithFields(fields)),
                                                    stripProcessTimestamp));
  }
  return out;
}

std::shared_ptr<io::WriteCloser> NewLoggerWriter(std::shared_ptr<OutputLogger> logger, Source source) {
  auto target = util::NewWriterFunc([logger = std::move(logger), source = std::string(source)](std::string_view piece) {
    const std::size_t n = piece.size();
    if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    logger->Output(source, piece);
    return io::IOResult{n, std::nullopt};
  });
  return util::NewLineWriter(std::move(target));
}

bool IsProcessTimestamp(std::string_view text) {
  // The time parser also takes a comma before the fraction; the helper
  // always writes a point.
  return text.size() == kProcessTimestampLength && text[19] == '.' &&
         util::ParseTime(kProcessTimestampLayout, text).has_value();
}

std::string stripProcessTimestamp(std::string_view line) {
  if (!IsProcessTimestamp(line.substr(0, kProcessTimestampLength))) return std::string(line);
  if (line.size() <= kProcessTimestampLength + 1) return {};
  return std::string(line.substr(kProcessTimestampLength + 1));
}

}  // namespace halyard::job::jogger
