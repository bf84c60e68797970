// The test identity provider (testdata/idp.py) run in its own folder with a
// key and certificate made by openssl, and the hostile-response maker beside
// it. Only tests include this.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "util/testing/fs.h"
#include "util/testing/net.h"
#include "util/testing/ports.h"
#include "util/testing/shell.h"

#ifndef HALYARD_SOURCE_ROOT
#error "HALYARD_SOURCE_ROOT must name the source tree"
#endif

namespace halyard::saml::sp::testing {

class TestIdP {
 public:
  // spMetadataURL is read at the first login, so it may be served later.
  explicit TestIdP(const std::string& spMetadataURL) : port_(util::testing::FreeLoopbackPort()) {
    const std::string d = util::testing::ShellQuote(dir_.path());
    const std::string keys =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout idp-key.pem -out idp-cert.pem -subj /CN=idp.test"
        " -days 30 2>/dev/null"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-key.pem 2>/dev/null";
    if (std::system(keys.c_str()) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
      const std::string port = std::to_string(port_);
      const std::string script = std::string(HALYARD_SOURCE_ROOT) + "/saml/sp/testdata/idp.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), spMetadataURL.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; i++) {
      int fd = util::testing::ListenLoopback(port_);
      if (fd < 0) break;  // taken: the server listens
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~TestIdP() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  TestIdP(const TestIdP&) = delete;
  TestIdP& operator=(const TestIdP&) = delete;

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& dir() const { return dir_.path(); }

  // The base64 response made hostile by testdata/hostile.py; empty when the
  // script failed.
  // Calls for different variants may run at once: each has its own input.
  std::string Hostile(const std::string& variant, const std::string& response) const {
    const std::string name = "in-" + variant + ".b64";
    util::testing::WriteFile(dir_ / name, response);
    const std::string script = std::string(HALYARD_SOURCE_ROOT) + "/saml/sp/testdata/hostile.py";
    auto r = util::testing::RunShell("cd " + util::testing::ShellQuote(dir_.path()) + " && /usr/bin/python3 " +
                                     util::testing::ShellQuote(script) + " " + util::testing::ShellQuote(variant) +
                                     " < " + util::testing::ShellQuote(name));
    return r.status == 0 ? r.output : "";
  }

 private:
  util::testing::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace halyard::saml::sp::testing
