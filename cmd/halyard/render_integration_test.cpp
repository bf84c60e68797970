// Rendered content on the real server: deploying a literate R document or a
// notebook renders its default variant as a sandboxed job, publishes the
// rendering under the output area and serves it under /content/; a due
// schedule that mails renders through the rebuilding runner and mails the
// report to a real SMTP server, one mail per entry of version-2 metadata.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "auth/providers/oauth2/testing/op_fixture.h"
#include "cmd/halyard/integration_fixture.h"
#include "mailsender/testing/recording_smtp.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

namespace op = halyard::auth::providers::oauth2::testing;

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
    fs::create_directories((dir / file).parent_path());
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

  // The rows of a query on the server's SQLite file, fields joined by "|".
  std::string sql(const std::string& query) {
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" +
                              query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Waits up to two minutes for the query to give want while p runs.
  bool await(ServerProcess& p, const std::string& query, const std::string& want) {
    for (int i = 0; i < 600; i++) {
      if (::waitpid(p.Pid(), nullptr, WNOHANG) != 0) return false;
      if (sql(query) == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // The mails aiosmtpd kept (up to five seconds for count), with
  // quoted-printable soft breaks and "=3D" undone.
  std::vector<std::string> mails(size_t count) {
    std::vector<std::string> out = MailsIn(root_ / "mail", count);
    for (std::string& text : out) {
      text = std::regex_replace(text, std::regex("=\\r?\\n"), "");
      text = std::regex_replace(text, std::regex("=3D"), "=");
    }
    return out;
  }

  // Where the scheduled render mails: aiosmtpd's mailbox by default; with
  // an issuer, a server that takes only XOAUTH2 with a token that issuer
  // accepts, reached through the OAuth integration "mail" made on the first
  // run.
  struct mailRoute {
    const op::TestIssuer* issuer = nullptr;
    std::unique_ptr<halyard::mailsender::testing::RecordingSMTPServer> recording;
  };

  // Deploys the document (its render mails nothing), subscribes the
  // administrator to the default variant and, on a second start, lets a
  // mailing day schedule three days late render it once through a real
  // SMTP server. The mails received, count of them waited for.
  std::vector<std::string> scheduledMailRender(const std::string& document, size_t count,
                                               const std::map<std::string, std::string>& more = {},
                                               const std::function<void()>& betweenRuns = nullptr,
                                               mailRoute* route = nullptr) {
    mailRoute plain;
    if (route == nullptr) route = &plain;
    std::optional<ServerProcess> mailbox;
    int port = 0;
    std::string smtpSettings = "StartTLS = never\n";
    if (route->issuer != nullptr) {
      route->recording = std::make_unique<halyard::mailsender::testing::RecordingSMTPServer>(
          (root_ / "smtp-record.json").string(),
          std::vector<std::string>{"--mode", "plain", "--auth-in-clear", "--user", "halyard@example.com",
                                   "--xoauth2-userinfo", route->issuer->issuer() + "/userinfo"});
      port = route->recording->port();
      smtpSettings += "OAuthIntegration = mail\n";
    } else {
      port = halyard::util::testing::FreeLoopbackPort();
      mailbox.emplace(std::vector<std::string>{"-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port), "-c",
                                               "aiosmtpd.handlers.Mailbox", (root_ / "mail").string()},
                      std::vector<std::string>{}, "/usr/bin/python3");
    }
    EXPECT_GT(port, 0);
    const std::string config =
        writeConfig(kRenderConfig +
                    "[Server]\nEmailProvider = SMTP\nSenderEmail = halyard@example.com\nAddress = "
                    "https://halyard.example.com/\n[SMTP]\nHost = 127.0.0.1\nPort = " +
                    std::to_string(port) + "\n" + smtpSettings);
    const nlohmann::json manifest = {{"version", 1},
                                     {"metadata", {{"appmode", "xdm-static"}, {"primary_xdm", "report.Xdm"}}},
                                     {"platform", rVersion()}};
    std::map<std::string, std::string> files = more;
    files["report.Xdm"] = document;
    {
      ServerProcess p({"--config", config});
      auto s = SetUpPublishing(p, root_);
      if (!s) return {};
      if (route->issuer != nullptr) {
        const nlohmann::json body = {{"name", "mail"},
                                     {"template", "custom"},
                                     {"config",
                                      {{"auth_type", "Service Account"},
                                       {"authorization_uri", route->issuer->issuer() + "/authorize"},
                                       {"token_uri", route->issuer->issuer() + "/token"},
                                       {"client_id", op::kClientId},
                                       {"client_secret", op::kClientSecret},
                                       {"scopes", "mail"}}}};
        const std::string made = s->PostJSON("/__api__/v1/oauth/integrations", body.dump());
        EXPECT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
      }
      const auto d = s->Deploy(R"({"name":"weekly","title":"Weekly","access_type":"logged_in"})",
                               bundle(root_, "weekly", manifest, files));
      EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p.Output();
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(30s), 0) << p.Output();
    }
    EXPECT_EQ(sql("SELECT count(*) FROM renderings"), "1");
    if (betweenRuns) betweenRuns();
    const std::string late = "strftime('%Y-%m-%d %H:%M:%S', 'now', '-3 days', '-30 minutes')";
    EXPECT_EQ(sql("INSERT INTO subscription (app_id, variant_id, principal_id, include) SELECT v.app_id, v.id, "
                  "u.principal_id, 1 FROM variants v, users u WHERE v.is_default AND u.username = 'boss'"),
              "");
    EXPECT_EQ(sql("INSERT INTO schedule (app_id, variant_id, activate, email, type, schedule, time_zone, start_time, "
                  "next_run) SELECT app_id, id, 1, 1, 'day', '{\\\"N\\\":1}', 'UTC', " +
                  late + ", " + late + " FROM variants WHERE is_default"),
              "");
    ServerProcess p({"--config", config});
    if (!betweenRuns) {
      EXPECT_TRUE(await(p, "SELECT count(*) FROM renderings", "2")) << p.Output();
      EXPECT_TRUE(await(p, "SELECT count(*) FROM email_sends", std::to_string(count))) << p.Output();
    }
    auto received = [&] {
      if (route->recording == nullptr) return mails(count);
      std::vector<std::string> out;
      for (int i = 0; i < 100 && out.size() < count; i++) {
        out.clear();
        for (const nlohmann::json& e : route->recording->events("data")) out.push_back(e["data"]);
        if (out.size() < count) std::this_thread::sleep_for(50ms);
      }
      return out;
    };
    std::vector<std::string> got = received();
    // A restore takes longer than a render: up to two minutes in all.
    for (int i = 0; i < 24 && got.size() < count; i++) got = received();
    EXPECT_EQ(got.size(), count) << p.Output() << (mailbox ? mailbox->Output() : "");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.Output();
    if (mailbox) {
      mailbox->Signal(SIGTERM);
      mailbox->Wait();
    }
    return got;
  }
};

bool hasR() { return !rVersion().empty() && fs::exists("/usr/bin/pandoc"); }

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

TEST_F(RenderIntegration, AMailingScheduleMailsTheReportWithItsOutputAttachedAndRecordsTheSend) {
  if (!hasR()) GTEST_SKIP() << "needs R and pandoc";
  const std::vector<std::string> got =
      scheduledMailRender("---\ntitle: Weekly\n---\n\nSum is `r 40 + 2`.\n", 1);
  ASSERT_EQ(got.size(), 1u);
  // Recipients go blind: the envelope names them, no header does.
  EXPECT_NE(got[0].find("X-RcptTo: boss@example.com\n"), std::string::npos) << got[0];
  EXPECT_EQ(got[0].find("\nTo:"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("Subject: [Orvane Halyard] Weekly\n"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("Content-Disposition: attachment; filename=report.html"), std::string::npos) << got[0];
  // The send is recorded with the new rendering and its one recipient.
  EXPECT_EQ(sql("SELECT success, rendering_id = (SELECT max(id) FROM renderings) FROM email_sends"), "1|1");
  EXPECT_EQ(sql("SELECT count(*) FROM email_send_recipients"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM jobs WHERE tag = 'build_report' AND scheduled_time IS NOT NULL AND status >= 1"),
            "1");
}

// With SMTP.OAuthIntegration the report goes to a server that requires
// XOAUTH2, with a token the integration's token endpoint gave for that mail.
TEST_F(RenderIntegration, AMailingScheduleMailsThroughAnOAuthIntegration) {
  if (!hasR()) GTEST_SKIP() << "needs R and pandoc";
  op::TestIssuer issuer(std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py",
                        (root_ / "op.log").string());
  ASSERT_GT(issuer.port(), 0);
  mailRoute route;
  route.issuer = &issuer;
  const std::vector<std::string> got =
      scheduledMailRender("---\ntitle: Weekly\n---\n\nSum is `r 40 + 2`.\n", 1, {}, nullptr, &route);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Subject: [Orvane Halyard] Weekly\r\n"), std::string::npos) << got[0];
  const auto auths = route.recording->events("authenticated");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["authenticated"], "XOAUTH2");
  EXPECT_EQ(auths[0]["user"], "halyard@example.com");
  EXPECT_EQ(auths[0]["ok"], true);
  const auto mails = route.recording->events("data");
  EXPECT_EQ(mails[0]["rcpt_tos"], nlohmann::json::array({"boss@example.com"}));
  // The token came from the integration's endpoint, by its client grant.
  size_t grants = 0;
  for (const nlohmann::json& r : nlohmann::json::parse(issuer.RequestLog())) {
    if (r["path"] == "/token" && r["form"]["grant_type"] == "client_credentials") grants++;
  }
  EXPECT_EQ(grants, 1u);
  EXPECT_EQ(sql("SELECT success FROM email_sends"), "1");
}

TEST_F(RenderIntegration, VersionTwoMetadataOfAScheduledRenderSendsOneMailPerEntry) {
  if (!hasR()) GTEST_SKIP() << "needs R and pandoc";
  const std::string document =
      "---\ntitle: Weekly\n---\n\n```{r, include=FALSE}\n"
      "output_metadata$set(hlx_email_version = 2, emails = list(\n"
      "  list(email_id = 1, subject = 'First of two', body_text = 'The first.'),\n"
      "  list(email_id = 2, subject = 'Second of two', body_text = 'The second.', "
      "send_report_as_attachment = FALSE)))\n```\n\nSum is `r 40 + 2`.\n";
  std::vector<std::string> got = scheduledMailRender(document, 2);
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) {
    return a.find("Subject: [Orvane Halyard] First of two") != std::string::npos && b.find("Subject: [Orvane Halyard] First of two") == std::string::npos;
  });
  EXPECT_NE(got[0].find("Subject: [Orvane Halyard] First of two"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("The first."), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("filename=report.html"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("Subject: [Orvane Halyard] Second of two"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find("The second."), std::string::npos) << got[1];
  EXPECT_EQ(got[1].find("filename=report.html"), std::string::npos) << got[1];
  EXPECT_EQ(sql("SELECT count(*) FROM email_sends WHERE success"), "2");
}

// A render that finds its restored library gone restores once; when that
// restore fails, the first attempt's render error mail is followed by the
// restore's error mail, and no rendering is made.
TEST_F(RenderIntegration, AFailedRestoreOfAScheduledRenderMailsTheRestoreError) {
  if (!hasR()) GTEST_SKIP() << "needs R and pandoc";
  std::vector<std::string> got = scheduledMailRender(
      "---\ntitle: Weekly\n---\n\nSum is `r 40 + 2`.\n", 2,
      {{"stowaway/stowaway.lock", "Repos: CRAN=http://127.0.0.1:9\n"}}, [this] {
        // The deployed bundle now asks for a package no repository has,
        // and its restored library is gone.
        const std::string bundleDir = sql("SELECT '" + (root_ / "data/apps").string() +
                                          "/' || app_id || '/' || id FROM bundles");
        std::ofstream(bundleDir + "/stowaway/stowaway.lock", std::ios::app)
            << "\nPackage: nosuchpackage\nVersion: 1.0\n";
        fs::remove_all(bundleDir + "/stowaway/lib");
      });
  ASSERT_EQ(got.size(), 2u);
  const std::string restore = "Environment restoration for Weekly encountered an error when scheduled.";
  std::sort(got.begin(), got.end(), [&](const std::string& a, const std::string& b) {
    return a.find(restore) == std::string::npos && b.find(restore) != std::string::npos;
  });
  EXPECT_NE(got[0].find("Rendering Weekly encountered an error when scheduled."), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(restore), std::string::npos) << got[1];
  for (const std::string& mail : got) {
    EXPECT_NE(mail.find("Subject: [Orvane Halyard] Error with Weekly\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("X-RcptTo: boss@example.com\n"), std::string::npos) << mail;
  }
  EXPECT_EQ(sql("SELECT tag, exit_code FROM jobs WHERE id > 2 ORDER BY id"), "build_report|13\nstowaway_restore|1");
  EXPECT_EQ(sql("SELECT count(*) FROM renderings"), "1");
}

}  // namespace
}  // namespace hyit
