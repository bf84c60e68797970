// The documents that say how the server is configured, read from the real
// server by an anonymous visitor and by the administrator.

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

using json = nlohmann::json;

// Adds a local mail receiver and the configuration that points the server at it. The tests compare
// what one route answers to different callers: no credentials, the viewer's session cookies, or
// the administrator's key.
class AdminRead : public ResolvedServer {
 protected:
  // aiosmtpd writing what it receives into root_/mail.
  ServerProcess smtpServer(int port) {
    // The -n option stops aiosmtpd from switching to another user, which would fail for an
    // ordinary account. The empty list adds no environment variables, and the last argument runs
    // Python in place of the default program.
    return ServerProcess({"-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port), "-c",
                          "aiosmtpd.handlers.Mailbox", (root_ / "mail").string()},
                         {}, "/usr/bin/python3");
  }
  // StartTLS is never because the receiver above is started without a certificate. The sender
  // address set here is the one the received mail must show in its From header.
  std::string mailConfig(int smtpPort) {
    return writeConfig(kPublishingConfig +
                       "[Server]\nEmailProvider = SMTP\nSenderEmail = halyard@example.com\n"
                       "[SMTP]\nHost = 127.0.0.1\nPort = " +
                       std::to_string(smtpPort) + "\nStartTLS = never\n");
  }
};

TEST_F(AdminRead, SettingsDocumentsShowEachCallerItsOwnMembers) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);

  const std::string anonymous = capture("curl -s -i " + s->base + "/__api__/server_settings");
  ASSERT_TRUE(anonymous.starts_with("HTTP/1.1 200 ")) << anonymous;
  json a = json::parse(bodyOf(anonymous));
  // An anonymous caller gets the document too, but with the version blanked and the runtimes
  // emptied. The same two members are filled in for the administrator below. The null check on
  // gallery_feeds also holds for an absent member, since indexing a mutable json object adds a
  // null.
  EXPECT_EQ(a["version"], "");
  EXPECT_EQ(a["runtimes"], json::array());
  EXPECT_TRUE(a["gallery_feeds"].is_null());
  EXPECT_EQ(a["self_registration"], false);
  EXPECT_EQ(a["http_warning"], true);

  json admin = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/server_settings")));
  EXPECT_NE(admin["version"], "");
  // The braces build an array with one element. Only Python is expected, in line with the empty
  // list of R installations in the next test.
  EXPECT_EQ(admin["runtimes"], json({"Python"}));
  EXPECT_EQ(admin["execution_type"], "native");

  // The last path segment selects the kind of content. static is refused with code 147, while api
  // returns a document with a positive process limit.
  const std::string executable =
      capture("curl -s -i" + s->byKey + s->base + "/__api__/server_settings/scheduler/static");
  EXPECT_TRUE(executable.starts_with("HTTP/1.1 400 ")) << executable;
  EXPECT_EQ(json::parse(bodyOf(executable))["code"], 147) << executable;
  json scheduler =
      json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/server_settings/scheduler/api")));
  EXPECT_GT(scheduler["max_processes"].get<int64_t>(), 0) << scheduler;

  // The applications settings are closed to anonymous callers, while the public document next to
  // them is open. Mail counts as not configured because this test does not use mailConfig.
  const std::string refused = capture("curl -s -i " + s->base + "/__api__/server_settings/applications");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  json pub = json::parse(bodyOf(capture("curl -s -i " + s->base + "/__api__/v1/server_settings/public")));
  EXPECT_EQ(pub["username_validator"], "default");
  EXPECT_EQ(pub["mail_configured"], false);

  json zones = json::parse(bodyOf(capture("curl -s -i" + WithXSRF(s->viewerJar) + s->base + "/__api__/v1/timezones")));
  EXPECT_NE(std::find(zones.begin(), zones.end(), json({{"timezone", "UTC"}, {"offset", "+00:00"}})), zones.end());

  // This server registered itself and beats within the minute.
  json hosts = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/system/hosts?active=true")));
  ASSERT_EQ(hosts.size(), 1u) << hosts;
  EXPECT_EQ(hosts[0]["hostname"], admin["hostname"]);
  // No NodeName is set here, so the server must use the machine's own name. The newline that
  // hostname prints is removed because capture keeps it and the comparison is exact.
  EXPECT_EQ(hosts[0]["hostname"], capture("hostname | tr -d '\\n'"));
}

