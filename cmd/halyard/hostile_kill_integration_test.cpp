// The server killed with SIGKILL in the middle of its work, then started
// again on the same data directory: an upload cut off half-way leaves no
// bundle and no file, and a package restore under way leaves no process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

using nlohmann::json;

constexpr int64_t kAnnounced = 80LL << 20;
constexpr int64_t kSentBeforeKill = 40LL << 20;

// Whether pid is a process that has not ended (a zombie has).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The live processes of uid, with their command lines.
std::vector<std::string> processesOf(uid_t uid) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid || !alive(std::stoi(name))) continue;
    // A process that ends meanwhile fails the read with ESRCH, which a
    // stream would throw: read it plainly and take what came.
    std::string cmdline;
    const int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    found.push_back(name + ": " + cmdline);
  }
  return found;
}

// A connection to the server's TCP listener; -1 on failure. A send that
// the server stops reading fails after a minute instead of hanging the test.
int connectTo(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends count bytes of noise in pieces.
bool sendNoise(int fd, int64_t count) {
  std::string piece(1 << 20, '\0');
  for (size_t i = 0; i < piece.size(); i++) piece[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int64_t sent = 0; sent < count; sent += static_cast<int64_t>(piece.size())) {
    if (!sendAll(fd, std::string_view(piece).substr(0, static_cast<size_t>(std::min<int64_t>(
                                                              count - sent, static_cast<int64_t>(piece.size()))))))
      return false;
  }
  return true;
}

class KilledServer : public ResolvedServer {
 protected:
  // Polls until done() holds, up to limit; false when the server ended
  // first (a crash is the server's exit, not a timeout) or time ran out.
  bool awaitWhileServing(ServerProcess& p, const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (!alive(p.Pid())) {
        ADD_FAILURE() << "the server ended\n" << p.Output();
        return false;
      }
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "timed out\n" << p.Output();
    return false;
  }

  // SIGKILL, as the kernel's OOM killer or an operator would.
  void kill9(ServerProcess& p) {
    ASSERT_TRUE(alive(p.Pid())) << p.Output();
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }

  std::string madeContent(const Publishing& s, const std::string& name) {
    const json made = json::parse(bodyOf(s.PostJSON("/__api__/v1/content", "{\"name\":\"" + name + "\"}")), nullptr,
                                  false);
    EXPECT_TRUE(made.is_object() && made.contains("guid")) << made.dump();
    return made.is_object() && made.contains("guid") ? made["guid"].get<std::string>() : "";
  }
};

// An upload is cut off with half of its 80 MB announced body sent: as the raw
// body (the archive is being written) and as a form (the file is being
// spilled); after a restart nothing of it is listed or left on disk.
TEST_F(KilledServer, AnUploadCutOffHalfWayLeavesNoBundleAndNoFile) {
  const std::string config = writeConfig(kPublishingConfig);
  std::optional<Publishing> s;
  {
    ServerProcess first({"--config", config});
    s = SetUpPublishing(first, root_);
    ASSERT_TRUE(s);
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  const std::string boundary = "hyitboundary";
  const std::string partHead = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"b.tar.gz\"\r\n"
                               "Content-Type: application/gzip\r\n\r\n";
  // The bundle whose archive the raw upload was writing.
  std::string cutBundle;
  struct Case {
    std::string name, contentType, preamble;
    // Whether the server holds the half-received body on disk yet.
    std::function<bool(pid_t server)> receiving;
  } cases[] = {
      {"raw body", "application/gzip", "",
       [&](pid_t) {
         for (const auto& e : fs::directory_iterator(root_ / "data/bundles")) {
           const std::string name = e.path().filename().string();
           if (!name.starts_with("app-") || fs::file_size(e.path()) < (8u << 20)) continue;
           // app-<content>-<bundle>.tar.gz
           cutBundle = name.substr(name.rfind('-') + 1, name.find('.') - name.rfind('-') - 1);
           return true;
         }
         return false;
       }},
      {"form", "multipart/form-data; boundary=" + boundary, partHead,
       [&](pid_t server) {
         for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(server) + "/fd")) {
           std::error_code ec;
           const std::string target = fs::read_symlink(e.path(), ec).string();
           if (target.starts_with((root_ / "tmp/multipart-").string()) && fs::file_size(e.path(), ec) >= (8u << 20))
             return true;
         }
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess p({"--config", config});
    const std::string port = httpPort(p);
    ASSERT_FALSE(port.empty()) << p.Output();
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    Publishing now = *s;
    now.base = "http://127.0.0.1:" + port;
    const std::string guid = madeContent(now, "cut-" + std::to_string(&c - cases));
    ASSERT_FALSE(guid.empty());

    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const int64_t length = static_cast<int64_t>(c.preamble.size()) + kAnnounced;
    ASSERT_TRUE(sendAll(fd, "POST /__api__/v1/content/" + guid + "/bundles HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Authorization: Key " + s->key + "\r\nContent-Type: " + c.contentType +
                            "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + c.preamble));
    ASSERT_TRUE(sendNoise(fd, kSentBeforeKill));
    ASSERT_TRUE(awaitWhileServing(p, [&] { return c.receiving(p.Pid()); }, 60s));
    kill9(p);
    ::close(fd);

    ServerProcess again({"--config", config});
    const std::string port2 = httpPort(again);
    ASSERT_FALSE(port2.empty()) << again.Output();
    ASSERT_TRUE(again.WaitFor(kReachedTheEnd)) << again.Output();
    const std::string listed = capture("curl -s" + s->byKey + "http://127.0.0.1:" + port2 + "/__api__/v1/content/" +
                                       guid + "/bundles");
    EXPECT_EQ(json::parse(listed, nullptr, false), json::array()) << listed;
    if (!cutBundle.empty()) {
      const std::string fetched = capture("curl -s -o /dev/null -w '%{http_code}'" + s->byKey + "http://127.0.0.1:" +
                                          port2 + "/__api__/v1/content/" + guid + "/bundles/" + cutBundle + "/download");
      EXPECT_EQ(fetched, "404") << cutBundle;
      cutBundle.clear();
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root_ / "data/bundles")) left.push_back(e.path().string());
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
      if (e.path().filename().string().starts_with("multipart-")) left.push_back(e.path().string());
    }
    if (fs::exists(root_ / "data/apps")) {
      for (const auto& e : fs::recursive_directory_iterator(root_ / "data/apps")) {
        if (e.is_regular_file()) left.push_back(e.path().string());
      }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0) << again.Output();
  }
}

// A package restore is under way (pip is building a package whose build
// backend waits): the server is killed, and within 10 s no process of the
// account that content runs as, which this test process made, is alive.
TEST_F(KilledServer, ARestoreUnderWayEndsWithTheServer) {
  const struct passwd* account = ::getpwnam(runAs_.c_str());
  ASSERT_NE(account, nullptr);
  const uid_t uid = account->pw_uid;
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);

  const fs::path dir = root_ / "slow";
  fs::create_directories(dir / "slowpkg");
  std::ofstream(dir / "manifest.json") << AsgiManifest();
  std::ofstream(dir / "app.py") << "async def app(scope, receive, send):\n    pass\n";
  std::ofstream(dir / "requirements.txt") << "./slowpkg\n";
  std::ofstream(dir / "slowpkg/pyproject.toml")
      << "[build-system]\nrequires = []\nbuild-backend = \"slowbackend\"\nbackend-path = [\".\"]\n\n"
         "[project]\nname = \"slowpkg\"\nversion = \"1.0\"\n";
  // Every hook that pip may call first waits, in pip's own child process.
  std::ofstream(dir / "slowpkg/slowbackend.py")
      << "import time\n\ndef _wait(*args, **kwargs):\n    time.sleep(600)\n\n"
         "get_requires_for_build_wheel = prepare_metadata_for_build_wheel = build_wheel = _wait\n";
  const std::string bundle = (root_ / "slow.tar.gz").string();
  ASSERT_EQ(run("tar czf " + bundle + " -C " + dir.string() +
                " manifest.json app.py requirements.txt slowpkg/pyproject.toml slowpkg/slowbackend.py"),
            0);

  const std::string guid = madeContent(*s, "slow-restore");
  ASSERT_FALSE(guid.empty());
  const std::string uploaded = capture("curl -s" + s->byKey + "-X POST -H 'Content-Type: application/gzip' --data-binary @" +
                                       bundle + " " + s->base + "/__api__/v1/content/" + guid + "/bundles");
  const std::string bundleId = jsonField(uploaded, "id");
  ASSERT_FALSE(bundleId.empty()) << uploaded;
  const std::string deployed =
      s->PostJSON("/__api__/v1/content/" + guid + "/deploy", "{\"bundle_id\":\"" + bundleId + "\"}");
  ASSERT_TRUE(deployed.starts_with("HTTP/1.1 202 ")) << deployed;

  // The backend's hook runs in pip's child: the restore's tree is three deep
  // below the sandbox helper by then.
  ASSERT_TRUE(awaitWhileServing(
      p,
      [&] {
        for (const std::string& proc : processesOf(uid)) {
          if (proc.find("_in_process") != std::string::npos) return true;
        }
        return false;
      },
      120s));
  const size_t running = processesOf(uid).size();
  kill9(p);

  std::vector<std::string> left = processesOf(uid);
  for (auto end = std::chrono::steady_clock::now() + 10s; !left.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    left = processesOf(uid);
  }
  EXPECT_GE(running, 3u);
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace hyit
