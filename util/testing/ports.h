// A loopback TCP port no one listens on, for test servers started as
// separate processes that must be told their port in advance.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace halyard::util::testing {

namespace internal {

inline bool LoopbackPortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// The first port of the kernel's range for outgoing connections.
inline int EphemeralPortsStart() {
  int lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  return lo;
}

}  // namespace internal

// A port is free only until someone binds it. Ports the kernel hands out
// for port 0 are also the local ports of every outgoing connection, and on
// a machine running many tests at once one of those took a port between
// its choice and the program's bind. So the port comes from below that
// range, at random, where only other tests' picks can meet it.
inline int FreeLoopbackPort() {
  thread_local std::mt19937 random{std::random_device{}()};
  const int end = internal::EphemeralPortsStart();
  const int start = end / 2 < 1024 ? 1024 : end / 2;
  if (end - start >= 1000) {
    std::uniform_int_distribution<int> pick(start, end - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      int port = pick(random);
      if (internal::LoopbackPortIsFree(port)) return port;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace halyard::util::testing
