// The job's own network (-N): listeners bound in the host's network and
// handed down, and a network namespace that no account of the host owns,
// whose traffic the user-mode helper pasta carries out and whose loopback
// ports lead to the host's.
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

// Brings the loopback of the current network namespace up.
void loopbackUp();

// The job's network, as the root process holds it.
struct JobNetwork {
  pid_t guard = -1;  // ends everything of the network with it
  int ns = -1;       // the network namespace, for the init to enter; -1 when none could be made
  bool outbound = false;  // pasta runs
};

// Makes the job's network, owned by a user namespace of its own whose only
// account (a uid of no account of the host's) the guard, the socket maker
// and pasta run as. Its loopback is up, the host's loopback TCP ports are
// reachable at 127.0.0.1 and ::1 (those opened later within a second), the
// host's own addresses and other hosts through pasta. Must be called as
// root; dies only where a system call that cannot fail did.
JobNetwork startJobNetwork();

}  // namespace cellwarden
