// The test OpenID provider of testdata/op.py as a process the test owns: it
// listens on a loopback port and ends when the fixture closes its input.
// Only tests include this.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/httpclient.h"

namespace halyard::auth::providers::oauth2::testing {

inline constexpr const char* kClientId = "halyard-test-client";
inline constexpr const char* kClientSecret = "halyard-test-secret";

class TestIssuer {
 public:
  // script: the path of op.py; logFile takes its request log; extra:
  // "--cert", "--key" for TLS.
  TestIssuer(const std::string& script, const std::string& logFile, std::vector<std::string> extra = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv = {"/usr/bin/python3", script, "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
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
    const bool tls = std::find(extra.begin(), extra.end(), "--cert") != extra.end();
    issuer_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  ~TestIssuer() {
    ::close(stdin_);
    for (int i = 0; i < 50; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  TestIssuer(const TestIssuer&) = delete;
  TestIssuer& operator=(const TestIssuer&) = delete;

  int port() const { return port_; }
  const std::string& issuer() const { return issuer_; }

  // POSTs a JSON body to a control path ("/control/next", ...); true on 200.
  bool Control(const std::string& path, const std::string& jsonBody) const {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = issuer_ + path;
    req.Body = jsonBody;
    req.Headers.Set("Content-Type", "application/json");
    auto r = httpclient::Do(std::move(req));
    if (!r) return false;
    const bool ok = (*r)->Status == 200;
    (*r)->Close();
    return ok;
  }
  // The Location of a GET that is not followed (the issuer's redirect
  // back from its authorisation endpoint), or "" with the status.
  static std::string Location(const std::string& url, int* status = nullptr) {
    httpclient::Request req;
    req.URL = url;
    auto r = httpclient::Do(std::move(req));
    if (!r) return "";
    if (status) *status = (*r)->Status;
    std::string loc((*r)->Headers.Get("Location"));
    (*r)->Close();
    return loc;
  }
  // The requests the issuer received, as a JSON array text.
  std::string RequestLog() const {
    httpclient::Request req;
    req.URL = issuer_ + "/control/log";
    auto r = httpclient::Do(std::move(req));
    if (!r) return "";
    auto body = httpclient::ReadAll((*r)->Body());
    (*r)->Close();
    return body ? *body : "";
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string issuer_;
};

}  // namespace halyard::auth::providers::oauth2::testing
