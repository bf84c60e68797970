#include "cmd/halyard/integration_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "store/testing/backend.h"
#include "util/testing/install_root.h"

namespace hyit {

// The build tree's server runs from a temporary installation root: the
// shared files linked from the HALYARD directory the tests are given, the
// helpers under ext/ copied, so that the run-as account can reach them.
const bool kInstallRoot = [] {
  // The tests' own folder for temporary files, outside the ones sandboxed
  // jobs get fresh: made on first use.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0' && !fs::exists(tmp)) {
    std::error_code ec;
    fs::create_directories(tmp, ec);
    ::chmod(tmp, 0755);
  }
  const char* share = std::getenv("HALYARD");
  if (share == nullptr || *share == '\0') return false;
  static std::string root = (fs::temp_directory_path() / "halyard-root-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  const fs::path ext = fs::path(HALYARD_BUILD_DIR) / "ext";
  halyard::util::testing::MakeInstallRoot(root, share,
                                          {ext / "cellwarden", ext / "halyard-session", ext / "corvel-pam",
                                           ext / "halyard-scrivel", ext / "listen-pin.so"});
  ::setenv("HALYARD", root.c_str(), 1);
  std::atexit([] { fs::remove_all(root); });
  return true;
}();

std::optional<std::string> DatabaseSettings(halyard::store::testing::Backend backend) {
  if (backend != halyard::store::testing::Backend::Postgres) return "";
  const std::string url = halyard::store::testing::FreshPostgresURL();
  if (url.empty()) return std::nullopt;
  return "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url + "\n";
}

namespace {
const std::string kJSON = " -H 'Content-Type: application/json' ";
}

std::string Publishing::PostJSON(const std::string& path, const std::string& body) const {
  return capture("curl -s -i" + byKey + "-X POST" + kJSON + "--data '" + body + "' " + base + path);
}

std::string Publishing::Login(const std::string& user, const std::string& jar) const {
  return capture("curl -s -i -c " + jar + " -X POST" + kJSON + "--data '{\"username\":\"" + user +
                 "\",\"password\":\"" + kPassword + "\"}' " + base + "/__login__");
}

std::string Publishing::UserWithKey(const fs::path& root, const std::string& name, const std::string& role) const {
  const std::string made = PostJSON("/__api__/v1/users", "{\"username\":\"" + name + "\",\"email\":\"" + name +
                                                            "@example.com\",\"password\":\"" + kPassword +
                                                            "\",\"user_role\":\"" + role + "\",\"__confirmed\":true}");
  const std::string guid = jsonField(bodyOf(made), "guid");
  EXPECT_FALSE(guid.empty()) << made;
  const std::string jar = (root / (name + "-cookies")).string();
  Login(name, jar);
  const std::string key = capture("curl -s -i" + WithXSRF(jar) + "-X POST" + kJSON + "--data '{\"name\":\"" + name +
                                  "\"}' " + base + "/__api__/v1/users/" + guid + "/keys");
  return " -H 'Authorization: Key " + jsonField(bodyOf(key), "key") + "' ";
}

Publishing::Deployed Publishing::Deploy(const std::string& createBody, const std::string& archive) const {
  const std::string created = PostJSON("/__api__/v1/content", createBody);
  const std::string guid = jsonField(bodyOf(created), "guid");
  EXPECT_EQ(guid.size(), 36u) << created;
  const std::string bundle = Upload(guid, archive);
  Deployed d = Follow(StartDeploy(guid, bundle));
  d.guid = guid;
  return d;
}

std::string Publishing::Upload(const std::string& guid, const std::string& archive) const {
  const std::string uploaded = capture("curl -s -i" + byKey + "-X POST -H 'Content-Type: application/gzip' --data-binary @" +
                                       archive + " " + base + "/__api__/v1/content/" + guid + "/bundles");
  const std::string bundle = jsonField(bodyOf(uploaded), "id");
  EXPECT_FALSE(bundle.empty()) << uploaded;
  return bundle;
}

std::string Publishing::StartDeploy(const std::string& guid, const std::string& bundle) const {
  const std::string deployed = PostJSON("/__api__/v1/content/" + guid + "/deploy", "{\"bundle_id\":\"" + bundle + "\"}");
  EXPECT_TRUE(deployed.starts_with("HTTP/1.1 202 ")) << deployed;
  return jsonField(bodyOf(deployed), "task_id");
}

Publishing::Deployed Publishing::Follow(const std::string& task) const {
  // Each poll waits up to a second for more output and moves first past
  // the lines already seen.
  std::string polled, output;
  int first = 0;
  for (int i = 0; i < 240 && !task.empty(); ++i) {
    // Quoted: the shell would take the '&' for its own, run the poll in the
    // background without "first", and every poll would answer from line 0.
    polled = capture("curl -s" + byKey + "'" + base + "/__api__/v1/tasks/" + task + "?wait=1&first=" +
                     std::to_string(first) + "'");
    output += polled;
    const std::string last = jsonField(polled, "last");
    if (!last.empty()) first = std::stoi(last);
    if (polled.find("\"finished\":true") != std::string::npos) break;
  }
  return {"", output, polled};
}

int Publishing::Hits(const std::string& guid, int want) const {
  const std::string item = "\"content_guid\":\"" + guid;
  int n = -1;
  for (int i = 0; i < 50 && n < want; i++) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    const std::string listed = capture("curl -s" + byKey + base + "/__api__/v1/instrumentation/content/hits?content_guid=" + guid);
    n = 0;
    for (size_t at = listed.find(item); at != std::string::npos; at = listed.find(item, at + 1)) n++;
  }
  return n;
}

