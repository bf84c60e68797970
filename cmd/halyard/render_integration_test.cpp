// Rendered content on the real server: deploying a literate R document or a
// notebook renders its default variant as a sandboxed job, publishes the
// rendering under the output area and serves it under /content/.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

// R and Python on, the document's packages restored by the server.
const std::string kRenderConfig = kPublishingConfig +
                                  "[Python]\nEnabled = true\nExecutable = /usr/bin/python3\n"
                                  "[R]\nEnabled = true\nExecutable = /usr/bin/R\n";

// A gzipped bundle of the files under root/name; the archive's path.
std::string bundle(const fs::path& root, const std::string& name, const nlohmann::json& manifest,
                   const std::map<std::string, std::string>& files) {
  const fs::path dir = root / name;
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json") << manifest.dump();
  std::string list = "manifest.json";
  for (const auto& [file, text] : files) {
    std::ofstream(dir / file) << text;
    list += " " + file;
  }
  const std::string out = (root / (name + ".tar.gz")).string();
  EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " " + list), 0);
  return out;
}

std::string rVersion() {
  std::string v = capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))' 2>/dev/null");
  return v;
}

std::string pythonVersion() {
  std::string v = capture("/usr/bin/python3 -c 'import platform; print(platform.python_version())'");
  return v.substr(0, v.find('\n'));
}

class RenderIntegration : public ResolvedServer {
 protected:
  // The one rendering directory of the item: its .index and main file.
  std::pair<std::string, std::string> rendering(const std::string& name) {
    const std::string index = capture("find " + (root_ / "data" / "reports" / "v2").string() +
                                      " -name .index -not -path '*temp.*' | head -1");
    if (index.empty()) return {};
    const std::string path = index.substr(0, index.find('\n'));
    std::ifstream in(path);
    std::string main;
    std::getline(in, main);
    EXPECT_EQ(main, name);
    return {path, main};
  }
};

TEST_F(RenderIntegration, DeployingADocumentRendersItsDefaultVariantForViewers) {
  if (rVersion().empty() || !fs::exists("/usr/bin/pandoc")) GTEST_SKIP() << "needs R and pandoc";
  ServerProcess p({"--config", writeConfig(kRenderConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const nlohmann::json manifest = {{"version", 1},
                                   {"metadata", {{"appmode", "xdm-static"}, {"primary_xdm", "report.Xdm"}}},
                                   {"platform", rVersion()}};
  const auto d = s->Deploy(R"({"name":"weekly","access_type":"logged_in"})",
                           bundle(root_, "weekly", manifest,
                                  {{"report.Xdm", "---\ntitle: Weekly\n---\n\nSum is `r 40 + 2`.\n"}}));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
  const auto [index, main] = rendering("report.html");
  ASSERT_FALSE(index.empty()) << d.output;
  EXPECT_NE(d.output.find("Completed deployed execution"), std::string::npos) << d.output;

  // The content path leads to the main file the render named.
  const std::string content = s->base + "/content/" + d.guid + "/";
  const std::string redirect = capture("curl -s -i -b " + s->viewerJar + " " + content);
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 307 ")) << redirect;
  EXPECT_NE(redirect.find("Location: /content/" + d.guid + "/report.html\r\n"), std::string::npos) << redirect;
  const std::string reply = capture("curl -s -i -b " + s->viewerJar + " " + content + "report.html");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Sum is 42."), std::string::npos) << reply;
  // Anonymous visitors of a logged-in item see none of it.
  const std::string anonymous = capture("curl -s -i " + content + "report.html");
  EXPECT_EQ(anonymous.find("Sum is 42."), std::string::npos) << anonymous;
  int status = 0;
  EXPECT_EQ(::waitpid(p.Pid(), &status, WNOHANG), 0) << "the server ended\n" << p.Output();
}

TEST_F(RenderIntegration, DeployingANotebookRendersIt) {
  ServerProcess p({"--config", writeConfig(kRenderConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const nlohmann::json notebook = {
      {"cells", {{{"cell_type", "code"}, {"source", "print(6 * 7)"}, {"metadata", nlohmann::json::object()}}}},
      {"metadata", nlohmann::json::object()},
      {"nbformat", 4},
      {"nbformat_minor", 5}};
  const nlohmann::json manifest = {
      {"version", 1},
      {"metadata", {{"appmode", "jupyter-static"}, {"entrypoint", "analysis.ipynb"}}},
      {"python", {{"version", pythonVersion()}, {"package_manager", {{"name", "pip"}, {"package_file", "requirements.txt"}}}}}};
  const auto d = s->Deploy(R"({"name":"analysis","access_type":"logged_in"})",
                           bundle(root_, "analysis", manifest,
                                  {{"analysis.ipynb", notebook.dump()}, {"requirements.txt", ""}}));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
  const auto [index, main] = rendering("analysis.html");
  ASSERT_FALSE(index.empty()) << d.output;
  const std::string reply =
      capture("curl -s -i -L -b " + s->viewerJar + " " + s->base + "/content/" + d.guid + "/");
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find(">42\n<"), std::string::npos) << reply;
}

}  // namespace
}  // namespace hyit
