// Hostile input against the built server: JSON nested far past the bound, in
// a bundle's manifest and in request bodies, and a request path of 450,000
// segments. Each gets its answer, the server keeps answering, and the path
// leaves its memory where it was. A crash fails by the server's exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The status of the last status line of a curl -i reply, or 0.
int statusOf(const std::string& reply) {
  size_t at = 0, last = std::string::npos;
  while ((at = reply.find("HTTP/1.1 ", at)) != std::string::npos) last = at++;
  return last == std::string::npos ? 0 : std::atoi(reply.c_str() + last + 9);
}

// One field of /proc/PID/status ("VmRSS", "State"), or "".
std::string procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      const size_t at = line.find_first_not_of(" \t", field.size() + 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "";
}

// Resident memory in KiB.
long residentKiB(pid_t pid) { return std::atol(procStatus(pid, "VmRSS").c_str()); }

// One request written as is on a fresh connection and the whole reply (the
// request asks the server to close). Paths too long for curl's command line
// go this way.
std::string rawExchange(const std::string& port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

class HostileInput : public ResolvedServer {
 protected:
  // False, with the server's exit status recorded as the failure, when the
  // server has ended; otherwise whether it still answers.
  [[nodiscard]] bool serving(ServerProcess& p, const Publishing& s, const std::string& after) {
    const std::string state = procStatus(p.Pid(), "State");
    if (state.empty() || state.starts_with("Z")) {
      const int status = p.Wait();
      ADD_FAILURE() << "the server ended with status " << status << " after " << after << "\n"
                    << p.Output().substr(0, 20000);
      return false;
    }
    const std::string keys =
        capture("curl -s -i --max-time 10" + s.byKey + s.base + "/__api__/v1/users/" + s.adminGuid + "/keys");
    EXPECT_EQ(statusOf(keys), 200) << "after " << after << "\n" << keys;
    return true;
  }

  // curl -s -i with the key, the body read from a file (a deep body is too
  // long for the command line).
  std::string send(const Publishing& s, const std::string& method, const std::string& path,
                   const std::string& body, const std::string& type = "application/json") {
    const fs::path file = root_ / "body";
    std::ofstream(file, std::ios::binary) << body;
    return capture("curl -s -i --max-time 120" + s.byKey + "-X " + method + " -H 'Content-Type: " + type +
                   "' --data-binary @" + file.string() + " " + s.base + path);
  }

  // A gzipped tar holding manifest.json and index.html.
  std::string bundleWithManifest(const std::string& manifest) {
    const fs::path dir = root_ / "bundle";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json", std::ios::binary) << manifest;
    std::ofstream(dir / "index.html") << "<p>deep</p>";
    const std::string out = (root_ / "bundle.tar.gz").string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json index.html"), 0);
    return out;
  }
};

TEST_F(HostileInput, JSONNestedPastTheBoundIsRefusedAndTheServerStaysUp) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);

  // Request bodies: the endpoint's usual answer to a body that is not JSON.
  struct BodyCase {
    std::string label;
    std::string method, path, body;
    int status;
    std::string want;  // a text the answer holds
  };
  const std::vector<BodyCase> bodies = {
      {"content creation, 200,000 deep", "POST", "/__api__/v1/content", R"({"name":)" + nested(200000) + "}", 400,
       "The request JSON cannot be parsed: JSON nested too deep: more than 512 levels at offset 519"},
      {"content creation, 513 deep", "POST", "/__api__/v1/content", R"({"title":)" + nested(512) + "}", 400,
       "The request JSON cannot be parsed: JSON nested too deep"},
      {"user creation, 200,000 deep", "POST", "/__api__/v1/users", nested(200000), 400,
       "The request JSON cannot be parsed: JSON nested too deep"},
      // Within the bound the body is read and refused for its types alone.
      {"content creation, 512 deep", "POST", "/__api__/v1/content", R"({"title":)" + nested(511) + "}", 400,
       "json: cannot unmarshal into field title of type string"},
  };
  for (const BodyCase& c : bodies) {
    SCOPED_TRACE(c.label);
    const std::string reply = send(*s, c.method, c.path, c.body);
    EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 2000);
    EXPECT_NE(reply.find(c.want), std::string::npos) << reply.substr(0, 2000);
    ASSERT_TRUE(serving(p, *s, c.label));
  }

  // A bundle whose manifest is nested 200,000 deep: stored as any archive,
  // refused when it is deployed, with the manifest's usual error.
  const std::string created = s->PostJSON("/__api__/v1/content", R"({"name":"deep-manifest"})");
  const std::string guid = jsonField(bodyOf(created), "guid");
  ASSERT_EQ(guid.size(), 36u) << created;
  // The configuration of an integration request is read into values by a
  // walk that recurses once a level.
  const std::string archive =
      bundleWithManifest(R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"},)"
                         R"("integration_requests":[{"config":{"deep":)" + nested(200000) + "}}]}");
  const std::string uploaded = capture("curl -s -i" + s->byKey + "-X POST -H 'Content-Type: application/gzip' --data-binary @" +
                                       archive + " " + s->base + "/__api__/v1/content/" + guid + "/bundles");
  ASSERT_TRUE(serving(p, *s, "the upload of the deep manifest"));
  ASSERT_EQ(statusOf(uploaded), 200) << uploaded;
  const std::string bundle = jsonField(bodyOf(uploaded), "id");
  const std::string deployed =
      s->PostJSON("/__api__/v1/content/" + guid + "/deploy", "{\"bundle_id\":\"" + bundle + "\"}");
  ASSERT_TRUE(serving(p, *s, "the deployment of the deep manifest"));
  EXPECT_EQ(statusOf(deployed), 400) << deployed;
  EXPECT_NE(bodyOf(deployed).find(R"({"code":38,"error":"Cannot parse manifest: JSON nested too deep: )"),
            std::string::npos)
      << deployed;

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(HostileInput, APathOfManySegmentsIsAnsweredWithoutKeepingMemory) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string port = s->base.substr(s->base.rfind(':') + 1);
  // A stored vanity of two segments, so that the lookup has a table to walk.
  const std::string created = s->PostJSON("/__api__/v1/content", R"({"name":"sales"})");
  const std::string guid = jsonField(bodyOf(created), "guid");
  ASSERT_EQ(guid.size(), 36u) << created;
  // No endpoint sets vanities yet: the row is written underneath.
  ASSERT_EQ(run("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                " \"INSERT INTO vanities (app_id, path_prefix) SELECT id, '/sales/q1/' FROM apps WHERE name = 'sales'\""),
            0);

  auto get = [&](const std::string& path, bool withKey = false) {
    return rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                 (withKey ? "Authorization: Key " + s->key + "\r\n" : std::string()) +
                                 "Connection: close\r\n\r\n");
  };
  // Warm the request path once, so that what it allocates for good is in
  // the first reading.
  get("/a/b/c/");
  const long before = residentKiB(p.Pid());
  ASSERT_GT(before, 0);

  struct Case {
    std::string label;
    std::string path;
    bool withKey;
  };
  std::string deep = "/";
  for (int i = 0; i < 450000; ++i) deep += "a/";
  const std::vector<Case> cases = {
      {"450,000 segments", deep, false},
      {"450,000 segments with a key", deep, true},
      {"450,000 segments below the vanity", "/sales/q1" + deep, false},
      {"450,000 segments below the vanity with a key", "/sales/q1" + deep, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LT(c.path.size(), size_t{1} << 20);
    const std::string reply = get(c.path, c.withKey);
    const int status = statusOf(reply);
    ASSERT_TRUE(serving(p, *s, c.label));
    EXPECT_GE(status, 400) << reply.substr(0, 500);
    EXPECT_LT(status, 500) << reply.substr(0, 500);
  }
  const long after = residentKiB(p.Pid());
  EXPECT_LT(after - before, 50 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
