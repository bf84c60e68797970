// For tests only: the scripted HTTP server of launcher/testdata as a real
// process on loopback, standing in for a job launcher that answers as a
// test says, with the requests it received.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::launcher::testing {

namespace fs = std::filesystem;

// The scripted server of testdata/ as a real process on loopback, with the
// requests it received.
class ScriptedServer {
 public:
  explicit ScriptedServer(const nlohmann::json& script) {
    dir_ = fs::temp_directory_path() / ("scripted-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/script.json") << script.dump();
    const std::string cmd = Sprintf("exec /usr/bin/python3 %s/launcher/testdata/scripted_server.py %s/script.json %s/log.jsonl",
                                    HALYARD_SOURCE_ROOT, dir_, dir_);
    pipe_ = ::popen(cmd.c_str(), "r");
    if (pipe_ == nullptr || std::fscanf(pipe_, "%d %d", &port_, &pid_) != 2) ADD_FAILURE() << "no scripted server";
  }
  ~ScriptedServer() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (pipe_ != nullptr) ::pclose(pipe_);
    fs::remove_all(dir_);
  }
  std::string URL() const { return Sprintf("http://127.0.0.1:%d", port_); }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string dir_;
  FILE* pipe_ = nullptr;
  int port_ = 0, pid_ = 0;
  static inline int counter_ = 0;
};

}  // namespace halyard::launcher::testing