TEST_F(AdminRead, RuntimeListsShowTheHostsInterpretersToPublishers) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // The expected version comes from the interpreter itself, so the test does not depend on the
  // Python installed. The empty end argument keeps a newline out of the JSON built from it.
  const std::string version =
      capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
  json py = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/server_settings/python")));
  // Comparing parsed documents ignores spacing and member order but still fails on any extra or
  // missing member.
  EXPECT_EQ(py, json::parse(R"({"installations":[{"version":")" + version +
                            R"(","cluster_name":"Local","image_name":"Local"}],"api_enabled":true})"));
  json r = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/server_settings/r")));
  EXPECT_EQ(r, json::parse(R"({"installations":[]})"));
  // A signed-in viewer is refused with code 22, so a session alone is not enough to read the
  // runtime lists.
  const std::string viewer = capture("curl -s -i" + WithXSRF(s->viewerJar) + s->base + "/__api__/v1/server_settings/r");
  EXPECT_TRUE(viewer.starts_with("HTTP/1.1 403 ")) << viewer;
  EXPECT_EQ(json::parse(bodyOf(viewer))["code"], 22) << viewer;
}

TEST_F(AdminRead, TheTestMailReachesTheAdministratorThroughSMTP) {
  const int smtpPort = halyard::util::testing::FreeLoopbackPort();
  ServerProcess smtp = smtpServer(smtpPort);
  // Opening /dev/tcp is a feature of bash, so bash is named instead of relying on the default
  // shell. It tries 100 times with a pause of 0.1 seconds, about ten seconds in all, so that the
  // receiver accepts connections before any mail is sent.
  ASSERT_EQ(run("bash -c 'for i in $(seq 100); do (echo > /dev/tcp/127.0.0.1/" + std::to_string(smtpPort) +
                ") 2>/dev/null && exit 0; sleep 0.1; done; exit 1'"),
            0)
      << smtp.Output();
  ServerProcess p({"--config", mailConfig(smtpPort)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);

  json settings = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/server_settings/mail")));
  EXPECT_EQ(settings["type"], "smtp");
  EXPECT_EQ(settings["port"], smtpPort);
  EXPECT_EQ(settings["start_tls"], "never");

  const std::string sent = capture("curl -s -i" + s->byKey + s->base + "/__api__/server_settings/mail/test");
  // Only the two named headers take part in the comparison. Success is a 200 with an empty body;
  // the proof of delivery is the mail read below.
  EXPECT_EQ(headAndBody(sent, {"Content-Type", "Content-Length"}),
            "HTTP/1.1 200 OK\nContent-Length: 0\nContent-Type: text/plain; charset=utf-8\n\n")
      << sent;
  std::vector<std::string> mails = MailsIn(root_ / "mail", 1);
  ASSERT_EQ(mails.size(), 1u);
  const fs::path saved = root_ / "received.eml";
  std::ofstream(saved) << mails[0];
  // The mail as a mail reader sees it: decoded headers and body (the line
  // end the encoding adds included).
  const std::string read = capture(
      "/usr/bin/python3 -c 'import email,sys; m=email.message_from_binary_file(open(sys.argv[1],\"rb\")); "
      "print(m[\"From\"]); print(m[\"To\"]); print(m[\"Subject\"]); print(m.get_content_type()); "
      "print(repr(m.get_payload(decode=True).decode()))' " +
      saved.string());
  EXPECT_EQ(read,
            "\"Orvane Halyard\" <halyard@example.com>\nboss@example.com\n[Orvane Halyard] Test Email\ntext/plain\n"
            "\"\\nThis is a test of Orvane Halyard's email sending configuration.\\n\"\n")
      << read;

  // With the SMTP server gone the delivery error's own text comes back.
  smtp.Signal(SIGTERM);
  // Waiting for the process to exit matters: until then the port could still accept a connection,
  // and the second test mail might be delivered.
  smtp.Wait();
  const std::string failed = capture("curl -s -i" + s->byKey + s->base + "/__api__/server_settings/mail/test");
  EXPECT_TRUE(failed.starts_with("HTTP/1.1 400 ")) << failed;
  json error = json::parse(bodyOf(failed));
  EXPECT_EQ(error["code"], 89);
  // The generic sentence would hide the cause, so the answer must carry something else in its
  // error member, under code 89.
  EXPECT_NE(error["error"], "Unable to send email. Please contact your administrator.") << failed;
  // Two mails are asked for and one is expected, which shows that the failed attempt added nothing
  // to the mailbox.
  EXPECT_EQ(MailsIn(root_ / "mail", 2).size(), 1u);
}

TEST_F(AdminRead, TheDocumentationTextIsStoredReadAndRemoved) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string docs = s->base + "/__api__/v1/system/documentation";
  // The administrator stores the text and the viewer reads it back, so writing and reading are
  // tried with different callers.
  const std::string set = s->PostJSON("/__api__/v1/system/documentation", R"({"content":"Ask the data team."})");
  EXPECT_TRUE(set.starts_with("HTTP/1.1 204 ")) << set;
  const std::string read = capture("curl -s -i" + WithXSRF(s->viewerJar) + docs);
  json got = json::parse(bodyOf(read));
  EXPECT_EQ(got["content"], "Ask the data team.") << read;

  const fs::path big = root_ / "big.json";
  // The content is 500,001 characters long, which is refused with code 255. It goes through a file
  // because Linux limits a single command-line argument to 128 KiB. The temporary stream is closed
  // at the end of this statement, so curl reads the complete file.
  std::ofstream(big) << "{\"content\":\"" << std::string(500'001, 'x') << "\"}";
  const std::string tooLong = capture("curl -s -i" + s->byKey + "-H 'Content-Type: application/json' --data-binary @" +
                                      big.string() + " " + docs);
  // The failure message is cut to 300 characters so that an unexpected echo of the long text does
  // not flood the log.
  EXPECT_TRUE(tooLong.starts_with("HTTP/1.1 400 ")) << tooLong.substr(0, 300);
  EXPECT_EQ(json::parse(bodyOf(tooLong))["code"], 255);

  const std::string first = capture("curl -s -i -X DELETE" + s->byKey + docs);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 204 ")) << first;
  // Deleting is not silently repeatable: the first request removes the text with 204, the second
  // finds nothing and gets 404 with code 17.
  const std::string second = capture("curl -s -i -X DELETE" + s->byKey + docs);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 404 ")) << second;
  EXPECT_EQ(json::parse(bodyOf(second))["code"], 17);
}

TEST_F(AdminRead, TheShippedExamplesListAndDownloadAndAnEditedManifestCountsAtOnce) {
  // An installation root of its own, whose examples this test may edit.
  const fs::path install = root_ / "install";
  fs::create_directories(install);
  // HALYARD must be set in the environment, as its directory is the one being mirrored. Only
  // examples is really copied, since the test writes into it; everything else is linked. The link
  // targets are made absolute with canonical, because a relative target would be resolved from the
  // new directory.
  for (const auto& entry : fs::directory_iterator(std::getenv("HALYARD"))) {
    if (entry.path().filename() == "examples") {
      fs::copy(entry.path(), install / "examples", fs::copy_options::recursive);
    } else {
      fs::create_symlink(fs::canonical(entry.path()), install / entry.path().filename());
    }
  }
  // The child gets its own HALYARD value, which points it at the mirrored root.
  ServerProcess p({"--config", writeConfig(kPublishingConfig)}, {"HALYARD=" + install.string()}, HALYARD_BINARY);
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);

  const std::string listed = capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/examples");
  EXPECT_NE(listed.find("\r\nX-Deprecated-Endpoint: n/a\r\n"), std::string::npos) << listed;
  json examples = json::parse(bodyOf(listed));
  ASSERT_EQ(examples.size(), 2u) << examples;
  EXPECT_EQ(examples[0]["name"], "hello");
  // The manifest text may carry this placeholder, but it must never reach a client unreplaced.
  EXPECT_EQ(examples[0]["description"].get<std::string>().find("{systemDisplayName}"), std::string::npos);
  EXPECT_EQ(examples[1]["name"], "static-site");

  // Only the listed files, under hello/, though the folder holds more.
  std::ofstream(install / "examples" / "hello" / "notes.txt") << "not listed\n";
  const fs::path zip = root_ / "hello.zip";
  const std::string head =
      capture("curl -s -D - -o " + zip.string() + s->byKey + s->base + "/__api__/v1/examples/hello/zip");
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"hello.zip\""), std::string::npos) << head;
  // The names are printed in archive order, so the order counts as well as the set. notes.txt was
  // added to the folder just before and must be missing.
  EXPECT_EQ(capture("/usr/bin/python3 -c 'import zipfile,sys; print(*zipfile.ZipFile(sys.argv[1]).namelist())' " +
                    zip.string()),
            "hello/README.md hello/app.py hello/requirements.txt\n");
  const std::string thumbnail = capture("curl -s -o /dev/null -w '%{http_code} %{content_type}'" + s->byKey + s->base +
                                        "/__api__/v1/examples/hello/thumbnail");
  EXPECT_EQ(thumbnail, "200 image/png");

  // Opening the stream truncates the manifest, leaving hello as its single entry. The server keeps
  // running, so the next listing must reflect the new text without a restart.
  std::ofstream(install / "examples" / "jumpstart.yml") << "- name: hello\n  title: Edited\n";
  json edited = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/examples")));
  ASSERT_EQ(edited.size(), 1u) << edited;
  EXPECT_EQ(edited[0]["title"], "Edited");
  // The static-site folder is still on disk; dropping it from the manifest is enough to make its
  // download a 404. The attachment header must not be sent with that error.
  const std::string gone = capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/examples/static-site/zip");
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 404 ")) << gone;
  EXPECT_EQ(gone.find("Content-Disposition"), std::string::npos) << gone;
}

