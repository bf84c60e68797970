// Site renders on the real server: deploying a document site renders every
// page in the bundle's working copy, which becomes the rendering that
// /content/ serves, bundle files included.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

const std::string kSiteConfig = kPublishingConfig + "[R]\nEnabled = true\nExecutable = /usr/bin/R\n";

std::string siteRVersion() { return capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))' 2>/dev/null"); }

class ScrivelRenderIntegration : public ResolvedServer {
 protected:
  // A gzipped bundle of a manifest and files under root_/name; its path.
  std::string siteBundle(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    const nlohmann::json manifest = {
        {"version", 1},
        {"metadata", {{"appmode", "xdm-static"}, {"content_category", "site"}, {"primary_xdm", "index.Xdm"}}},
        {"platform", siteRVersion()}};
    std::ofstream(dir / "manifest.json") << manifest.dump();
    std::string list = "manifest.json";
    for (const auto& [file, text] : files) {
      fs::create_directories((dir / file).parent_path());
      std::ofstream(dir / file) << text;
      list += " " + file;
    }
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " " + list), 0);
    return out;
  }
};

TEST_F(ScrivelRenderIntegration, ASiteRendersInItsWorkingCopyAndIsServedWhole) {
  if (siteRVersion().empty() || !fs::exists("/usr/bin/pandoc")) GTEST_SKIP() << "needs R and pandoc";
  ServerProcess p({"--config", writeConfig(kSiteConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"handbook","access_type":"logged_in"})",
                           siteBundle("handbook", {{"index.Xdm", "---\ntitle: Home\n---\n\nWelcome `r 6 * 7`.\n"},
                                                   {"team/people.Xdm", "# People\n\n```{r}\ncat('we are', 3)\n```\n"},
                                                   {"data/table.csv", "a,b\n1,2\n"}}));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
  EXPECT_NE(d.output.find("Completed deployed execution"), std::string::npos) << d.output;

  // One rendering: the working copy with the pages beside their sources.
  const std::string index = capture("find " + (root_ / "data/reports/v2").string() +
                                    " -name .index -not -path '*temp.*' | head -1");
  ASSERT_FALSE(index.empty()) << p.Output();
  const fs::path site = fs::path(index.substr(0, index.find('\n'))).parent_path();
  for (const char* f : {"index.html", "index.Xdm", "team/people.html", "data/table.csv"}) {
    EXPECT_TRUE(fs::exists(site / f)) << f;
  }

  const std::string content = s->base + "/content/" + d.guid + "/";
  const std::string home = capture("curl -s -i -L -b " + s->viewerJar + " " + content);
  EXPECT_NE(home.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << home;
  EXPECT_NE(home.find("Welcome 42."), std::string::npos) << home;
  const std::string page = capture("curl -s -i -b " + s->viewerJar + " " + content + "team/people.html");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("we are 3"), std::string::npos) << page;
  const std::string data = capture("curl -s -b " + s->viewerJar + " " + content + "data/table.csv");
  EXPECT_EQ(data, "a,b\n1,2\n");
  int status = 0;
  EXPECT_EQ(::waitpid(p.Pid(), &status, WNOHANG), 0) << "the server ended\n" << p.Output();
}

}  // namespace
}  // namespace hyit
