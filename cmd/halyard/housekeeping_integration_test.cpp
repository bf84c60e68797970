// Housekeeping on disk against the real server: the start-up permission
// repair, the Python environment janitor and the bundle janitor acting on
// a data directory a first run filled, and the propagation stopping the
// workers of content locked in the database.
#include <pwd.h>
#include <sys/stat.h>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

// The tests share these helpers to shape what the server finds: files under root_, and database
// rows changed by the sqlite3 program from outside the server process. No request announces such a
// change, so the server has to find it by itself.
class Housekeeping : public ResolvedServer {
 protected:
  // A gzipped tar of files (name, text) under root_/name.tar.gz.
  std::string archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // The files go straight into root_/name and are passed to tar by name under -C, so the entries
    // sit at the top of the archive without a directory prefix. The names reach a shell unquoted
    // and must be plain file names without spaces.
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::string names;
    for (const auto& [file, text] : files) {
      std::ofstream(dir / file) << text;
      names += " " + file;
    }
    const std::string out = (root_ / (name + ".tar.gz")).string();
    // EXPECT rather than ASSERT: a fatal assertion returns void, which a function that returns a
    // string cannot do.
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + names), 0);
    return out;
  }
  std::string db() const { return (root_ / "data/db/halyard.db").string(); }
  // The rows of a query, fields joined by "|", trailing newline cut.
  std::string sql(const std::string& query) {
    // The timeout lets sqlite3 wait up to five seconds for a lock the running server holds. Error
    // text is merged into the result, so comparing an UPDATE with "" also catches a failed
    // statement. The query stands inside the shell's double quotes and must hold no double quote,
    // dollar sign or backtick itself.
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + db() + " \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // An environment directory modified hours ago.
  void environment(const fs::path& dir, int hours) {
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/python") << "#!/bin/sh\n";
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Both the access and the modification time are moved back: 49 hours make 176400 seconds.
    times[0].tv_sec -= hours * 3600;
    times[1] = times[0];
    // This must come last, since creating bin inside the directory sets its modification time to
    // now. Only the directory itself is aged, not bin or the file in it.
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". The needle must not be empty.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Six bundles meet a retention limit of 2. The deployed one, bundles[5], does not count against
// the limit, the two newest of the other five stay, and bundles[0] to bundles[2] go.
TEST_F(Housekeeping, NextStartRetiresUnusedEnvironmentsRepairsTheDeployedBundleAndKeepsTwoUnusedBundles) {
  const std::string config = writeConfig(kPublishingConfig + "[Applications]\nBundleRetentionLimit = 2\n");
  std::string appId;
  std::vector<std::string> bundles;
  {
    // The first server lives only in this block, so it has ended before the database and the files
    // are changed for the second start.
    ServerProcess first({"--config", config});
    auto s = SetUpPublishing(first, root_);
    ASSERT_TRUE(s);
    const std::string made = s->PostJSON("/__api__/v1/content", R"({"name":"kept"})");
    const std::string guid = jsonField(bodyOf(made), "guid");
    appId = jsonField(bodyOf(made), "id");
    ASSERT_FALSE(appId.empty()) << made;
    const std::string site =
        archive("site", {{"manifest.json", R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})"},
                         {"index.html", "<p>hi</p>"}});
    // The same archive is uploaded each time, and each upload yields a bundle id of its own.
    // Nothing is deployed here; the UPDATE below does that.
    for (int i = 0; i < 6; i++) {
      const std::string up = capture("curl -s -i" + s->byKey + "-X POST -H 'Content-Type: application/gzip' --data-binary @" +
                                     site + " " + s->base + "/__api__/v1/content/" + guid + "/bundles");
      bundles.push_back(jsonField(bodyOf(up), "id"));
      ASSERT_FALSE(bundles.back().empty()) << up;
    }
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  // The newest bundle is the deployed one, with an environment link.
  const fs::path deployed = root_ / "data/apps" / appId / bundles.back();
  // Setting bundle_id by hand makes the newest bundle the deployed one without running a
  // deployment. The version matches the 3.11.2 directory the environments are made in.
  ASSERT_EQ(sql("UPDATE apps SET bundle_id = " + bundles.back() + " WHERE id = " + appId +
                "; UPDATE bundles SET py_version = '3.11.2' WHERE id = " + bundles.back()),
            "");
  // Owned by root with mode 0400, the file is closed to an unprivileged run-as account until the
  // repair changes its owner. The chown needs the test to run as root.
  ASSERT_EQ(::chmod((deployed / "index.html").c_str(), 0400), 0);
  ASSERT_EQ(::chown((deployed / "index.html").c_str(), 0, 0), 0);
  const fs::path pip = root_ / "data/python-environments/pip/3.11.2";
  // The ages lie on either side of the janitor's limit: 49 hours is old enough to go, 47 is not.
  // The third is as old as the first, so only the link from the deployed bundle can save it.
  environment(pip / "old", 49);
  environment(pip / "fresh", 47);
  environment(pip / "linked", 49);
  fs::create_directories(deployed / "python");
  fs::create_symlink(pip / "linked", deployed / "python/env");

  ServerProcess second({"--config", config});
  ASSERT_TRUE(second.WaitFor(kReachedTheEnd)) << second.Output();
  ASSERT_TRUE(second.WaitForInOrder({"Removed unused python environment: " + (pip / "old").string()}))
      << second.Output();
  const std::string cleaned = "Cleaning up old unused bundle " + bundles[2] + " for app " + appId;
  ASSERT_TRUE(second.WaitForInOrder({cleaned})) << second.Output();
  // The line comes before the removal: its audit row, written last, ends it.
  const std::string removals =
      "SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_bundle' AND user_desc = 'Obsolete bundle remover'";
  // Polls for about ten seconds and goes on either way; the later check of the same query reports
  // a count that never reached 3.
  for (int i = 0; i < 100 && sql(removals) != "3"; i++) std::this_thread::sleep_for(100ms);
  const std::string out = second.Output();
  // The counts are exact, so a repair of the same bundle done twice or a removal too many fails as
  // well as a missing one.
  EXPECT_EQ(count(out, "Adjusting permissions in " + deployed.string()), 1) << out;
  EXPECT_EQ(count(out, "Cleaning up old unused bundle"), 3) << out;
  EXPECT_EQ(count(out, "Removed unused python environment"), 1) << out;
  EXPECT_EQ(out.find("Not built yet: the permission fix-up"), std::string::npos);
  EXPECT_EQ(out.find("Python env sweep - "), std::string::npos) << out;
  EXPECT_EQ(out.find("Unable to ensure proper permissions"), std::string::npos) << out;

  EXPECT_FALSE(fs::exists(pip / "old"));
  EXPECT_TRUE(fs::exists(pip / "fresh"));
  EXPECT_TRUE(fs::exists(pip / "linked/bin/python"));
  EXPECT_FALSE(fs::exists(root_ / "data/python-environments/_deleted"));
  struct stat st {};
  ASSERT_EQ(::stat((deployed / "index.html").c_str(), &st), 0);
  // If the run-as account were root, the next check would hold without any repair; this one rules
  // that out.
  EXPECT_NE(st.st_uid, 0u);
  EXPECT_EQ(st.st_uid, ::getpwnam(runAs_.c_str())->pw_uid);
  EXPECT_EQ(sql("SELECT id FROM bundles WHERE app_id = " + appId + " ORDER BY id"),
            bundles[3] + "\n" + bundles[4] + "\n" + bundles[5]);
  // Rows and directories are checked separately, because a bundle could vanish from the database
  // and still be left on disk.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(fs::exists(root_ / "data/apps" / appId / bundles[i])) << i;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_python_environment' AND event_desc = "
                "'Removed unused python environment " + (pip / "old").string() + "'"),
            "1");
  EXPECT_EQ(sql(removals), "3");
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Output();
}

