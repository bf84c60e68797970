// corvel-monitor: the resource-metrics helper the server runs under the
// metrics account. It listens for HTTP on a Unix socket: a POST of one
// monitor snapshot to /log_multi_metrics is answered 200 and kept as a JSON
// line in <data path>/samples.jsonl (and sent to Graphite as plaintext lines
// when enabled); a GET of any other path answers the latest snapshot of each
// scope. It logs to standard error, which the server turns into log lines.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Filled by parse. The defaults hold for what the command line leaves out, so Graphite stays off
// unless a flag turns it on.
struct options {
  std::string dataPath;
  std::string interval;
  std::string socket;
  bool graphite = false;
  std::string graphiteHost;
  std::string graphitePort;
  bool rrd = false;
  std::string clientId;
};

void logf(const std::string& line) { std::fprintf(stderr, "corvel-monitor: %s\n", line.c_str()); }

// Walks the arguments as name and value pairs, so "--a 1 --b" stops at the lone --b. A name given
// twice keeps its last value, and on false o may be partly filled.
bool parse(int argc, char** argv, options& o) {
  // The tables point straight into o, so a new option is one more row here and a field to hold it.
  const std::map<std::string, std::string*> text{{"--monitor-data-path", &o.dataPath},
                                                 {"--monitor-interval-seconds", &o.interval},
                                                 {"--monitor-domain-socket", &o.socket},
                                                 {"--monitor-graphite-host", &o.graphiteHost},
                                                 {"--monitor-graphite-port", &o.graphitePort},
                                                 {"--monitor-graphite-client-id", &o.clientId}};
  const std::map<std::string, bool*> flags{{"--monitor-graphite-enabled", &o.graphite},
                                           {"--monitor-rrd-enabled", &o.rrd}};
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      logf("option " + name + " has no value");
      return false;
    }
    const std::string value = argv[i + 1];
    if (auto t = text.find(name); t != text.end()) {
      *t->second = value;
    } else if (auto f = flags.find(name); f != flags.end()) {
      // Only the exact texts 0 and 1 are taken; "true" or "yes" ends the start instead of quietly
      // meaning off.
      if (value != "0" && value != "1") {
        logf("option " + name + " takes 0 or 1, not " + value);
        return false;
      }
      *f->second = value == "1";
    } else {
      logf("unknown option " + name);
      return false;
    }
  }
  if (o.socket.empty() || o.dataPath.empty()) {
    logf("--monitor-domain-socket and --monitor-data-path are required");
    return false;
  }
  return true;
}

// Plaintext protocol: "<prefix>.<scope>.<name> <value> <ts>\n" per datum.
void toGraphite(const options& o, const nlohmann::json& snap) {
  // The zeroed family lets the lookup return IPv4 or IPv6 addresses, and the socket below takes
  // its family from the result.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(o.graphiteHost.c_str(), o.graphitePort.c_str(), &hints, &res) != 0) {
    logf("cannot resolve the Graphite host " + o.graphiteHost);
    return;
  }
  const int fd = ::socket(res->ai_family, res->ai_socktype, 0);
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
    std::string lines;
    const std::string prefix = o.clientId.empty() ? "halyard" : o.clientId;
    const std::string ts = std::to_string(snap.value("ts", 0L));
    if (snap.contains("data") && snap["data"].is_array()) {
      for (const auto& d : snap["data"]) {
        // With no client id, scope "node1", ts 1700000000 and a datum named "cpu" of value 2.5,
        // this adds "halyard.node1.cpu 2.5 1700000000". The snapshot's one ts goes on every line.
        lines += prefix + "." + snap.value("scope", "") + "." + d.value("name", "") + " " + d["value"].dump() + " " +
                 ts + "\n";
      }
    }
    (void)!::write(fd, lines.data(), lines.size());
  } else {
    logf("cannot reach Graphite at " + o.graphiteHost + ":" + o.graphitePort + ": " + std::strerror(errno));
  }
  // A refused connection also leaves an open descriptor, so the close stands outside both
  // branches.
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(res);
}

void reply(int fd, int status, const std::string& reason, const std::string& body, const char* type) {
  // Content-Length counts the bytes of body, and Connection: close tells the client that no second
  // request is read here.
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, r.data(), r.size());
}

