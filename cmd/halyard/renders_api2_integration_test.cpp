// Renders, parameters and schedules through the API on the real server: an
// editor renders a deployed notebook through the content render route and
// follows the task to its end, reads the controls of its parameters cell,
// stores sets of values as new variants whose renderings show them, and gives its variant a schedule
// in New York time whose history tells its changes.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

// Drives the server's render, parameter and schedule routes over HTTP as an editor who is not the
// administrator. Each test starts one server, deploys the same two-cell notebook and then sends
// curl requests with the key of a second user. That key is kept in the fixture by the deploy
// helper, so the deploy has to come before any request made with it. Replies are raw HTTP text,
// checked by substring or parsed as JSON, and effects are confirmed by reading the server's SQLite
// file and report directory.
const std::string kRendersConfig = kPublishingConfig +
                                   "[Python]\nEnabled = true\nExecutable = /usr/bin/python3\n"
                                   "[Server]\nNewParameterizationEnabled = true\n";

class RendersApi2Integration : public ResolvedServer {
 protected:
  // A gzipped bundle of the files (name to content) under root/name; its path.
  std::string bundle(const std::string& name, const std::map<std::string, std::string>& files) {
    // Only the bundle's top directory is created, so the file names must be plain names without
    // subdirectories.
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::string names;
    for (const auto& [file, content] : files) {
      std::ofstream(dir / file) << content;
      // Every name brings its own leading space, which is why the list can be joined straight to
      // the directory in the tar command.
      names += " " + file;
    }
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + names), 0);
    return out;
  }
  // A notebook whose parameters cell sets year, which its second cell prints.
  std::string yearlyNotebook() {
    // The tag marks the first cell as the one holding parameters. Its 2024 is the default that a
    // stored set of values has to replace in the output of the second cell.
    const nlohmann::json notebook = {
        {"cells",
         {{{"cell_type", "code"}, {"source", "year = 2024"}, {"metadata", {{"tags", {"parameters"}}}}},
          {{"cell_type", "code"}, {"source", "print(year)"}, {"metadata", nlohmann::json::object()}}}},
        {"metadata", nlohmann::json::object()},
        {"nbformat", 4},
        {"nbformat_minor", 5}};
    return bundle("yearly", {{"manifest.json", NotebookManifest("yearly.ipynb")},
                             {"yearly.ipynb", notebook.dump()},
                             {"requirements.txt", ""}});
  }
  std::string sql(const std::string& query) {
    // Error output is part of the answer, so a failing statement cannot pass for an empty result.
    // The timeout lets the query wait for locks, since the server has the same file open.
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" +
                              query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Makes the user an editor of the item named app.
  void makeEditor(const std::string& app, const std::string& user) {
    // The two conditions pick one user and one app out of the cross join. A name that matches no
    // row inserts nothing and prints nothing either, so the user and the app must exist before
    // this is called.
    EXPECT_EQ(sql("INSERT INTO permissions (principal_id, app_id, app_role) SELECT u.principal_id, a.id, 'editor' "
                  "FROM users u, apps a WHERE u.username = '" +
                  user + "' AND a.name = '" + app + "'"),
              "");
  }
  // curl -s -i as the key's holder.
  std::string call(const Publishing& s, const std::string& keyArgs, const std::string& method,
                   const std::string& path, const std::optional<std::string>& body = std::nullopt) {
    // The key arguments are joined without separators, so they must begin and end with a space.
    // The path goes unquoted into a shell command and must not hold characters such as an
    // ampersand. Because of -i the reply starts with the status line and headers, which callers
    // cut off with bodyOf.
    std::string cmd = "curl -s -i" + keyArgs + "-X " + method + " " + s.base + path;
    if (body) {
      // Passing the body through a file spares the JSON any shell quoting. The one file is
      // overwritten by each call with a body, so calls must follow one another.
      const fs::path file = root_ / "body.json";
      std::ofstream(file) << *body;
      cmd += " -H 'Content-Type: application/json' --data-binary @" + file.string();
    }
    return capture(cmd);
  }
  // The task's view once finished (or the last poll after a minute).
  std::string follow(const Publishing& s, const std::string& keyArgs, const std::string& task) {
    std::string body;
    // There is no sleep here; the pause comes from the wait=15 in the request, and 4 x 15 seconds
    // make the minute. A task that is still running then fails the caller's check for finished
    // with code 0.
    for (int i = 0; i < 4; ++i) {
      body = bodyOf(call(s, keyArgs, "GET", "/__api__/v1/tasks/" + task + "?wait=15"));
      if (body.find("\"finished\":true") != std::string::npos) break;
    }
    return body;
  }
  // Deploys the yearly notebook with eddie as its editor; its GUID.
  std::string deployYearly(const Publishing& s, ServerProcess& p) {
    const auto d = s.Deploy(R"({"name":"yearly","access_type":"logged_in"})", yearlyNotebook());
    EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
    // The user must be created before the role is granted, because the grant looks the user up by
    // name.
    editor_ = s.UserWithKey(root_, "eddie", "publisher");
    makeEditor("yearly", "eddie");
    return d.guid;
  }
  std::string defaultVariant(const std::string& app) {
    return sql("SELECT v.id FROM variants v JOIN apps a ON a.id = v.app_id WHERE v.is_default AND a.name = '" + app +
               "'");
  }
  void expectAlive(ServerProcess& p) {
    // A result of 0 from waitpid with WNOHANG means the child has not exited. Other values mean
    // that it ended or cannot be waited for.
    int status = 0;
    EXPECT_EQ(::waitpid(p.Pid(), &status, WNOHANG), 0) << "the server ended\n" << p.Output();
  }

  std::string editor_;  // eddie's key, as curl arguments
};

