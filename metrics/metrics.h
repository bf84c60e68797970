// The server's metrics bus: everything on the main bus plus the per-content
// gauges of its app reducer, and filtered views of it for consumers that
// follow a few sources (the dashboard stream, the metrics helper writer).
#pragma once

#include <memory>
#include <vector>

#include "metrics/events/multiplexer.h"
#include "util/channel.h"
#include "zqlog/logger.h"

namespace halyard::metrics {

class MetricsChannel;

class Metrics : public std::enable_shared_from_this<Metrics> {
 public:
  Metrics(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<events::Multiplexer> bus,
          std::shared_ptr<events::EmitCloser> emitter)
      : logger_(std::move(logger)), bus_(std::move(bus)), emitter_(std::move(emitter)) {}

  // The bus itself: its inputs, subscriptions and caches.
  const std::shared_ptr<events::Multiplexer>& Bus() const { return bus_; }
  const std::shared_ptr<zqlog::Logger>& Logger() const { return logger_; }
  // A new filtered view; Stop it when done.
  std::shared_ptr<MetricsChannel> SubscribeMC();
  // Puts an event on the bus's own input from a task of its own, so that a
  // reducer running on the bus can emit into it.
  void EmitLater(events::EventPtr event);

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<events::Multiplexer> bus_;
  std::shared_ptr<events::EmitCloser> emitter_;
};

// The metrics bus with its app reducer: content of the worker modes 1, 2,
// 5 and 15 gets a gauge {"content", id} of "sessions", "procs" and "http",
// and a close event after the final gauge once its last process exits.
std::shared_ptr<Metrics> NewMetrics(std::shared_ptr<zqlog::Logger> logger,
                                    const std::shared_ptr<events::ChannelEmitterFactory>& factory);

// One consumer's view of the metrics bus: only the sources it added. It
// never holds up the bus: its queue keeps 1000 events and is emptied when
// it overflows. Operations are safe from any thread; one reader of
// GetChannel.
class MetricsChannel : public std::enable_shared_from_this<MetricsChannel> {
 public:
  // Not yet listening: SubscribeMC starts it.
  explicit MetricsChannel(std::shared_ptr<Metrics> metrics);

  // Closed once the view has ended.
  const events::EventChannelPtr& GetChannel() const { return out_; }
  // Follows source; its cached snapshot (else its reset state), if any, is
  // delivered at once, stamped now.
  void Add(const events::EventSource& source);
  void Remove(const events::EventSource& source);
  // The followed sources, in no fixed order.
  std::vector<events::EventSource> List();
  // Ends the view; returns once it has taken the order (at once when the
  // bus ended it first).
  void Stop();

 private:
  friend class Metrics;
  void start();
  void listen();
  void send(events::EventPtr event);

  std::shared_ptr<Metrics> metrics_;
  events::EventChannelPtr in_;
  std::shared_ptr<util::Channel<events::EventSource>> add_;
  std::shared_ptr<util::Channel<events::EventSource>> remove_;
  using ListReply = std::shared_ptr<util::Channel<std::vector<events::EventSource>>>;
  std::shared_ptr<util::Channel<ListReply>> list_;
  events::EventChannelPtr out_;
  std::shared_ptr<util::Channel<bool>> stop_;
};

}  // namespace halyard::metrics