std::optional<Publishing> SetUpPublishing(ServerProcess& p, const fs::path& root) {
  Publishing s;
  const std::string port = httpPort(p);
  if (port.empty() || !p.WaitFor(kReachedTheEnd)) {
    ADD_FAILURE() << "the server did not start\n" << p.Output();
    return std::nullopt;
  }
  s.base = "http://127.0.0.1:" + port;
  const std::string first = capture("curl -s -i -X POST" + kJSON +
                                    "--data '{\"username\":\"boss\",\"email\":\"boss@example.com\",\"password\":\"" +
                                    kPassword + "\"}' " + s.base + "/__api__/v1/users");
  s.adminGuid = jsonField(bodyOf(first), "guid");
  if (!first.starts_with("HTTP/1.1 200 OK\r\n") || s.adminGuid.empty()) {
    ADD_FAILURE() << "first administrator: " << first << p.Output();
    return std::nullopt;
  }
  s.adminJar = (root / "boss-cookies").string();
  s.Login("boss", s.adminJar);
  std::ifstream jarFile(s.adminJar);
  const std::string cookies((std::istreambuf_iterator<char>(jarFile)), std::istreambuf_iterator<char>());
  std::smatch xsrf;
  if (!std::regex_search(cookies, xsrf, std::regex("HLX-XSRF\\s+([^\\s]+)"))) {
    ADD_FAILURE() << "no XSRF cookie: " << cookies;
    return std::nullopt;
  }
  const std::string made = capture("curl -s -i -b " + s.adminJar + " -H 'X-Hlx-Xsrf: " + xsrf[1].str() + "' -X POST" +
                                   kJSON + "--data '{\"name\":\"script\"}' " + s.base + "/__api__/v1/users/" +
                                   s.adminGuid + "/keys");
  s.key = jsonField(bodyOf(made), "key");
  if (s.key.size() != 32) {
    ADD_FAILURE() << "API key: " << made;
    return std::nullopt;
  }
  s.byKey = " -H 'Authorization: Key " + s.key + "' ";
  const std::string viewer = s.PostJSON("/__api__/v1/users", "{\"username\":\"vic\",\"email\":\"vic@example.com\",\"password\":\"" +
                                                                 kPassword + "\",\"user_role\":\"viewer\",\"__confirmed\":true}");
  s.viewerGuid = jsonField(bodyOf(viewer), "guid");
  s.viewerJar = (root / "vic-cookies").string();
  if (!viewer.starts_with("HTTP/1.1 200 OK\r\n") || s.Login("vic", s.viewerJar).find("Set-Cookie: dockhand=") == std::string::npos) {
    ADD_FAILURE() << "viewer: " << viewer;
    return std::nullopt;
  }
  return s;
}

