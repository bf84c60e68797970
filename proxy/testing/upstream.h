// A test worker for the proxy: a Python process serving
// proxy/testdata/upstream.py on a loopback port or a Unix socket, which
// prints its port and lives until its standard input closes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

extern char** environ;

namespace halyard::proxy::testing {

class Upstream {
 public:
  // unixSocket: listens there instead of on a loopback port (Port() "0").
  explicit Upstream(const std::string& unixSocket = "") {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = std::string(HALYARD_SOURCE_ROOT) + "/proxy/testdata/upstream.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), unixSocket.empty() ? nullptr : unixSocket.c_str(),
                          nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port_ += c;
    ::close(out[0]);
  }
  ~Upstream() {
    ::close(stdin_);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;
  const std::string& Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string port_;
};

}  // namespace halyard::proxy::testing
