/*
 * Turns events from the metrics bus into HTTP posts on the helper's Unix socket. A detached reader
 * thread keeps the newest event per source in the Store; on each tick Writer takes the due
 * snapshots with DumpSnapshots, stamps them and posts them one by one. Reader and writer meet only
 * in the mutex-guarded state, and the lock is released before the first post, so a slow helper
 * doesn't hold up the reader.
 */
#include "monitor/writer.h"

#include <cmath>
#include <thread>

#include "httpclient/httpclient.h"
#include "util/fmt.h"
#include "util/jitter_ticker.h"
#include "util/nlohmann_json.h"

namespace halyard::monitor {

using metrics::events::MonitorSnapshot;

std::string SnapshotJSON(const MonitorSnapshot& s) {
  // ordered_json keeps the keys in insertion order; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["scope"] = s.Scope;
  if (s.Data.empty()) {
    j["data"] = nullptr;
  } else {
    j["data"] = nlohmann::ordered_json::array();
    for (const auto& d : s.Data) j["data"].push_back({{"name", d.Name}, {"value", d.Value}});
  }
  j["unit"] = s.Unit;
  j["type"] = s.Type;
  j["ts"] = s.Timestamp;
  return j.dump();
}

Store::Store(metrics::events::EventChannelPtr in) {
  // Captures the shared state and not this, so the thread can go on after the Store is destroyed.
  std::thread([s = s_, in = std::move(in)] {
    while (auto e = in->Receive()) {
      if ((*e)->GetClass() != metrics::events::ClassMonitor) continue;
      auto m = std::dynamic_pointer_cast<const metrics::events::MonitorEvent>(*e);
      if (!m) continue;
      std::lock_guard lock(s->mu);
      // Replacing the whole entry also clears muted, which makes a new all-zero snapshot due once.
      s->cache[m->Source] = muting{m, false};
    }
  }).detach();
}

std::vector<MonitorSnapshot> Store::DumpSnapshots() {
  std::vector<MonitorSnapshot> out;
  std::lock_guard lock(s_->mu);
  for (auto it = s_->cache.begin(); it != s_->cache.end();) {
    muting& entry = it->second;
    // Stays true for a snapshot without data, which is therefore sent once and then muted.
    bool allZero = true;
    for (const auto& d : entry.event->State.Data) allZero = allZero && d.Value == 0;
    if (!allZero || !entry.muted) out.push_back(entry.event->State);
    entry.muted = allZero;
    // erase returns the following entry; advancing the erased iterator would be undefined.
    it = entry.event->Temporal ? s_->cache.erase(it) : std::next(it);
  }
  return out;
}

Status Writer::Post(const std::string& path, const MonitorSnapshot& s) const {
  httpclient::Request req;
  req.Method = "POST";
  // The host is a placeholder: the request goes to the socket.
  req.URL = "http://corvel-monitor" + path;
  req.UnixSocket = socket_;
  req.Headers.Set("Content-Type", "application/json");
  req.Body = SnapshotJSON(s);
  req.ConnectTimeout = std::chrono::seconds(10);
  req.ResponseHeaderTimeout = std::chrono::seconds(10);
  req.Timeout = std::chrono::seconds(10);
  req.MaxResponseBytes = 1 << 20;
  auto resp = httpclient::Do(std::move(req));
  if (!resp) return Unexpected(resp.error());
  const int status = (*resp)->Status;
  (*resp)->Close();
  if (status != 200) {
    return Unexpected(Errorf("Invalid HTTP status code (%d) from monitor when writing data: %+v", status,
                             Sprintf("{Scope:%s Data:%d entries Unit:%s Type:%s Timestamp:%d}", s.Scope, s.Data.size(),
                                     s.Unit, s.Type, s.Timestamp)));
  }
  return Ok();
}

void Writer::Write() {
  for (MonitorSnapshot& s : store_->DumpSnapshots()) {
    // Stamped at sending, so a repeated snapshot carries the current time in seconds.
    s.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (Status st = Post("/log_multi_metrics", s); !st) logger_->Errorf("Error writing metrics: %v", st.error());
  }
}

void Writer::Run() {
  while (timer_->Receive()) Write();
}

std::shared_ptr<Writer> NewWriter(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                  metrics::events::EventChannelPtr in, Duration interval, std::string socketPath) {
  return std::make_shared<Writer>(std::move(logger), std::make_shared<Store>(std::move(in)), std::move(socketPath),
                                  util::NewJitterTicker(ctx, interval, Duration(0)));
}

}  // namespace halyard::monitor