// Checks a successful render first, then two requests that must be refused before any task is
// made.
TEST_F(RendersApi2Integration, AnEditorRendersADocumentThroughItsContentRoute) {
  ServerProcess p({"--config", writeConfig(kRendersConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string guid = deployYearly(*s, p);
  ASSERT_FALSE(guid.empty());
  const auto site = s->Deploy(R"({"name":"site"})",
                              bundle("site", {{"manifest.json",
                                               R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})"},
                                              {"index.html", "<p>hi</p>"}}));
  ASSERT_NE(site.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << site.output;
  const std::string& editor = editor_;
  // Eddie edits the static site as well, so the refusal below is about the kind of content and not
  // about missing rights.
  makeEditor("site", "eddie");
  const std::string variant = defaultVariant("yearly");
  // Read before the request, so that the later comparison shows the variant moved on from the
  // rendering it had after the deploy.
  const std::string before = sql("SELECT rendering_id FROM variants WHERE id = " + variant);

  const std::string path = "/__api__/v1/content/" + guid + "/render";
  // No body is sent, and the default variant is the one whose current rendering must change.
  const std::string reply = call(*s, editor, "POST", path);
  ASSERT_NE(reply.find("HTTP/1.1 202 Accepted\r\n"), std::string::npos) << reply;
  const std::string task = jsonField(bodyOf(reply), "task_id");
  ASSERT_FALSE(task.empty()) << reply;
  EXPECT_EQ(bodyOf(reply), "{\"task_id\":\"" + task + "\"}");
  // The 202 reply only announces the task, so the variant's rendering can be compared only after
  // the task has ended.
  const std::string end = follow(*s, editor, task);
  EXPECT_NE(end.find("\"finished\":true,\"code\":0,"), std::string::npos) << end << "\n" << p.Output();
  EXPECT_NE(sql("SELECT rendering_id FROM variants WHERE id = " + variant), before);

  struct Case {
    std::string name, path;
    std::optional<std::string> body;
    std::string code;
  } cases[] = {
      {"another member", path, R"({"variant_id":1})", "121"},
      {"a static site", "/__api__/v1/content/" + site.guid + "/render", std::nullopt, "39"},
  };
  // The first case sends a member the route does not take, the second sends no body at all; both
  // must give 400, told apart by the code in the reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = call(*s, editor, "POST", c.path, c.body);
    EXPECT_NE(r.find("HTTP/1.1 400 "), std::string::npos) << r;
    EXPECT_EQ(jsonField(bodyOf(r), "code"), c.code) << r;
  }
  expectAlive(p);
}

// Covers a set that is stored without rendering, two that are rendered on request, and one naming
// a parameter the notebook lacks.
TEST_F(RendersApi2Integration, ParameterSetsOfTheNotebooksControlsBecomeVariantsShowingTheirValues) {
  ServerProcess p({"--config", writeConfig(kRendersConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string guid = deployYearly(*s, p);
  ASSERT_FALSE(guid.empty());
  const std::string controls = call(*s, editor_, "GET", "/__api__/content/" + guid + "/controls");
  ASSERT_NE(controls.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << controls;
  // With exceptions turned off, malformed JSON gives a discarded value, which the is_object check
  // then catches.
  const auto listed = nlohmann::json::parse(bodyOf(controls), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << controls;
  ASSERT_EQ(listed["parameters"].size(), 1u) << controls;
  EXPECT_EQ(listed["parameters"][0]["name"], "year");

  // Only the identifier varies: "year" matches the notebook's control, while "month" is used at
  // the end for the refusal.
  const auto create = [&](const std::string& identifier) {
    return call(*s, editor_, "POST", "/__api__/content/" + guid + "/parameters",
                R"({"name":"next year","parameters":{"items":[{"identifier":")" + identifier +
                    R"(","type":"number","value":2025}]}})");
  };
  const std::string made = create("year");
  ASSERT_NE(made.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << made;
  const std::string id = jsonField(bodyOf(made), "parameter_set_id");
  EXPECT_FALSE(id.empty()) << made;
  // This request did not ask for a render, so the reply must carry no task id.
  EXPECT_EQ(bodyOf(made).find("render_task_id"), std::string::npos) << made;
  // The parameter set's id is the id of a row in variants, so it can be used directly in the
  // query.
  EXPECT_EQ(sql("SELECT name FROM variants WHERE id = " + id), "next year");
  const std::string values = call(*s, editor_, "GET", "/__api__/content/" + guid + "/parameters/" + id);
  EXPECT_NE(values.find(R"({"items":[{"identifier":"year","type":"number","value":2025}]})"), std::string::npos)
      << values;

  // Two sets of the one notebook rendered at once on request: the tasks see
  // the process's output, and each variant's page shows its own set's value
  // in place of the default of the parameters cell.
  for (const std::string year : {"2031", "2042"}) {
    SCOPED_TRACE(year);
    // Unlike the lambda above, this body asks for a render, and the reply has to name a task that
    // can be followed.
    const std::string rendered =
        call(*s, editor_, "POST", "/__api__/content/" + guid + "/parameters",
             R"({"name":"rendered )" + year + R"(","render":true,"parameters":{"items":[{"identifier":"year",)"
             R"("type":"number","value":)" + year + "}]}}");
    ASSERT_NE(rendered.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << rendered;
    const std::string task = jsonField(bodyOf(rendered), "render_task_id");
    ASSERT_FALSE(task.empty()) << rendered;
    const std::string end = follow(*s, editor_, task);
    EXPECT_NE(end.find("\"finished\":true,\"code\":0,"), std::string::npos) << end << "\n" << p.Output();
    EXPECT_NE(end.find("Output created: yearly.html"), std::string::npos) << end;
    const std::string variant = jsonField(bodyOf(rendered), "parameter_set_id");
    // The render took the variant's stored values along.
    const std::string copied =
        capture("grep -rl " + year + " " + (root_ / "data/reports").string() + " --include=.hlx.parameters.json");
    // grep lists the files that hold this year; one of them must lie below a directory named after
    // the variant's id.
    EXPECT_NE(copied.find("/" + variant + "/"), std::string::npos) << copied;
    // The page address uses the variant's key after the "v", not its id, so the key is looked up
    // first.
    const std::string page = call(*s, editor_, "GET",
                                  "/content/" + guid + "/v" + sql("SELECT key FROM variants WHERE id = " + variant) +
                                      "/yearly.html");
    ASSERT_NE(page.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << page;
    EXPECT_NE(page.find("<pre class=\"output\">" + year + "\n</pre>"), std::string::npos) << page;
    // The default must be absent too: a page showing both values would mean that the notebook had
    // printed 2024 as well.
    EXPECT_EQ(page.find("<pre class=\"output\">2024"), std::string::npos) << page;
  }

  const std::string refused = create("month");
  EXPECT_NE(refused.find("HTTP/1.1 400 "), std::string::npos) << refused;
  const auto body = nlohmann::json::parse(bodyOf(refused), nullptr, false);
  ASSERT_TRUE(body.is_object()) << refused;
  // The refusal has to name the unknown identifier in its payload, one entry for the one bad item.
  EXPECT_EQ(body["code"], 25);
  ASSERT_EQ(body["payload"].size(), 1u) << refused;
  EXPECT_EQ(body["payload"][0]["parameter"], "month");
  expectAlive(p);
}

TEST_F(RendersApi2Integration, AVariantsScheduleKeepsItsNewYorkClock) {
  ServerProcess p({"--config", writeConfig(kRendersConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string guid = deployYearly(*s, p);
  ASSERT_FALSE(guid.empty());
  const std::string app = sql("SELECT id FROM apps WHERE name = 'yearly'");
  const std::string variant = defaultVariant("yearly");
  // Twenty days ahead keeps the start in the future, so the first run falls on the start time
  // itself. The cut to ten characters, the length of YYYY-MM-DD, drops the newline date prints.
  const std::string day = capture("date -u -d '+20 days' +%Y-%m-%d").substr(0, 10);
  // The schedule member is a string that itself holds JSON, so callers pass props with its inner
  // quotes already escaped.
  const auto create = [&](const std::string& props) {
    return call(*s, editor_, "POST", "/__api__/schedules",
                R"({"app_id":)" + app + R"(,"variant_id":)" + variant + R"(,"type":"day","schedule":")" + props +
                    R"(","timezone":"America/New_York","start_time":")" + day + R"(T09:00:00Z","activate":true})");
  };
  // An interval of zero is refused. It must leave no schedule behind, or the valid request that
  // follows would meet the conflict tested further down.
  const std::string refused = create(R"({\"N\":0})");
  EXPECT_NE(refused.find("HTTP/1.1 400 "), std::string::npos) << refused;
  EXPECT_EQ(jsonField(bodyOf(refused), "code"), "245") << refused;

  const std::string created = create(R"({\"N\":1})");
  ASSERT_NE(created.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << created;
  // The API gives the New York wall clock back as it was sent, with the Z kept, and does not
  // convert it to UTC.
  EXPECT_EQ(jsonField(bodyOf(created), "start_time"), day + "T09:00:00Z") << created;
  EXPECT_EQ(jsonField(bodyOf(created), "next_run"), day + "T09:00:00Z") << created;
  // Stored as the instant of nine o'clock in New York.
  const std::string stored = sql("SELECT next_run FROM schedule WHERE variant_id = " + variant);
  // Nine in New York is 13:00 UTC in daylight time (four hours behind) and 14:00 in standard time
  // (five hours behind). The date depends on the day the test runs, so either is accepted.
  EXPECT_TRUE(stored.find(" 13:00:00") != std::string::npos || stored.find(" 14:00:00") != std::string::npos)
      << stored;
  // The variant already has a schedule, so an identical second request is a conflict.
  const std::string again = create(R"({\"N\":1})");
  EXPECT_NE(again.find("HTTP/1.1 409 "), std::string::npos) << again;
  EXPECT_EQ(jsonField(bodyOf(again), "code"), "102") << again;

  // Changed, then removed: the history tells it newest first.
  auto record = nlohmann::json::parse(bodyOf(created), nullptr, false);
  ASSERT_TRUE(record.is_object()) << created;
  const std::string at = "/__api__/schedules/" + std::to_string(record["id"].get<int64_t>());
  // Here the inner JSON is written plain, because dump() escapes its quotes when the whole record
  // is sent back.
  record["schedule"] = R"({"N":2})";
  const std::string updated = call(*s, editor_, "POST", at, record.dump());
  ASSERT_NE(updated.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << updated;
  const std::string removed = call(*s, editor_, "DELETE", at);
  ASSERT_NE(removed.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << removed;
  const std::string history = call(*s, editor_, "GET", "/__api__/v1/content/" + guid + "/schedule/history");
  ASSERT_NE(history.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << history;
  const auto listed = nlohmann::json::parse(bodyOf(history), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << history;
  const auto& result = listed["results"][0];
  EXPECT_TRUE(result["current_schedule"].is_null()) << history;
  // Three entries for create, update and delete: the two refused requests left no trace in the
  // history.
  ASSERT_EQ(result["history"].size(), 3u) << history;
  EXPECT_EQ(result["history"][0]["change_type"], "deleted");
  EXPECT_EQ(result["history"][1]["change_type"], "updated");
  EXPECT_EQ(result["history"][2]["change_type"], "created");
  EXPECT_EQ(result["history"][2]["user"]["username"], "eddie");

  // Being an editor of one item is not enough for this listing of schedules, so eddie gets 403.
  const std::string listing = call(*s, editor_, "GET", "/__api__/v1/experimental/schedules");
  EXPECT_NE(listing.find("HTTP/1.1 403 "), std::string::npos) << listing;
  EXPECT_EQ(jsonField(bodyOf(listing), "code"), "22") << listing;
  expectAlive(p);
}

}  // namespace
}  // namespace hyit
