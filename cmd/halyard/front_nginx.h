// An nginx in front of the server under test, set up as an operator's
// reverse proxy is: kept upstream connections, the Host passed on and the
// client's address appended to X-Forwarded-For. One process, no daemon, its
// files in a directory of the test's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {

class FrontNginx {
 public:
  // upstream: "127.0.0.1:PORT" of the server's HTTP listener.
  FrontNginx(const fs::path& dir, const std::string& upstream) : port_(freePort()) {
    fs::create_directories(dir);
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_rlimit_nofile 8192;\nerror_log stderr warn;\npid " << d
        << "/nginx.pid;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  upstream halyard { server " << upstream << "; keepalive 32; }\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location / {\n"
        << "      proxy_pass http://halyard;\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Connection \"\";\n      proxy_set_header Host $http_host;\n"
        << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n    }\n  }\n}\n";
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-e", "stderr", "-p", d, "-c", (dir / "nginx.conf").string()},
        std::vector<std::string>{}, "/usr/sbin/nginx");
  }

  // Whether it answers within a few seconds.
  bool Started() {
    for (int i = 0; i < 100; ++i) {
      if (capture("curl -s -o /dev/null -w '%{http_code}' " + Base() + "/__ping__") == "200") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Output() { return process_->Output(); }

 private:
  // A port nothing listens on now (the kernel's pick for a socket closed
  // at once).
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  int port_;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace hyit
