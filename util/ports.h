// Free local ports for the processes the server starts (content processes,
// session helpers, collectors). The authorities remember recently issued
// pairs so that two processes started in quick succession do not get the
// same port before either has bound it; release a pair when its process
// has stopped.
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::util {

struct HostPort {
  std::string host;
  int port = 0;
  friend auto operator<=>(const HostPort&, const HostPort&) = default;
};

class LocalPortFinder {
 public:
  virtual ~LocalPortFinder() = default;
  // A host and port that the system reports free right now.
  [[nodiscard]] virtual Result<HostPort> FindListenPort() = 0;
};

class PortAuthority : public LocalPortFinder {
 public:
  // Asks the finder up to the set number of attempts (at least once) for a
  // pair not issued within the expiration; the finder's own failure ends
  // the search at once. Fails with "cannot obtain an available port after
  // %d attempts". With expiration zero every pair is accepted and nothing
  // is remembered.
  [[nodiscard]] Result<HostPort> FindListenPort() override = 0;
  // Forgets the pair, so it may be issued again at once.
  virtual void Release(std::string_view host, int port) = 0;
  // Apply to the next search.
  virtual void SetAttempts(int n) = 0;
  virtual void SetExpiration(Duration d) = 0;
};

// The ports [first, second) the default finder draws from: below the
// kernel's range for port 0 and outgoing connections; empty (first ==
// second) when that range leaves too little room below it.
std::pair<int, int> BelowEphemeralPorts();

// A port of 127.0.0.1 that no socket on any address holds, chosen below the
// kernel's range of ports for port 0 and outgoing connections, so that no
// connection can take it before its process binds it (port 0's choice when
// that range leaves too little room below it).
std::shared_ptr<LocalPortFinder> NewDefaultFinder();
// The same on a random address of 127.0.0.0/8 (127.0-254.0-254.0-253), which
// widens the space of pairs for processes that bind their own address.
std::shared_ptr<LocalPortFinder> NewLoopbackFinder();

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// An authority over finder; now defaults to the steady clock.
std::shared_ptr<PortAuthority> newPortAuthority(std::shared_ptr<LocalPortFinder> finder, int attempts,
                                                Duration expiration, SteadyClock now = {});

// The process-wide authorities over the default and the loopback finder
// (10 attempts, 5 minutes); configuration sets both at start-up and reload.
PortAuthority& DefaultPortFinder();
PortAuthority& LoopbackPortFinder();

}  // namespace halyard::util
