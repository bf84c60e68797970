// The recording SMTP server of mailsender/testdata/smtp_server.py as a
// process the test owns: it listens on a loopback port, appends every EHLO,
// AUTH, authentication and delivered message to its record file as one
// JSON line, and ends when the fixture closes its input. Only tests include
// this.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace halyard::mailsender::testing {

class RecordingSMTPServer {
 public:
  // args: the script's options ("--mode", "starttls", "--user", ...).
  RecordingSMTPServer(const std::string& recordFile, std::vector<std::string> args) : record_(recordFile) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(HALYARD_SOURCE_ROOT) + "/mailsender/testdata/smtp_server.py",
                                     "--record", recordFile};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string logFile = recordFile + ".log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // The server's own log goes beside its record, not into the test's output.
      int err = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~RecordingSMTPServer() {
    ::close(stdin_);
    for (int i = 0; i < 50; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RecordingSMTPServer(const RecordingSMTPServer&) = delete;
  RecordingSMTPServer& operator=(const RecordingSMTPServer&) = delete;

  // 0 when the server did not come up.
  int port() const { return port_; }

  // The recorded events that carry the field kind ("ehlo", "auth",
  // "authenticated", "data"), in their order.
  std::vector<nlohmann::json> events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_object() && e.contains(kind)) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::string record_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace halyard::mailsender::testing
