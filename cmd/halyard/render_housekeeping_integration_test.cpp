// Report housekeeping on the real server: the rendering janitor and the
// ad-hoc variant janitor acting, at start, on renderings and variants a
// first run left in the database and on disk, and the job finalizer
// removing the private output of render jobs a stopped server abandoned,
// whatever else their attachments name.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

// Runs the server twice over one data directory and checks what the second start cleans up. The
// first run creates the database, the administrator and an app through the API, and is then
// stopped. With no server running, a test plants rows through sqlite3 and matching directories on
// disk, using the ids the helpers return. The second run is watched through its log, through
// repeated queries and through the file system, and must still be running when the checks are
// over.
class RenderHousekeeping : public ResolvedServer {
 protected:
  std::string db() const { return (root_ / "data/db/halyard.db").string(); }
  // The rows of a query, fields joined by "|", trailing newline cut.
  std::string sql(const std::string& query) {
    // Errors of sqlite3 are folded into the answer, so a failed statement shows up in the
    // comparison instead of looking like an empty result. The timeout lets a query wait up to five
    // seconds for a lock the running server holds. The query sits in double quotes on a shell
    // command line, so string literals inside it need single quotes.
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + db() + " \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  fs::path variantDir(const std::string& app, const std::string& variant) const {
    return root_ / "data/reports/v2" / app / variant;
  }
  // A variant of app created hoursAgo; its id.
  std::string variant(const std::string& app, const std::string& owner, const std::string& name, int visibility,
                      int hoursAgo) {
    // RETURNING makes the insert print the new id, which later calls paste into their own SQL and
    // paths. The name serves as the key too. With hoursAgo 2 the creation time becomes
    // datetime('now', '-2 hours').
    return sql("INSERT INTO variants (app_id, key, name, created_time, visibility, owner_id) VALUES (" + app + ", '" +
               name + "', '" + name + "', datetime('now', '-" + std::to_string(hoursAgo) + " hours'), " +
               std::to_string(visibility) + ", " + owner + ") RETURNING id");
  }
  // A rendering of the variant rendered hoursAgo, with its directory; its id.
  std::string rendering(const std::string& app, const std::string& variant, int hoursAgo) {
    // The row comes first because its id names the directory created next.
    const std::string id = sql("INSERT INTO renderings (app_id, variant_id, render_time) VALUES (" + app + ", " +
                               variant + ", datetime('now', '-" + std::to_string(hoursAgo) + " hours')) RETURNING id");
    fs::create_directories(variantDir(app, variant) / id);
    std::ofstream(variantDir(app, variant) / id / "index.html") << "<p>" << id << "</p>";
    return id;
  }
  // Polls until the query gives want or 20 seconds pass; the last answer.
  std::string eventually(const std::string& query, const std::string& want) {
    std::string got;
    // The sleeps alone add up to 200 x 100 ms = 20 seconds; the sqlite3 runs come on top.
    // Returning the last answer rather than a bool lets a failed comparison print what the
    // database really held.
    for (int i = 0; i < 200; i++) {
      got = sql(query);
      if (got == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
};

TEST_F(RenderHousekeeping, AtStartEachVariantKeepsItsTwoNewestAndCurrentRenderingsAndOldAdHocVariantsGoWhole) {
  // With an age of 0 the limit of 2 alone decides about renderings. One hour lies between the two
  // ad-hoc variants below, aged two hours and zero.
  const std::string config = writeConfig(kPublishingConfig +
                                         "[Applications]\nRenderingSweepLimit = 2\nRenderingSweepAge = 0\n"
                                         "AdHocVariantSweepAge = 1h\n");
  std::string app, owner;
  {
    ServerProcess first({"--config", config});
    auto s = SetUpPublishing(first, root_);
    ASSERT_TRUE(s);
    const std::string made = s->PostJSON("/__api__/v1/content", R"({"name":"weekly"})");
    app = jsonField(bodyOf(made), "id");
    ASSERT_FALSE(app.empty()) << made;
    // The first server has to be gone before the rows are planted, so that the start of the second
    // is what finds them.
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  owner = sql("SELECT id FROM users WHERE username = 'boss'");
  ASSERT_FALSE(owner.empty());
  // Five renderings, 50 to 10 hours old, the oldest current; a second
  // variant with two.
  const std::string main = variant(app, owner, "main", 0, 100);
  std::vector<std::string> r;
  // r[0] is the oldest at 50 hours and r[4] the newest at 10. The two newest are r[3] and r[4],
  // and r[0] is kept as the current one, which leaves r[1] and r[2] to be removed.
  for (int h : {50, 40, 30, 20, 10}) r.push_back(rendering(app, main, h));
  // An UPDATE prints nothing when it succeeds, so any text here is an error message.
  ASSERT_EQ(sql("UPDATE variants SET rendering_id = " + r[0] + " WHERE id = " + main), "");
  // This variant sits exactly at the limit of two and has no current rendering set, so it must
  // come through unchanged.
  const std::string pair = variant(app, owner, "pair", 0, 100);
  const std::string p1 = rendering(app, pair, 30), p2 = rendering(app, pair, 20);
  // An ad-hoc variant two hours old with overrides, and a young one.
  const std::string oldAdHoc = variant(app, owner, "oldadhoc", 2, 2);
  // The old ad-hoc variant gets a rendering and an overrides directory, to show that both go with
  // it.
  const std::string adHocRendering = rendering(app, oldAdHoc, 2);
  const fs::path overrides = root_ / "data/overrides/variant" / oldAdHoc;
  fs::create_directories(overrides);
  std::ofstream(overrides / ".version.json") << "1";
  const std::string youngAdHoc = variant(app, owner, "youngadhoc", 2, 0);

  ServerProcess second({"--config", config});
  ASSERT_TRUE(second.WaitFor(kReachedTheEnd)) << second.Output();
  // The removals run beside the test, hence the polling. If the five ids were 1 to 5, the wanted
  // answer would be "1,4,5".
  EXPECT_EQ(eventually("SELECT group_concat(id) FROM (SELECT id FROM renderings WHERE variant_id = " + main +
                           " ORDER BY id)",
                       r[0] + "," + r[3] + "," + r[4]),
            r[0] + "," + r[3] + "," + r[4])
      << second.Output();
  EXPECT_EQ(eventually("SELECT COUNT(*) FROM variants WHERE id = " + oldAdHoc, "0"), "0") << second.Output();
  // The directories are looked at once, without polling, so the test also requires the files to be
  // gone by the time the rows are.
  for (size_t i = 0; i < r.size(); i++) {
    EXPECT_EQ(fs::exists(variantDir(app, main) / r[i]), i == 0 || i >= 3) << r[i];
  }
  EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM renderings WHERE variant_id = " + pair +
                " ORDER BY id)"),
            p1 + "," + p2);
  EXPECT_TRUE(fs::exists(variantDir(app, pair) / p1));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM renderings WHERE id = " + adHocRendering), "0");
  EXPECT_FALSE(fs::exists(variantDir(app, oldAdHoc)));
  EXPECT_FALSE(fs::exists(overrides));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM variants WHERE id = " + youngAdHoc), "1");
  // The audit rows follow the removals they record.
  const std::string removedVariant =
      "Obsolete ad-hoc variant remover: Removed variant " + oldAdHoc + " (oldadhoc) from app " + app;
  EXPECT_EQ(eventually("SELECT user_desc || ': ' || event_desc FROM audit_logs WHERE action = 'remove_variant'",
                       removedVariant),
            removedVariant);
  // The two are r[1] and r[2]. The rendering that went with the ad-hoc variant is not counted
  // under this remover's name.
  EXPECT_EQ(eventually("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_rendering' AND "
                       "user_desc = 'Obsolete rendering remover'",
                       "2"),
            "2");
  const std::string out = second.Output();
  EXPECT_NE(out.find("Removing rendering " + r[1] + " for variant " + main + " and app " + app +
                     " because the variant has more renderings than permitted"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Removing old ad-hoc variant " + oldAdHoc + " for app " + app), std::string::npos) << out;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs, so this has to come before the
  // signal that stops the server.
  EXPECT_EQ(::waitpid(second.Pid(), &status, WNOHANG), 0) << "the server ended\n" << out;
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Output();
}

TEST_F(RenderHousekeeping, AtStartAbandonedRenderJobsLoseOnlyTheirOwnPrivateOutput) {
  // The node name equals the hostname written into the planted job rows, which makes them jobs of
  // this node.
  const std::string config = writeConfig(kPublishingConfig + "[Server]\nNodeName = it-node\n");
  std::string app;
  {
    ServerProcess first({"--config", config});
    auto s = SetUpPublishing(first, root_);
    ASSERT_TRUE(s);
    const std::string made = s->PostJSON("/__api__/v1/content", R"({"name":"weekly"})");
    app = jsonField(bodyOf(made), "id");
    ASSERT_FALSE(app.empty()) << made;
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  const std::string owner = sql("SELECT id FROM users WHERE username = 'boss'");
  const std::string mine = variant(app, owner, "mine", 0, 1);
  const std::string theirs = variant(app, owner, "theirs", 0, 1);
  const fs::path precious = root_ / "precious";
  // The four directories differ in one respect each: own is a temp.output directory of the job's
  // variant, neighbour has the same name under another variant, rendering lies in the right
  // variant but lacks the temp.output name, and precious is outside the data directory.
  const fs::path own = variantDir(app, mine) / "temp.output.abc";
  const fs::path neighbour = variantDir(app, theirs) / "temp.output.abc";
  const fs::path rendering = variantDir(app, mine) / "7";
  for (const fs::path& d : {precious, own, neighbour, rendering}) {
    fs::create_directories(d);
    std::ofstream(d / "keep") << "x";
  }
  // Render jobs of this node that were running when the server stopped;
  // content can write the attachment of its own job.
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"own", own.string()},
      {"climbing", (own / "../../../../../../precious").string()},
      {"outside", precious.string()},
      {"neighbour", neighbour.string()},
      {"rendering", rendering.string()},
  };
  // The climbing path begins with the job's own directory, but its six parent steps pass the
  // variant, app, v2, reports and data directories up to root_, so it ends at the same precious
  // directory as the outside job.
  for (const auto& [key, outputDir] : jobs) {
    ASSERT_EQ(sql("INSERT INTO jobs (key, app_id, variant_id, tag, status, hostname, start_time, "
                  "last_heartbeat_time) VALUES ('" + key + "', " + app + ", " + mine +
                  ", 'build_report', 0, 'it-node', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"),
              "");
    const fs::path jobDir = root_ / "data/jobs" / app / key;
    fs::create_directories(jobDir);
    std::ofstream(jobDir / "attachment") << "{\"output_dir\":\"" << outputDir << "\"}";
  }

  ServerProcess second({"--config", config});
  ASSERT_TRUE(second.WaitFor(kReachedTheEnd)) << second.Output();
  // Each job is cleaned once the finalizer's worker takes it; a refused
  // path is logged after its cleaning line.
  for (const auto& [key, outputDir] : jobs) {
    EXPECT_TRUE(second.WaitFor(std::regex("Cleaning job " + key + " left over from previous Halyard process")))
        << second.Output();
  }
  EXPECT_TRUE(second.WaitFor(std::regex("Failed to remove output directory " + rendering.string())))
      << second.Output();
  // All five jobs reach status 2, so a refused output directory does not keep its job from being
  // finished.
  EXPECT_EQ(eventually("SELECT count(*) FROM jobs WHERE status = 2", "5"), "5") << second.Output();
  EXPECT_FALSE(fs::exists(own));
  for (const fs::path& d : {precious, neighbour, rendering}) EXPECT_TRUE(fs::exists(d / "keep")) << d;
  const std::string out = second.Output();
  EXPECT_NE(out.find("Failed to remove output directory " + precious.string()), std::string::npos) << out;
  // The colon matters: the climbing path starts with the same text as own but goes on with a
  // slash, so without the colon a refusal of that path would be mistaken for a failure on own.
  EXPECT_EQ(out.find("Failed to remove output directory " + own.string() + ":"), std::string::npos) << out;
  int status = 0;
  EXPECT_EQ(::waitpid(second.Pid(), &status, WNOHANG), 0) << "the server ended\n" << out;
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Output();
}

}  // namespace
}  // namespace hyit
