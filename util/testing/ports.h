// A loopback TCP port no one listens on, for test servers started as
// separate processes that must be told their port in advance.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>
#include <string>

#include "util/ports.h"

namespace halyard::util::testing {

namespace internal {

// Free on every address: a program told the port may bind 0.0.0.0.
inline bool PortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// Claims port among every test process of the machine until this process
// ends (or has claimed many more): a lock file per port, which the kernel
// releases with its holder. Two processes that found the same port free
// before either bound it are what this rules out.
inline bool ClaimPort(int port) {
  static std::mutex mu;
  static std::deque<int> held;
  const char* dir = "/tmp/halyard-test-ports";
  if (::mkdir(dir, 01777) == 0) ::chmod(dir, 01777);  // whatever the umask: tests of every account claim here
  const std::string path = std::string(dir) + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no claims here: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(mu);
  held.push_back(fd);
  if (held.size() > 256) {
    ::close(held.front());
    held.pop_front();
  }
  return true;
}

}  // namespace internal

// A port is free only until someone binds it. Ports the kernel hands out
// for port 0 are also the local ports of every outgoing connection, and on
// a machine running many tests at once one of those took a port between
// its choice and the program's bind. The servers under test pick their
// content processes' ports at random from the 20,000 below that range, so
// test ports come from below those, claimed so that no two test processes
// hand out the same one.
inline int FreeLoopbackPort() {
  thread_local std::mt19937 random{std::random_device{}()};
  const auto [servers, ephemeral] = BelowEphemeralPorts();
  const int end = servers - 1024 >= 1000 ? servers : ephemeral;
  const int start = std::max(1024, end - 8000);
  if (end - start >= 1000) {
    std::uniform_int_distribution<int> pick(start, end - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      int port = pick(random);
      if (internal::PortIsFree(port) && internal::ClaimPort(port)) return port;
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
