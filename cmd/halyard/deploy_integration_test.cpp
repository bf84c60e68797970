// Deployments on the real server, with its defaults for temporary files:
// bundles uploaded and deployed with an API key, followed through their
// task, then served under /content/.
#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

class Deployments : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    tempDefaults_ = true;
  }
  // A gzipped tar of files (name, text) under root_/name.tar.gz.
  std::string archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::string names;
    for (const auto& [file, text] : files) {
      std::ofstream(dir / file) << text;
      names += " " + file;
    }
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + names), 0);
    return out;
  }

  using Deployed = Publishing::Deployed;
  Deployed deploy(const Publishing& s, const std::string& name, const std::string& access,
                  const std::string& bundleArchive) {
    return s.Deploy("{\"name\":\"" + name + "\",\"access_type\":\"" + access + "\"}", bundleArchive);
  }
};

TEST_F(Deployments, LockedContentIsRefusedEvenToItsOwner) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)}, serverEnv());
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string site =
      archive("site", {{"manifest.json", R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})"},
                       {"index.html", "<p>soon locked</p>"}});
  const Deployed d = deploy(*s, "locked-site", "acl", site);
  const std::string& guid = d.guid;
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output;
  const std::string page = s->base + "/content/" + guid + "/";
  ASSERT_TRUE(capture("curl -s -i" + s->byKey + page).starts_with("HTTP/1.1 200 OK\r\n"));

  // No endpoint locks content yet: the record is changed underneath.
  ASSERT_EQ(run("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                " \"UPDATE apps SET locked = TRUE WHERE name = 'locked-site'\""),
            0);
  // Another process's change reaches the server's caches within 100 ms.
  std::this_thread::sleep_for(150ms);
  const std::string locked = capture("curl -s -i" + s->byKey + page);
  EXPECT_TRUE(locked.starts_with("HTTP/1.1 403 ")) << locked << capture("sqlite3 " + (root_ / "data/db/halyard.db").string() + " 'SELECT hex(guid), typeof(guid), locked FROM apps' 2>&1");
  EXPECT_EQ(locked.find("soon locked"), std::string::npos) << locked;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Deployments, APythonAPIBundleIsRestoredAndDeployed) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)}, serverEnv());
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // "Using" or, on a machine where no server has run yet, "Creating".
  EXPECT_NE(p.Output().find(" workspaces directory: /tmp/halyard-workspaces"), std::string::npos) << p.Output();
  const std::string version =
      capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
  const std::string bundle = archive(
      "api", {{"manifest.json", AsgiManifest()},
              {"app.py",
               "async def app(scope, receive, send):\n"
               "    await send({'type': 'http.response.start', 'status': 200, 'headers': []})\n"
               "    await send({'type': 'http.response.body', 'body': b'hello'})\n"},
              {"requirements.txt", ""}});
  const Deployed d = deploy(*s, "api", "acl", bundle);
  const std::string& guid = d.guid;
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p.Output();
  EXPECT_NE(d.output.find("Launching "), std::string::npos) << d.output;

  const std::string listed = capture("curl -s" + s->byKey + s->base + "/__api__/v1/content/" + guid + "/bundles");
  EXPECT_NE(listed.find("\"active\":true"), std::string::npos) << listed;
  // The restore left an environment in the cache, linked from the bundle
  // (the link names it as jobs see it).
  EXPECT_EQ(run("test -L " + (root_ / "data/apps").string() + "/*/*/python/env"), 0);
  EXPECT_EQ(run("test -x " + (root_ / "data/python-environments/pip" / version).string() + "/*/bin/python"), 0)
      << d.output;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