// One request per connection; the body is read up to its declared length.
void serve(int fd, const options& o, std::map<std::string, nlohmann::json>& latest) {
  std::string in;
  char buf[8192];
  size_t headEnd = std::string::npos;
  // A read may end anywhere, even inside the blank line that ends the head, so the whole text
  // gathered so far is searched again after each one. Without that blank line, reading stops once
  // 1 MiB is held.
  while (headEnd == std::string::npos && in.size() < (1 << 20)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A client that closes early, or a failed read, gets no answer; main closes the descriptor.
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    headEnd = in.find("\r\n\r\n");
  }
  if (headEnd == std::string::npos) return reply(fd, 431, "Request Header Fields Too Large", "", "text/plain");
  const std::string head = in.substr(0, headEnd);
  const std::string method = head.substr(0, head.find(' '));
  // For "GET /x HTTP/1.1" the first space is at 3, so the path starts at 4 and runs to the space
  // at 6, giving "/x".
  const size_t pathStart = head.find(' ') + 1;
  const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
  size_t length = 0;
  // Header names may come in any case, so the search runs on a lowered copy while method and path
  // keep theirs.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line end ties the match to the start of a header line, so "x-content-length:" does
  // not count. The searched text is 17 characters long, which puts the number right after it;
  // strtoul skips the blank.
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }
  // Checked before more of the body is read, so a large declared length costs no memory. Exactly 1
  // MiB still passes.
  if (length > (1 << 20)) return reply(fd, 413, "Payload Too Large", "", "text/plain");
  // The reads for the head may already have brought part or all of the body.
  std::string body = in.substr(headEnd + 4);
  while (body.size() < length) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  // Drops what came beyond the declared length. Without a Content-Length the body becomes empty,
  // and a POST of a snapshot then ends in 400.
  body.resize(length);

  if (method == "POST" && path == "/log_multi_metrics") {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
    // turns into 400.
    nlohmann::json snap = nlohmann::json::parse(body, nullptr, false);
    if (snap.is_discarded() || !snap.is_object() || !snap.contains("scope")) {
      return reply(fd, 400, "Bad Request", "not a snapshot\n", "text/plain");
    }
    // dump() without an indent escapes line ends inside strings, so a snapshot stays on one line.
    // The temporary stream is closed at the end of this statement, before the reply goes out.
    std::ofstream(o.dataPath + "/samples.jsonl", std::ios::app) << snap.dump() << "\n";
    // Replaces the scope's earlier snapshot. This map lives in memory only, so after a restart a
    // GET shows nothing until new snapshots arrive.
    latest[snap.value("scope", "")] = snap;
    if (o.graphite) toGraphite(o, snap);
    return reply(fd, 200, "OK", "", "text/plain");
  }
  if (method == "GET") {
    // Starting from an object makes the answer {} rather than null when no snapshot has come yet.
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [scope, snap] : latest) all[scope] = snap;
    return reply(fd, 200, "OK", all.dump() + "\n", "application/json");
  }
  reply(fd, 404, "Not Found", "", "text/plain");
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  // A directory left by an earlier run is fine. Only the last path component is made, so its
  // parent must exist.
  if (::mkdir(o.dataPath.c_str(), 0750) != 0 && errno != EEXIST) {
    logf("cannot make the data directory " + o.dataPath + ": " + std::strerror(errno));
    return 1;
  }
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its ending NUL, which the zeroed addr supplies after the copy
  // below.
  if (o.socket.size() >= sizeof addr.sun_path) {
    logf("socket path too long: " + o.socket);
    return 1;
  }
  std::strncpy(addr.sun_path, o.socket.c_str(), sizeof addr.sun_path - 1);
  ::unlink(o.socket.c_str());
  // bind refuses a path that already exists, so the socket file of an earlier run has to be
  // unlinked first.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
    logf("cannot listen on " + o.socket + ": " + std::strerror(errno));
    return 1;
  }
  logf("listening on " + o.socket + " as uid " + std::to_string(::getuid()) + " with " + std::to_string(argc - 1) +
       " arguments, interval " + o.interval + "s, graphite " + (o.graphite ? "on" : "off") + ", rrd " +
       (o.rrd ? "on" : "off"));
  // Connections are served one after another on this thread, so the map needs no lock.
  std::map<std::string, nlohmann::json> latest;
  while (true) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      logf(std::string("accept: ") + std::strerror(errno));
      return 1;
    }
    serve(fd, o, latest);
    ::close(fd);
  }
}
