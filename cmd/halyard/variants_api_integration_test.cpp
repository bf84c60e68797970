// The variant routes on the real server over SQLite: a parameterised
// notebook with its default variant and a rendering on disk, an
// editor's key and a viewer's cookie session, and a real SMTP server
// receiving the mailed rendering.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "cmd/halyard/integration_fixture.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

// Drives the routes from outside the process: HTTP goes through curl, and database edits and
// checks go through the sqlite3 command line. The test sets base_ once the second server is up,
// and request must not be called before that.
class VariantsApi : public ResolvedServer {
 protected:
  // The query travels inside double quotes on a shell command line, so its SQL strings use single
  // quotes. Standard error is folded into the result, so comparing an UPDATE with "" also proves
  // that sqlite3 reported no error. The timeout lets a query wait up to five seconds for a lock
  // held by the running server.
  std::string sql(const std::string& query) {
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" +
                              query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // curl -s -i of method and path with extra arguments.
  std::string request(const std::string& args, const std::string& method, const std::string& path,
                      const std::string& body = "") {
    // args is spliced in directly after -i, so it must begin with a space. The body sits in single
    // quotes and cannot contain one itself. The URL is quoted as well, which keeps the shell from
    // interpreting the ? of a query string.
    std::string cmd = "curl -s -i" + args + " -X " + method + " -H 'Content-Type: application/json' ";
    if (!body.empty()) cmd += "--data '" + body + "' ";
    return capture(cmd + "'" + base_ + "/__api__/variants" + path + "'");
  }
  // In "HTTP/1.1 200 OK" the status starts at offset 9, and atoi stops at the space after it,
  // giving 200. A reply too short to hold a status, such as the empty output of a curl that could
  // not connect, gives 0.
  static int status(const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0; }
  static std::string code(const std::string& reply) { return jsonField(bodyOf(reply), "code"); }

  std::string base_;
};

TEST_F(VariantsApi, EditorsAndViewersUseVariantsOfAParameterisedNotebook) {
  // Picked up front because both the mail server's command line and the Halyard configuration have
  // to name it.
  const int port = halyard::util::testing::FreeLoopbackPort();
  ServerProcess smtp({"-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port), "-c",
                      "aiosmtpd.handlers.Mailbox", (root_ / "mail").string()},
                     {}, "/usr/bin/python3");
  const std::string config = writeConfig(kPublishingConfig +
                                         "[Server]\nEmailProvider = SMTP\nSenderEmail = halyard@example.com\n"
                                         "Address = https://halyard.example.com/\n[SMTP]\nHost = 127.0.0.1\nPort = " +
                                         std::to_string(port) + "\nStartTLS = never\n");
  std::string app, editorKeyArgs, viewerGuid, adminGuid;
  {
    // This first run creates the users and the content through the API. It has to exit cleanly
    // before the rows are edited by hand, and the second server then starts on the edited
    // database. The strings declared outside the block carry the ids and the key across.
    ServerProcess first({"--config", config});
    auto s = SetUpPublishing(first, root_);
    ASSERT_TRUE(s);
    const std::string made = s->PostJSON("/__api__/v1/content", R"({"name":"weekly","title":"Weekly"})");
    app = jsonField(bodyOf(made), "id");
    ASSERT_FALSE(app.empty()) << made;
    viewerGuid = s->viewerGuid;
    adminGuid = s->adminGuid;
    // A publisher who will edit the item, with a key of their own.
    const std::string eddie = s->PostJSON("/__api__/v1/users", R"({"username":"eddie","email":"eddie@example.com",)"
                                                               R"("password":")" + kPassword +
                                                                   R"(","user_role":"publisher","__confirmed":true})");
    const std::string eddieGuid = jsonField(bodyOf(eddie), "guid");
    ASSERT_FALSE(eddieGuid.empty()) << eddie;
    const std::string eddieJar = (root_ / "eddie.jar").string();
    s->Login("eddie", eddieJar);
    const std::string keyMade = capture("curl -s -i" + WithXSRF(eddieJar) +
                                        "-H 'Content-Type: application/json' -X POST --data '{\"name\":\"edit\"}' " +
                                        s->base + "/__api__/v1/users/" + eddieGuid + "/keys");
    const std::string editorKey = jsonField(bodyOf(keyMade), "key");
    ASSERT_EQ(editorKey.size(), 32u) << keyMade;
    // The spaces at both ends let request splice this between other curl arguments.
    editorKeyArgs = " -H 'Authorization: Key " + editorKey + "' ";
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  // A notebook with parameters, its default variant and one rendering on
  // disk, and the viewer on its access list.
  const std::string owner = sql("SELECT id FROM users WHERE username = 'boss'");
  ASSERT_EQ(sql("UPDATE apps SET app_mode = 7, has_parameters = 1 WHERE id = " + app), "");
  // RETURNING makes sqlite3 print the new row's id, which the directory path and the later
  // requests are built from. The key dfltkey1 is what the promote request names as its source.
  const std::string dflt = sql("INSERT INTO variants (app_id, key, is_default, name, created_time, visibility, "
                               "owner_id) VALUES (" + app + ", 'dfltkey1', 1, 'default', datetime('now'), 0, " +
                               owner + ") RETURNING id");
  const std::string rendering = sql("INSERT INTO renderings (app_id, variant_id, render_time, render_duration) "
                                    "VALUES (" + app + ", " + dflt + ", datetime('now', '-1 hour'), 5) RETURNING id");
  // The directories nest as app id, variant id, rendering id. The same layout is used further down
  // to reach the promoted copy's index and to check that removal deleted the variant's files.
  const fs::path dir = root_ / "data/reports/v2" / app / dflt / rendering;
  fs::create_directories(dir);
  // Each stream is a temporary, closed at the end of its statement, so the files are complete
  // before the server starts.
  std::ofstream(dir / "weekly.html") << "<p>weekly figures</p>";
  std::ofstream(dir / ".index") << "weekly.html\n";
  // The variant and its rendering refer to each other, so the variant is inserted first without a
  // rendering and linked here once the rendering's id exists.
  ASSERT_EQ(sql("UPDATE variants SET rendering_id = " + rendering + ", render_time = (SELECT render_time FROM "
                "renderings WHERE id = " + rendering + ") WHERE id = " + dflt),
            "");
  ASSERT_EQ(sql("INSERT INTO permissions (principal_id, app_id, app_role) SELECT principal_id, " + app +
                ", 'viewer' FROM users WHERE username = 'vic'"),
            "");
  ASSERT_EQ(sql("INSERT INTO permissions (principal_id, app_id, app_role) SELECT principal_id, " + app +
                ", 'editor' FROM users WHERE username = 'eddie'"),
            "");

