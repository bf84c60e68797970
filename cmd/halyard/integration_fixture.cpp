#include "cmd/halyard/integration_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace hyit {

// The build tree's server runs from a temporary installation root: the
// shared files linked from the HALYARD directory the tests are given, the
// helpers under ext/ copied, so that the run-as account can reach them.
const bool kInstallRoot = [] {
  const char* share = std::getenv("HALYARD");
  if (share == nullptr || *share == '\0') return false;
  static std::string root = (fs::temp_directory_path() / "halyard-root-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  ::chmod(root.c_str(), 0755);
  for (const auto& entry : fs::directory_iterator(share)) {
    fs::create_symlink(entry.path(), fs::path(root) / entry.path().filename());
  }
  fs::create_directories(fs::path(root) / "ext");
  for (const char* helper : {"cellwarden", "halyard-session"}) {
    fs::copy_file(fs::path(HALYARD_BUILD_DIR) / "ext" / helper, fs::path(root) / "ext" / helper);
  }
  ::setenv("HALYARD", root.c_str(), 1);
  std::atexit([] { fs::remove_all(root); });
  return true;
}();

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

}  // namespace hyit