// Two servers sharing one PostgreSQL database: the suite name gives the case
// the postgres label.
class AdminReadPostgres : public AdminRead {};

TEST_F(AdminReadPostgres, ConcurrentSavesFromTwoServersLeaveOneDocument) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  // A machine where no cluster can be had skips the test. Once there is one, failing to create a
  // database in it counts as a real failure.
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  const std::string db = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n";
  ServerProcess a({"--config", writeConfig(kPublishingConfig + db)});
  auto s = SetUpPublishing(a, root_);
  ASSERT_TRUE(s);
  fs::create_directories(root_ / "data2/db");
  // The key file exists only after the first server has been set up, and it must be in place
  // before the second one starts, so that both work with the same secret on the shared database.
  fs::copy_file(root_ / "data/db/secret.key", root_ / "data2/db/secret.key");
  // The second server needs its own node name, data directory, socket and configuration file to
  // run beside the first on one machine. It is not set up again: the key made through the first
  // server is used against both.
  ServerProcess b({"--config", writeConfig(kPublishingConfig + db +
                                               "[Server]\nNodeName = node-b\nDataDir = " + (root_ / "data2").string() +
                                               "\n[HTTP]\nUnixDomainSocket = " + (root_ / "run/b.sock").string() + "\n",
                                           "b.gcfg")});
  const std::string portB = httpPort(b);
  ASSERT_FALSE(portB.empty()) << b.Output();
  // Both servers have to be up before the script starts, otherwise saves sent to the second one
  // could fail for lack of a listener.
  ASSERT_TRUE(b.WaitFor(kReachedTheEnd)) << b.Output();

  // Sixteen saves at once, half through each server.
  const fs::path script = root_ / "saves.sh";
  {
    std::ofstream out(script);
    // Even numbers go to the first server and odd ones to the second, eight each. The trailing &
    // starts every curl in the background so that the saves overlap, and the final wait keeps the
    // script alive until each has printed its status.
    for (int i = 0; i < 16; i++) {
      const std::string base = i % 2 == 0 ? s->base : "http://127.0.0.1:" + portB;
      out << "curl -s -o /dev/null -w '%{http_code}\\n'" << s->byKey
          << "-H 'Content-Type: application/json' --data '{\"content\":\"text " << i << "\"}' " << base
          << "/__api__/v1/system/documentation &\n";
    }
    out << "wait\n";
  }
  const std::string codes = capture("bash " + script.string());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 16) << codes;
  EXPECT_EQ(codes.find_first_not_of("204\n"), std::string::npos) << codes;
  // Whichever save came last, the table must hold one row. The -At options make psql print the
  // bare number without header or alignment.
  EXPECT_EQ(capture("psql -At '" + *url + "' -c 'SELECT count(*) FROM custom_documentation'"), "1\n");

  // Both servers list themselves as hosts of the one database.
  json hosts = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/system/hosts")));
  EXPECT_EQ(hosts.size(), 2u) << hosts;
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Output();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Output();
}

}  // namespace
}  // namespace hyit