  ServerProcess p({"--config", config});
  const std::string httpPortText = httpPort(p);
  ASSERT_FALSE(httpPortText.empty()) << p.Output();
  base_ = "http://127.0.0.1:" + httpPortText;
  const std::string jar = (root_ / "vic.jar").string();
  // Filled in by hand because SetUpPublishing already ran against the first server; the accounts
  // are in the database, and only a fresh login at the new address is needed.
  Publishing login;
  login.base = base_;
  login.Login("vic", jar);
  const std::string viewer = WithXSRF(jar);

  // Create, read by key and id, rename, and the refused changes.
  const std::string created = request(editorKeyArgs, "POST", "", R"({"app_id":)" + app + R"(,"name":"Q1"})");
  ASSERT_EQ(status(created), 200) << created;
  const std::string id = jsonField(bodyOf(created), "id"), key = jsonField(bodyOf(created), "key");
  EXPECT_EQ(key.size(), 8u);
  EXPECT_EQ(jsonField(bodyOf(created), "visibility"), "private");
  // Owned by the caller.
  EXPECT_EQ(jsonField(bodyOf(created), "owner_id"), sql("SELECT id FROM users WHERE username = 'eddie'"));
  // Whole bodies are compared, so both ways of addressing a variant must return the same record.
  EXPECT_EQ(bodyOf(request(editorKeyArgs, "GET", "/" + key)), bodyOf(request(editorKeyArgs, "GET", "/" + id)));
  EXPECT_EQ(jsonField(bodyOf(request(editorKeyArgs, "POST", "/" + id, R"({"name":"Q1 2025"})")), "name"), "Q1 2025");
  // The same key that may rename the variant may not make it public.
  const std::string visibility = request(editorKeyArgs, "POST", "/" + id, R"({"visibility":"public"})");
  EXPECT_EQ(status(visibility), 400);
  EXPECT_EQ(code(visibility), "53");
  // "Default" differs from the existing variant's name only in its capital letter and is still
  // refused.
  const std::string named = request(editorKeyArgs, "POST", "/" + id, R"({"name":"Default"})");
  EXPECT_EQ(status(named), 400);
  EXPECT_EQ(code(named), "74");
  // A private variant answers the viewer with 404 and code 4, exactly as a deleted one does below,
  // so the reply does not reveal that it exists.
  const std::string hidden = request(viewer, "GET", "/" + id);
  EXPECT_EQ(status(hidden), 404);
  EXPECT_EQ(code(hidden), "4");

