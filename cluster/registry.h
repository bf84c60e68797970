// This server's row among the hosts that share the database: registered
// with its key fingerprints and signing key at start, kept fresh by a
// heartbeat, and marked inactive when the server stops.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "keysmith/crypt/crypter.h"
#include "store/store.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/sync.h"
#include "zqlog/logger.h"

namespace halyard::cluster {

// The heartbeat task; it unregisters the host when it ends.
class HostHeartbeat {
 public:
  HostHeartbeat() = default;
  HostHeartbeat(std::thread task, std::shared_ptr<util::WaitGroup> running)
      : task_(std::move(task)), running_(std::move(running)) {}
  HostHeartbeat(HostHeartbeat&&) = default;
  HostHeartbeat& operator=(HostHeartbeat&&) = default;
  ~HostHeartbeat() { Join(Duration(std::chrono::seconds(5))); }
  // Waits up to limit for the unregistration, then lets the task go.
  void Join(Duration limit);

 private:
  std::thread task_;
  std::shared_ptr<util::WaitGroup> running_;
};

// Registers the crypter's key fingerprints (the previous key's too, when
// there is one), the host with its version and key ids, logs "Active hosts:
// %s" and publishes the signing key; any failure is returned. Then a task
// records a heartbeat per tick until ctx is done or ticks closes, and
// unregisters the host.
[[nodiscard]] Result<HostHeartbeat> RegisterHost(
    const Context& ctx, std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store,
    const std::string& hostname, std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>> ticks,
    const keysmith::crypt::Crypter& crypter);

}  // namespace halyard::cluster
