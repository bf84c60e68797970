// Renders on request through the API on the real server: an editor renders
// a deployed notebook's default variant now, follows the render as a task
// to its end and finds the variant's active rendering replaced.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

const std::string kNotebookConfig = kPublishingConfig + "[Python]\nEnabled = true\nExecutable = /usr/bin/python3\n";

class RendersApiIntegration : public ResolvedServer {
 protected:
  // A gzipped bundle of a one-cell notebook; its path.
  std::string notebook(const std::string& name, const std::string& source) {
    const nlohmann::json cells = {{{"cell_type", "code"}, {"source", source}, {"metadata", nlohmann::json::object()}}};
    const nlohmann::json nb = {
        {"cells", cells}, {"metadata", nlohmann::json::object()}, {"nbformat", 4}, {"nbformat_minor", 5}};
    std::string version = capture("/usr/bin/python3 -c 'import platform; print(platform.python_version())'");
    version = version.substr(0, version.find('\n'));
    const nlohmann::json manifest = {
        {"version", 1},
        {"metadata", {{"appmode", "jupyter-static"}, {"entrypoint", name + ".ipynb"}}},
        {"python",
         {{"version", version}, {"package_manager", {{"name", "pip"}, {"package_file", "requirements.txt"}}}}}};
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << manifest.dump();
    std::ofstream(dir / (name + ".ipynb")) << nb.dump();
    std::ofstream(dir / "requirements.txt") << "";
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json " + name + ".ipynb requirements.txt"), 0);
    return out;
  }
  std::string sql(const std::string& query) {
    std::string out =
        capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The task's view once finished (or the last poll after a minute).
  std::string follow(const Publishing& s, const std::string& keyArgs, const std::string& task) {
    std::string body;
    for (int i = 0; i < 4; ++i) {
      body = bodyOf(capture("curl -s -i" + keyArgs + s.base + "/__api__/v1/tasks/" + task + "?wait=15"));
      if (body.find("\"finished\":true") != std::string::npos) break;
    }
    return body;
  }
  void expectAlive(ServerProcess& p) {
    int status = 0;
    EXPECT_EQ(::waitpid(p.Pid(), &status, WNOHANG), 0) << "the server ended\n" << p.Output();
  }
};

TEST_F(RendersApiIntegration, AnEditorRendersAVariantNowAndItsActiveRenderingChanges) {
  ServerProcess p({"--config", writeConfig(kNotebookConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"answer","access_type":"logged_in"})", notebook("answer", "print(6 * 7)"));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
  const std::string editorKey = s->UserWithKey(root_, "eddie", "publisher");
  const std::string app = sql("SELECT id FROM apps WHERE name = 'answer'");
  ASSERT_EQ(sql("INSERT INTO permissions (principal_id, app_id, app_role) SELECT principal_id, " + app +
                ", 'editor' FROM users WHERE username = 'eddie'"),
            "");
  const std::string variant = sql("SELECT id FROM variants WHERE is_default AND app_id = " + app);
  const std::string before = sql("SELECT rendering_id FROM variants WHERE id = " + variant);
  ASSERT_FALSE(before.empty());

  const std::string reply =
      capture("curl -s -i" + editorKey + "-X POST " + s->base + "/__api__/variants/" + variant + "/render");
  ASSERT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  const std::string task = jsonField(bodyOf(reply), "id");
  ASSERT_FALSE(task.empty()) << reply;
  const std::string end = follow(*s, editorKey, task);
  EXPECT_NE(end.find("\"finished\":true,\"code\":0,"), std::string::npos) << end << "\n" << p.Output();
  const std::string after = sql("SELECT rendering_id FROM variants WHERE id = " + variant);
  EXPECT_NE(after, before);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM renderings WHERE variant_id = " + variant), "2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'"), "1");

  // The same notebook made to raise: the task ends with the failure record
  // and the active rendering stays.
  const std::string stored = capture("find " + (root_ / "data/apps").string() + " -name answer.ipynb | head -1");
  ASSERT_FALSE(stored.empty());
  const nlohmann::json raising = {{"cells",
                                   {{{"cell_type", "code"},
                                     {"source", "raise ValueError('no answer today')"},
                                     {"metadata", nlohmann::json::object()}}}},
                                  {"metadata", nlohmann::json::object()},
                                  {"nbformat", 4},
                                  {"nbformat_minor", 5}};
  std::ofstream(stored.substr(0, stored.find('\n'))) << raising.dump();
  const std::string again =
      capture("curl -s -i" + editorKey + "-X POST " + s->base + "/__api__/variants/" + variant + "/render");
  ASSERT_NE(again.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << again;
  const std::string failed = follow(*s, editorKey, jsonField(bodyOf(again), "id"));
  EXPECT_NE(failed.find("\"finished\":true,\"code\":1,\"error\":\"Unable to render: "), std::string::npos) << failed;
  EXPECT_NE(
      failed.find(
          R"("result":{"data":"An error occurred attempting to render the report","type":"report-running-error"})"),
      std::string::npos)
      << failed;
  EXPECT_EQ(sql("SELECT rendering_id FROM variants WHERE id = " + variant), after);

  expectAlive(p);
}

}  // namespace
}  // namespace hyit
