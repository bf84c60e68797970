// A test's OTLP/HTTP receiver: receiver.py, which reads bodies with the
// protobuf runtime and protoc-made classes of share/otel/otlp.proto, run
// in the test's own folder on a free loopback port. Only tests include this.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/ports.h"
#include "util/testing/shell.h"

namespace halyard::otel::otlp::testing {

// The reference SDK's serialization of the sample collection (reference.js)
// read back through share/otel/otlp.proto as JSON; empty when node, the
// packages or the read-back failed (a field unknown to the proto fails).
// signal "traces" or "logs" reads that request of the same run instead.
inline std::string ReferenceMetricsJSON(const std::string& dir, const std::string& signal = "") {
  const std::string bin = dir + "/reference.bin";
  const std::string file = signal.empty() ? bin : bin + "." + signal;
  const std::string run = "NODE_PATH=/usr/local/lib/halyard-otel-reference/node_modules node " +
                          util::testing::ShellQuote(HALYARD_OTLP_REFERENCE) + " " + util::testing::ShellQuote(bin) +
                          " && /usr/bin/python3 " + util::testing::ShellQuote(HALYARD_OTLP_RECEIVER) + " " +
                          util::testing::ShellQuote(HALYARD_OTLP_PROTO_DIR) + " " + util::testing::ShellQuote(dir) +
                          " --decode " + util::testing::ShellQuote(file);
  auto r = util::testing::RunShell(run);
  return r.status == 0 ? r.output : "";
}

// The reference SDK's span ("traces") or log record ("logs") request read
// back the same way.
inline std::string ReferenceJSON(const std::string& dir, const std::string& signal) {
  return ReferenceMetricsJSON(dir, signal);
}

class Receiver {
 public:
  // Answers POSTs with statuses in turn, then 200. Check Ready().
  Receiver(const std::string& dir, std::vector<int> statuses = {}) : dir_(dir) {
    port_ = util::testing::FreeLoopbackPort();
    std::vector<std::string> args = {"/usr/bin/python3", HALYARD_OTLP_RECEIVER, HALYARD_OTLP_PROTO_DIR, dir,
                                     std::to_string(port_)};
    for (int s : statuses) args.push_back(std::to_string(s));
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed test leaves no receiver behind
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[64] = {};
    ready_ = out != nullptr && std::fgets(line, sizeof line, out) != nullptr && std::string(line) == "ready\n";
    if (out != nullptr) std::fclose(out);
  }
  ~Receiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool Ready() const { return ready_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every accepted batch of a signal ("metrics") as one JSON text per line.
  std::vector<std::string> Batches(const std::string& signal) const { return lines(signal + ".jsonl"); }
  // "PATH CONTENT-TYPE" of every request, answered or refused.
  std::vector<std::string> Requests() const { return lines("requests"); }
  // Waits up to timeout for at least n batches of signal.
  std::vector<std::string> WaitBatches(const std::string& signal, size_t n,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto got = Batches(signal);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = Batches(signal);
    }
    return got;
  }

 private:
  std::vector<std::string> lines(const std::string& name) const {
    std::ifstream f(std::filesystem::path(dir_) / name);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace halyard::otel::otlp::testing
