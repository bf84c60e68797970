// Renders on request through the API on the real server: an editor renders
// a deployed notebook's default variant now, follows the render as a task
// to its end and finds the variant's active rendering replaced; a failing
// render leaves the failure record, and shutdown ends a render in flight.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

const std::string kNotebookConfig = kPublishingConfig + "[Python]\nEnabled = true\nExecutable = /usr/bin/python3\n";

class RendersApiIntegration : public ResolvedServer {
 protected:
  // A notebook of one code cell.
  static std::string cell(const std::string& source) {
    const nlohmann::json cells = {{{"cell_type", "code"}, {"source", source}, {"metadata", nlohmann::json::object()}}};
    return nlohmann::json{{"cells", cells}, {"metadata", nlohmann::json::object()}, {"nbformat", 4}, {"nbformat_minor", 5}}
        .dump();
  }
  // A gzipped bundle of a one-cell notebook; its path.
  std::string notebook(const std::string& name, const std::string& source) {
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
    std::ofstream(dir / (name + ".ipynb")) << cell(source);
    std::ofstream(dir / "requirements.txt") << "";
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json " + name + ".ipynb requirements.txt"), 0);
    return out;
  }
  std::string sql(const std::string& query) {
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" +
                              query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The deployed notebook "answer", edited by eddie through a key of his own.
  struct Answer {
    std::string editorKey;  // curl arguments
    std::string variant;    // the default variant's id
  };
  std::optional<Answer> deployAnswer(const Publishing& s, ServerProcess& p) {
    const auto d = s.Deploy(R"({"name":"answer","access_type":"logged_in"})", notebook("answer", "print(6 * 7)"));
    EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
    Answer a{s.UserWithKey(root_, "eddie", "publisher"), ""};
    const std::string app = sql("SELECT id FROM apps WHERE name = 'answer'");
    EXPECT_EQ(sql("INSERT INTO permissions (principal_id, app_id, app_role) SELECT principal_id, " + app +
                  ", 'editor' FROM users WHERE username = 'eddie'"),
              "");
    a.variant = sql("SELECT id FROM variants WHERE is_default AND app_id = " + app);
    if (a.variant.empty() || ::testing::Test::HasFailure()) return std::nullopt;
    return a;
  }
  // Replaces the stored notebook's code, which the next render runs.
  void rewriteAnswer(const std::string& source) {
    std::string stored = capture("find " + (root_ / "data/apps").string() + " -name answer.ipynb | head -1");
    stored = stored.substr(0, stored.find('\n'));
    ASSERT_FALSE(stored.empty());
    std::ofstream(stored) << cell(source);
  }
  std::string render(const Publishing& s, const Answer& a) {
    return capture("curl -s -i" + a.editorKey + "-X POST " + s.base + "/__api__/variants/" + a.variant + "/render");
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
  const auto a = deployAnswer(*s, p);
  ASSERT_TRUE(a);
  const std::string before = sql("SELECT rendering_id FROM variants WHERE id = " + a->variant);
  ASSERT_FALSE(before.empty());

  const std::string reply = render(*s, *a);
  ASSERT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  const std::string task = jsonField(bodyOf(reply), "id");
  ASSERT_FALSE(task.empty()) << reply;
  const std::string end = follow(*s, a->editorKey, task);
  EXPECT_NE(end.find("\"finished\":true,\"code\":0,"), std::string::npos) << end << "\n" << p.Output();
  const std::string after = sql("SELECT rendering_id FROM variants WHERE id = " + a->variant);
  EXPECT_NE(after, before);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM renderings WHERE variant_id = " + a->variant), "2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'"), "1");

  // The same notebook made to raise: the task ends with the failure record
  // and the active rendering stays.
  rewriteAnswer("raise ValueError('no answer today')");
  const std::string again = render(*s, *a);
  ASSERT_NE(again.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << again;
  const std::string failed = follow(*s, a->editorKey, jsonField(bodyOf(again), "id"));
  EXPECT_NE(failed.find("\"finished\":true,\"code\":1,\"error\":\"Unable to render: "), std::string::npos) << failed;
  EXPECT_NE(
      failed.find(
          R"("result":{"data":"An error occurred attempting to render the report","type":"report-running-error"})"),
      std::string::npos)
      << failed;
  EXPECT_EQ(sql("SELECT rendering_id FROM variants WHERE id = " + a->variant), after);
  expectAlive(p);
}

TEST_F(RendersApiIntegration, ShutdownEndsARenderStillRunning) {
  ServerProcess p({"--config", writeConfig(kNotebookConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto a = deployAnswer(*s, p);
  ASSERT_TRUE(a);
  rewriteAnswer("import time\ntime.sleep(300)");
  const std::string reply = render(*s, *a);
  ASSERT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  const std::string task = jsonField(bodyOf(reply), "id");
  bool started = false;
  for (int i = 0; i < 100 && !started; ++i) {
    started = bodyOf(capture("curl -s -i" + a->editorKey + s->base + "/__api__/v1/tasks/" + task))
                  .find("Job started") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(started) << p.Output();

  // The render's root context ends with the server, so the shutdown's wait
  // for work in flight is short, not the notebook's five minutes.
  const auto stop = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(30));
}

}  // namespace
}  // namespace hyit
