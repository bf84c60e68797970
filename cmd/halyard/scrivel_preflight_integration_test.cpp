// Interactive documents on the real server: deploying one pre-renders it
// once as a sandboxed job before its first R process serves the page, a
// later start of the same bundle skips the render, and a server whose
// Scrivel discovery cannot probe every configured program does not start.
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"

namespace hyit {
namespace {

enum class Backend { SQLite, Postgres };

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "Postgres";
}

constexpr const char* kDocument =
    "---\ntitle: Sums\nruntime: brisca_prerendered\n---\n\nOne and one make `r 1 + 1`.\n";

class InteractiveDocuments : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/bin/R") || !fs::exists("/usr/bin/pandoc")) GTEST_SKIP() << "R and pandoc are required";
    rVersion_ = capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))'");
    if (GetParam() == Backend::Postgres) {
      auto cluster = halyard::store::testing::PgCluster::Shared();
      if (!cluster) GTEST_SKIP() << cluster.error().Message();
      auto url = cluster.value()->CreateDatabase();
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n";
    }
  }

  std::string config() {
    return writeConfig(kPublishingConfig + database_ +
                       "[R]\nEnabled = true\nExecutable = /usr/bin/R\n"
                       "[Applications]\nBriscaProsedownPrerendering = true\n");
  }

  // The document bundle under root_, gzipped.
  std::string archive() {
    const fs::path dir = root_ / "doc";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json")
        << nlohmann::json{{"version", 1},
                          {"platform", rVersion_},
                          {"metadata", {{"appmode", "xdm-brisca"}, {"primary_xdm", "doc.Xdm"}}}}
               .dump();
    std::ofstream(dir / "doc.Xdm") << kDocument;
    const std::string out = (root_ / "doc.tar.gz").string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json doc.Xdm"), 0);
    return out;
  }

  // How many jobs of the item carry the tag, as the API lists them.
  long jobsTagged(const Publishing& pub, const std::string& guid, const std::string& tag) {
    auto listed = nlohmann::json::parse(
        capture("curl -s" + pub.byKey + pub.base + "/__api__/v1/content/" + guid + "/jobs"), nullptr, false);
    if (listed.is_object() && listed.contains("results")) listed = listed["results"];
    if (!listed.is_array()) return -1;
    return std::count_if(listed.begin(), listed.end(), [&](const auto& j) { return j.value("tag", "") == tag; });
  }

  static bool alive(ServerProcess& p) { return ::waitpid(p.Pid(), nullptr, WNOHANG) == 0; }

  std::string rVersion_, database_;
};

TEST_P(InteractiveDocuments, ADeployedDocumentIsPrerenderedOnceAndServedFromItsPage) {
  const std::string cfg = config();
  std::string guid;
  {
    ServerProcess p({"--config", cfg});
    auto pub = SetUpPublishing(p, root_);
    ASSERT_TRUE(pub);
    const auto d = pub->Deploy(R"({"name":"sums","access_type":"logged_in"})", archive());
    ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p.Output();
    guid = d.guid;
    EXPECT_NE(d.output.find("Running preflight"), std::string::npos) << d.output;
    EXPECT_NE(d.output.find("Completed Brisca Prosedown interactive document render."), std::string::npos) << d.output;
    EXPECT_NE(d.output.find("Completed preflight"), std::string::npos) << d.output;

    // The deployment's own start of the document races its pre-render:
    // the bundle is still rendered once.
    const std::string page = capture("curl -s -i -b " + pub->viewerJar + " " + pub->base + "/content/" + guid + "/");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page << p.Output();
    EXPECT_NE(page.find("One and one make 2."), std::string::npos) << page;
    EXPECT_EQ(jobsTagged(*pub, guid, "render_brisca"), 1);
    EXPECT_TRUE(alive(p));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.Output();
  }
  const std::string bundles = capture("find " + (root_ / "data" / "apps").string() + " -name .preflight | wc -l");
  EXPECT_EQ(bundles, "1\n");

  // A new server's first start of the same bundle finds the marker.
  ServerProcess p({"--config", cfg});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  Publishing pub;
  pub.base = "http://127.0.0.1:" + port;
  const std::string jar = (root_ / "vic2.jar").string();
  pub.viewerJar = jar;
  ASSERT_NE(pub.Login("vic", jar).find(" 200 "), std::string::npos) << p.Output();
  const std::string page = capture("curl -s -i -b " + jar + " " + pub.base + "/content/" + guid + "/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page << p.Output();
  EXPECT_NE(page.find("One and one make 2."), std::string::npos) << page;
  EXPECT_TRUE(alive(p));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Output();
  EXPECT_NE(p.Output().find("Skipping preflight; previous result available"), std::string::npos) << p.Output();
}

INSTANTIATE_TEST_SUITE_P(, InteractiveDocuments, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

class ScrivelDiscovery : public ResolvedServer {};

TEST_F(ScrivelDiscovery, AConfiguredScrivelProgramThatCannotBeProbedStopsStartUp) {
  const fs::path good = root_ / "bin" / "scrivel";
  fs::create_directories(good.parent_path());
  std::ofstream(good) << "#!/bin/sh\necho 1.4.557\n";
  fs::permissions(good, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (fs::path p = good.parent_path(); p != root_.parent_path(); p = p.parent_path()) {
    if (p.string().starts_with(root_.string())) fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  const std::string base = kPublishingConfig + "[Scrivel]\nEnabled = true\nExecutable = " + good.string() + "\n";
  {
    ServerProcess p({"--config", writeConfig(base)});
    EXPECT_TRUE(p.WaitFor(std::regex("Detected Scrivel version 1\\.4\\.557 at " + good.string()), 30s)) << p.Output();
    EXPECT_TRUE(p.WaitFor(kReachedTheEnd, 30s)) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.Output();
  }
  ServerProcess p({"--config", writeConfig(base + "Executable = " + (root_ / "bin" / "missing").string() + "\n")});
  EXPECT_NE(p.Wait(30s), 0);
  EXPECT_NE(p.Output().find("Unable to use Scrivel on this system: Update or remove the configured Scrivel "
                            "installation(s)"),
            std::string::npos)
      << p.Output();
}

}  // namespace
}  // namespace hyit
