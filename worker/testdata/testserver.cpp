// A stand-in content process: testserver PORT MODE [MODE...], with modes
//   now        answer every request with 200
//   late=MS    start listening after MS milliseconds
//   never      never listen
//   status500  answer with 500
//   exit=N     exit with code N after 50 ms, before listening
//   signal=N   raise signal N after 50 ms, before listening
//   noterm     ignore SIGTERM, so only a kill ends it
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int port = std::atoi(argv[1]);
  int status = 200;
  int lateMs = 0;
  for (int i = 2; i < argc; i++) {
    std::string m = argv[i];
    if (m == "never") {
      while (true) pause();
    } else if (m == "status500") {
      status = 500;
    } else if (m.rfind("late=", 0) == 0) {
      lateMs = std::atoi(m.c_str() + 5);
    } else if (m.rfind("exit=", 0) == 0) {
      usleep(50000);
      return std::atoi(m.c_str() + 5);
    } else if (m.rfind("signal=", 0) == 0) {
      usleep(50000);
      signal(std::atoi(m.c_str() + 7), SIG_DFL);
      raise(std::atoi(m.c_str() + 7));
      return 99;
    } else if (m == "noterm") {
      signal(SIGTERM, SIG_IGN);
    }
  }
  if (lateMs > 0) usleep(static_cast<useconds_t>(lateMs) * 1000);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0) {
    perror("listen");
    return 3;
  }
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  while (true) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
                       "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ssize_t w = write(c, resp.data(), resp.size());
    (void)w;
    close(c);
  }
}