std::string AsgiManifest() {
  const std::string version =
      capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
  return R"({"version":1,"metadata":{"appmode":"python-fastapi","entrypoint":"app:app"},"python":{"version":")" +
         version + R"(","package_manager":{"name":"pip","package_file":"requirements.txt"}}})";
}

std::string NotebookManifest(const std::string& entrypoint) {
  const std::string version =
      capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
  return R"({"version":1,"metadata":{"appmode":"jupyter-static","entrypoint":")" + entrypoint +
         R"("},"python":{"version":")" + version +
         R"(","package_manager":{"name":"pip","package_file":"requirements.txt"}}})";
}

std::string AsgiBundle(const fs::path& root, const std::string& name, const std::string& appSource) {
  const fs::path dir = root / name;
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json") << AsgiManifest();
  std::ofstream(dir / "app.py") << appSource;
  std::ofstream(dir / "requirements.txt");
  const std::string out = (root / (name + ".tar.gz")).string();
  EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json app.py requirements.txt"), 0);
  return out;
}

std::string UpArchive(const fs::path& root) {
  return AsgiBundle(root, "up", kAsgiLifespan + R"(    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"up"})
)");
}

fs::path LauncherInstallRoot(const fs::path& root, const std::string& program) {
  fs::remove_all(root);
  fs::create_directories(root / "ext");
  ::chmod(root.c_str(), 0755);
  // Copied, not linked into the checkout: a sandboxed job whose /tmp is its
  // own would not see a checkout that lies under /tmp.
  for (const auto& entry : fs::directory_iterator(fs::path(HALYARD_SOURCE_ROOT) / "share")) {
    fs::copy(entry.path(), root / entry.path().filename(), fs::copy_options::recursive);
  }
  const fs::path ext = fs::path(HALYARD_BUILD_DIR) / "ext";
  auto place = [&](const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_hard_link(ext / from, root / "ext" / to, ec);
    if (ec) fs::copy_file(ext / from, root / "ext" / to);
  };
  for (const char* helper : {"cellwarden", "halyard-session", "kelbrook-local-launcher", "kelbrook-kubernetes-launcher"}) {
    place(helper, helper);
  }
  if (program.empty()) {
    place("kelbrook-launcher", "kelbrook-launcher");
  } else {
    place("kelbrook-launcher", "real-kelbrook-launcher");
    std::ofstream(root / "ext" / "kelbrook-launcher") << program;
    ::chmod((root / "ext" / "kelbrook-launcher").c_str(), 0755);
  }
  return root;
}

namespace {

// Whether a listener that reuses addresses, as every pod listener does, can
// bind port on all addresses now. A socket in TIME-WAIT that reused its
// address (a pod's accepted connection) does not stand in its way; one that
// did not (a client's ephemeral port) does, as does any live socket.
bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

// The pods' session ports lie in the kernel's range of ephemeral ports: any
// test's outgoing connection could take one as its local port while a pod
// is about to bind it. Reserved, the kernel hands them out no more; the
// setting stays until the next boot (it is only writable as root).
void reservePodPorts() {
  const char* path = "/proc/sys/net/ipv4/ip_local_reserved_ports";
  std::string current;
  std::getline(std::ifstream(path), current);
  std::ofstream(path) << (current.empty() ? "" : current + ",") << "50734-50735\n";
}

}  // namespace

bool PodPortsFree() {
  static std::once_flag reserved;
  std::call_once(reserved, reservePodPorts);
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (!(bindable(50734) && bindable(50735) && bindable(3939))) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

}  // namespace hyit