// The in-order wait pins the announcement before the completion line. The end of the start-up is
// awaited separately, so its place relative to the completion is left open.
TEST_F(Housekeeping, WithHasteThePermissionCheckRunsBesideTheStartAndTheShutdownWaitsForIt) {
  ServerProcess p({"--config", writeConfig()}, {"KELBROOK_HALYARD_HASTE=enabled"});
  ASSERT_TRUE(p.WaitForInOrder({"Application permissions check will run asynchronously ...",
                                "Application directory ownership and permissions check: complete"}))
      << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Housekeeping, LockedContentLosesItsRunningWorkerWithinSeventyFiveSeconds) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string bundle = archive(
      "api", {{"manifest.json", AsgiManifest()},
              {"app.py",
               "async def app(scope, receive, send):\n"
               "    await send({'type': 'http.response.start', 'status': 200, 'headers': []})\n"
               "    await send({'type': 'http.response.body', 'body': b'hello'})\n"},
              {"requirements.txt", ""}});
  const Publishing::Deployed d = s->Deploy(R"({"name":"api","access_type":"acl"})", bundle);
  // The deployment task must have finished with code 0 before the worker is looked at.
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p.Output();
  // One process at least, so that only the lock can end it.
  ASSERT_EQ(sql("UPDATE apps SET min_processes = 1 WHERE name = 'api'"), "");
  std::this_thread::sleep_for(150ms);
  // The answer shows that a worker is up and serving, so there is something for the lock to stop.
  const std::string page = capture("curl -s -i" + s->byKey + s->base + "/content/" + d.guid + "/");
  ASSERT_NE(page.find("hello"), std::string::npos) << page << p.Output();
  // With no stop logged so far, the stop line awaited below can only come from what happens after
  // this point.
  ASSERT_EQ(count(p.Output(), "Worker process stopped"), 0) << p.Output();

  ASSERT_EQ(sql("UPDATE apps SET locked = TRUE WHERE name = 'api'"), "");
  // The clock starts once sqlite3 has returned, so the time it takes to run is not counted.
  const auto locked = std::chrono::steady_clock::now();
  // The wait is longer than the bound checked below: a stop after 78 seconds fails with its
  // measured time instead of a bare timeout.
  ASSERT_TRUE(p.WaitForInOrder({"Worker process stopped"}, 80s)) << p.Output();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - locked).count();
  std::printf("worker stopped %.1fs after the lock\n", took);
  EXPECT_LT(took, 75.5);
  // Locked content is not preloaded again.
  std::this_thread::sleep_for(2s);
  // A second stop line would mean that another worker was started for the locked content and ended
  // too.
  EXPECT_EQ(count(p.Output(), "Worker process stopped"), 1) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Housekeeping, ContentKeptRunningIsStartedAtStartUpBeforeAnyRequestAndAFailureStopsNoOther) {
  const std::string config = writeConfig(kPublishingConfig);
  std::string up, broken;
  {
    ServerProcess p({"--config", config});
    auto s = SetUpPublishing(p, root_);
    ASSERT_TRUE(s);
    const Publishing::Deployed a = s->Deploy(R"({"name":"alive","access_type":"acl"})", UpArchive(root_));
    ASSERT_NE(a.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << a.output << p.Output();
    const std::string failing = archive(
        "broken", {{"manifest.json", AsgiManifest()}, {"app.py", "raise SystemExit('no start')\n"}, {"requirements.txt", ""}});
    const Publishing::Deployed b = s->Deploy(R"({"name":"broken","access_type":"acl"})", failing);
    // The deployment succeeds although app.py exits at once, so this content fails only when a
    // worker has to start.
    ASSERT_NE(b.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << b.output << p.Output();
    up = a.guid;
    broken = b.guid;
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Output();
  }
  // Set while no server runs, so the second start is the first to see content that asks for a
  // running process.
  ASSERT_EQ(sql("UPDATE apps SET min_processes = 1 WHERE name IN ('alive', 'broken')"), "");
  const auto began = std::chrono::steady_clock::now();
  ServerProcess second({"--config", config});
  // The count takes in the item that failed: "broken" logs an error and the total is still 2.
  ASSERT_TRUE(second.WaitFor(std::regex("Preloaded 2 content item"), 60s)) << second.Output();
  EXPECT_EQ(count(second.Output(), "Error preloading content " + broken), 1) << second.Output();
  EXPECT_EQ(count(second.Output(), "Error preloading content " + up), 0) << second.Output();
  // This test sends the second server no request, so the one job row of "alive" comes from the
  // preloading.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM jobs j JOIN apps a ON a.id = j.app_id WHERE a.name = 'alive' AND j.status = 0"), "1");
  ASSERT_TRUE(second.WaitFor(std::regex("Worker process started"), 1s)) << second.Output();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The time is printed for information; no limit is set on it.
  std::printf("the preloaded worker was running %.1fs after the start\n", took);
  EXPECT_EQ(second.Output().find("Not built yet: content preloading"), std::string::npos);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Output();
}

}  // namespace
}  // namespace hyit