  // The viewer subscribes to and opts out of the default variant.
  const std::string guidOf = R"({"guid":")" + viewerGuid + R"("})";
  EXPECT_EQ(status(request(viewer, "POST", "/" + dflt + "/subscribers", guidOf)), 200);
  std::string listed = bodyOf(request(viewer, "GET", "/" + dflt + "/subscribers"));
  EXPECT_NE(listed.find("\"username\":\"vic\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"opt_out\":false"), std::string::npos) << listed;
  // Opting out keeps the subscriber in the list and turns the flag to true; it does not drop the
  // entry. Naming another user's guid is refused.
  EXPECT_EQ(status(request(viewer, "POST", "/" + dflt + "/unsubscribe", guidOf)), 200);
  EXPECT_NE(bodyOf(request(viewer, "GET", "/" + dflt + "/subscribers")).find("\"opt_out\":true"), std::string::npos);
  EXPECT_EQ(status(request(viewer, "POST", "/" + dflt + "/unsubscribe", R"({"guid":")" + adminGuid + R"("})")), 500);

  // Promote the default's rendering into the new variant, mail it, and
  // duplicate it.
  const std::string promoted = request(editorKeyArgs, "POST", "/" + id + "/promote?source_key=dfltkey1");
  ASSERT_EQ(status(promoted), 200) << promoted << p.Output();
  const std::string copy = jsonField(bodyOf(promoted), "rendering_id");
  // Promotion must create a rendering of its own, with a new id, and not point the variant at the
  // default's.
  EXPECT_NE(copy, rendering);
  EXPECT_NE(copy, "null");
  const std::string sent = request(editorKeyArgs, "POST", "/" + id + "/sender?email=me");
  ASSERT_EQ(status(sent), 200) << sent << p.Output();
  const std::vector<std::string> mails = MailsIn(root_ / "mail", 1);
  ASSERT_EQ(mails.size(), 1u);
  // The subject joins the content's title with the variant's name as it stands after the rename.
  EXPECT_NE(mails[0].find("Subject: [Orvane Halyard] Weekly (Q1 2025)"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("Content-Disposition: attachment; filename=weekly.html"), std::string::npos) << mails[0];
  // A second send recorded for this rendering would add another output line and break the match.
  EXPECT_EQ(sql("SELECT send_source || ' ' || success FROM email_sends WHERE rendering_id = " + copy), "manual 1");
  // An output name climbing out of the rendering mails nothing.
  const fs::path index = root_ / "data/reports/v2" / app / id / copy / ".index";
  std::ofstream(index) << "../../../../../../../../etc/passwd\n";
  EXPECT_EQ(status(request(editorKeyArgs, "POST", "/" + id + "/sender?email=me")), 500);
  // The count stays at the one mail sent before, so the failed request delivered nothing.
  EXPECT_EQ(MailsIn(root_ / "mail", 2).size(), 1u);
  // Restored before the duplicate request, so that it works from a rendering whose index names its
  // real output.
  std::ofstream(index) << "weekly.html\n";
  const std::string duplicated = request(editorKeyArgs, "POST", "/" + id + "/duplicate");
  ASSERT_EQ(status(duplicated), 200) << duplicated;
  const std::string again = jsonField(bodyOf(duplicated), "rendering_id");
  EXPECT_NE(again, copy);
  EXPECT_NE(again, "null");
  const std::string renderings = bodyOf(request(editorKeyArgs, "GET", "/" + id + "/renderings"));
  EXPECT_NE(renderings.find("\"id\":" + copy + ","), std::string::npos) << renderings;
  // Equal first and last positions mean at most one active rendering. They are also equal when
  // there is none, both being npos, which is why the next check requires one to be found.
  EXPECT_EQ(renderings.find("\"active\":true"), renderings.rfind("\"active\":true")) << renderings;
  EXPECT_NE(renderings.find("\"active\":true"), std::string::npos) << renderings;

  // Removal, a second removal, and the default variant's refusal.
  EXPECT_EQ(status(request(editorKeyArgs, "DELETE", "/" + id)), 200);
  const std::string gone = request(editorKeyArgs, "DELETE", "/" + id);
  EXPECT_EQ(status(gone), 404);
  EXPECT_EQ(code(gone), "4");
  EXPECT_EQ(status(request(editorKeyArgs, "DELETE", "/" + dflt)), 500);
  // The whole variant directory must go, with the promoted and the duplicated rendering in it.
  EXPECT_FALSE(fs::exists(root_ / "data/reports/v2" / app / id));

  // A cookie session must send its XSRF token.
  const std::string forged = request(" -b " + jar + " ", "POST", "", R"({"app_id":)" + app + R"(,"name":"x"})");
  EXPECT_EQ(status(forged), 403);
  EXPECT_EQ(code(forged), "92");
  int exited = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
  // ended, so a server that died during the requests is reported with its output.
  EXPECT_EQ(::waitpid(p.Pid(), &exited, WNOHANG), 0) << "the server ended\n" << p.Output();
}

}  // namespace
}  // namespace hyit
