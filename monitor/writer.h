// The snapshot writer: keeps the latest monitor snapshot of every source on
// the metrics bus and, on each tick, posts the due ones to the metrics
// helper over its Unix socket, one request per snapshot.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/events/multiplexer.h"
#include "util/channel.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::monitor {

// The request body: "scope", "data" (null when empty), "unit", "type", "ts".
std::string SnapshotJSON(const metrics::events::MonitorSnapshot& s);

// The latest snapshot per source, read from a bus subscription by a task of
// its own until the subscription closes.
class Store {
 public:
  explicit Store(metrics::events::EventChannelPtr in);
  // The snapshots due: every one with a non-zero value, an all-zero one
  // only once until a newer one replaces it, a temporal one once (it is
  // forgotten). In no fixed order.
  std::vector<metrics::events::MonitorSnapshot> DumpSnapshots();

 private:
  struct muting {
    std::shared_ptr<const metrics::events::MonitorEvent> event;
    bool muted = false;
  };
  // Shared with the reader task, which may outlive the store.
  struct state {
    std::mutex mu;  // guards cache
    std::map<metrics::events::EventSource, muting> cache;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

class Writer {
 public:
  Writer(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<Store> store, std::string socketPath,
         std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>> timer)
      : logger_(std::move(logger)), store_(std::move(store)), socket_(std::move(socketPath)), timer_(std::move(timer)) {}
  // Write on every tick, until the tick channel closes.
  void Run();
  // Posts each due snapshot stamped now; a failure is logged ("Error
  // writing metrics: %v") and the next one is sent.
  void Write();
  // One POST of the snapshot to path: an error for a transport failure or
  // a status other than 200.
  [[nodiscard]] Status Post(const std::string& path, const metrics::events::MonitorSnapshot& s) const;

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<Store> store_;
  std::string socket_;
  std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>> timer_;
};

// The writer over a subscription, ticking every interval for the life of ctx.
std::shared_ptr<Writer> NewWriter(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                  metrics::events::EventChannelPtr in, Duration interval, std::string socketPath);

}  // namespace halyard::monitor
