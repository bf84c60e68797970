// The job's own network (-N): listeners bound in the host's network and
// handed down, the namespace's loopback, and the user-mode helper that
// carries its traffic out.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cellwarden {

// host:port as given to -N, bound (not listening) in the host's network.
int bindListener(const std::string& spec);
// In the namespace's init: the listeners on 4, 5, ... in order, every other
// descriptor from 4 on closed but link, whose new number is returned.
int placeListeners(const std::vector<int>& listeners, int link);
// A new network namespace has its loopback down.
void loopbackUp();
// Waits for the helper's default route.
void awaitRoute();
// Starts the network helper for init's network; the guard's id, -1 when it
// cannot start.
pid_t startNetworkHelper(pid_t init);

}  // namespace cellwarden
