// Site and project renders on the real server: deploying a document site
// renders every page in the bundle's working copy, which becomes the
// rendering that /content/ serves, bundle files included; a publishing-system
// project renders through the driver, and only its output is published.
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

// Has no [Scrivel] section: the site test needs R alone, and the project test builds its own
// settings.
const std::string kSiteConfig = kPublishingConfig + "[R]\nEnabled = true\nExecutable = /usr/bin/R\n";

// Error output is dropped, so a machine without Rscript yields an empty string, which the site
// test takes as its reason to skip.
std::string siteRVersion() { return capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))' 2>/dev/null"); }

class ScrivelRenderIntegration : public ResolvedServer {
 protected:
  // A gzipped bundle of a manifest and files under root_/name; its path.
  std::string siteBundle(const std::string& name, const std::map<std::string, std::string>& files) {
    // The category "site" goes with a primary document that is only the entry page; the test
    // expects the other page to be rendered as well.
    return bundle(name,
                  {{"version", 1},
                   {"metadata", {{"appmode", "xdm-static"}, {"content_category", "site"}, {"primary_xdm", "index.Xdm"}}},
                   {"platform", siteRVersion()}},
                  files);
  }

  // Writes the files, then names each one to tar, so the archive holds paths such as
  // team/people.Xdm with no leading directory. The names go to the shell unquoted and may not
  // contain spaces.
  std::string bundle(const std::string& name, const nlohmann::json& manifest,
                     const std::map<std::string, std::string>& files) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << manifest.dump();
    std::string list = "manifest.json";
    for (const auto& [file, text] : files) {
      // An output stream does not create directories, so team/ has to exist before team/people.Xdm
      // is opened.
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
  // Checked before a server is started, so a machine without the tools spends no time on one.
  if (siteRVersion().empty() || !fs::exists("/usr/bin/pandoc")) GTEST_SKIP() << "needs R and pandoc";
  ServerProcess p({"--config", writeConfig(kSiteConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // One file of each kind: an entry page with an inline expression, a page in a subdirectory with
  // a code chunk, and a data file that must come through as it is.
  const auto d = s->Deploy(R"({"name":"handbook","access_type":"logged_in"})",
                           siteBundle("handbook", {{"index.Xdm", "---\ntitle: Home\n---\n\nWelcome `r 6 * 7`.\n"},
                                                   {"team/people.Xdm", "# People\n\n```{r}\ncat('we are', 3)\n```\n"},
                                                   {"data/table.csv", "a,b\n1,2\n"}}));
  // Fatal, because everything below inspects the rendering that this deployment leaves behind.
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
  EXPECT_NE(d.output.find("Completed deployed execution"), std::string::npos) << d.output;

  // One rendering: the working copy with the pages beside their sources.
  const std::string index = capture("find " + (root_ / "data/reports/v2").string() +
                                    " -name .index -not -path '*temp.*' | head -1");
  // An empty result means that no finished rendering was found; paths with a "temp." component
  // were left out of the search.
  ASSERT_FALSE(index.empty()) << p.Output();
  // The directory holding .index is the root of the rendering. The cut at the newline removes what
  // head leaves at the end of the path.
  const fs::path site = fs::path(index.substr(0, index.find('\n'))).parent_path();
  // Sources and pages are expected in one tree, the nested page beside its own source directory.
  for (const char* f : {"index.html", "index.Xdm", "team/people.html", "data/table.csv"}) {
    EXPECT_TRUE(fs::exists(site / f)) << f;
  }

  const std::string content = s->base + "/content/" + d.guid + "/";
  // With -L and -i curl prints the headers of every hop, so the 200 is searched for anywhere in
  // the output and not just at its start.
  const std::string home = capture("curl -s -i -L -b " + s->viewerJar + " " + content);
  EXPECT_NE(home.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << home;
  // 6 * 7 is evaluated during the render, so 42 stands where the source has the expression.
  EXPECT_NE(home.find("Welcome 42."), std::string::npos) << home;
  // No -L here: the nested page has to answer directly, so its status line is the first thing
  // printed.
  const std::string page = capture("curl -s -i -b " + s->viewerJar + " " + content + "team/people.html");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("we are 3"), std::string::npos) << page;
  // Headers are left out, so the whole output can be compared with the bytes that were bundled.
  const std::string data = capture("curl -s -b " + s->viewerJar + " " + content + "data/table.csv");
  EXPECT_EQ(data, "a,b\n1,2\n");
  int status = 0;
  // A return of 0 means the child is still running; a server that had ended would give its pid.
  EXPECT_EQ(::waitpid(p.Pid(), &status, WNOHANG), 0) << "the server ended\n" << p.Output();
}

TEST_F(ScrivelRenderIntegration, AProjectRendersThroughTheDriverAndOnlyItsOutputIsPublished) {
  // R is not asked for, since the project's one document holds no code to run.
  if (!fs::exists("/usr/bin/pandoc")) GTEST_SKIP() << "needs pandoc";
  const std::string scrivel = InstallScrivel();
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Scrivel]\nEnabled = true\nExecutable = " + scrivel + "\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // The manifest names no primary document: _scrivel.yml makes the bundle a project, and sales.kvd
  // is its single page.
  const auto d = s->Deploy(
      R"({"name":"quarterly","access_type":"logged_in"})",
      bundle("quarterly", {{"version", 1}, {"metadata", {{"appmode", "scrivel-static"}}}, {"scrivel", {{"version", "1.4.557"}}}},
             {{"_scrivel.yml", "title: Quarterly\n"}, {"sales.kvd", "---\ntitle: Sales\n---\n\n# Sales\n\nNorth and south.\n"}}));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
  EXPECT_NE(d.output.find("[halyard-scrivel] Copying results from _output to "), std::string::npos) << d.output;

  // The rendering holds the project's output alone, no sources.
  const std::string index = capture("find " + (root_ / "data/reports/v2").string() +
                                    " -name .index -not -path '*temp.*' | head -1");
  ASSERT_FALSE(index.empty()) << p.Output();
  const fs::path rendering = fs::path(index.substr(0, index.find('\n'))).parent_path();
  std::vector<std::string> names;
  // The iterator does not descend, so a leftover directory would show up here under its own name
  // and fail the comparison.
  for (const auto& e : fs::directory_iterator(rendering)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the exact comparison. A dot
  // sorts before letters, which puts .index first.
  std::sort(names.begin(), names.end());
  // Equality, unlike a search for sales.html, also shows that manifest.json, _scrivel.yml and
  // sales.kvd stayed out.
  EXPECT_EQ(names, (std::vector<std::string>{".index", "sales.html"}));

  // The request goes to the item's root, although the rendering has no index.html; redirects are
  // followed until sales.html's text comes back.
  const std::string page = capture("curl -s -i -L -b " + s->viewerJar + " " + s->base + "/content/" + d.guid + "/");
  EXPECT_NE(page.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("North and south."), std::string::npos) << page;
  const auto jobs = nlohmann::json::parse(
      capture("curl -s" + s->byKey + s->base + "/__api__/v1/content/" + d.guid + "/jobs"), nullptr, false);
  // A reply that is not JSON was parsed to a discarded value, which fails here before it is
  // iterated.
  ASSERT_TRUE(jobs.is_array()) << jobs.dump();
  // A single build job for the whole project; a job without a tag counts as an empty one and does
  // not match.
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return j.value("tag", "") == "build_report"; }),
            1)
      << jobs.dump();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
