/*
 * Runs the rendering janitor, the ad-hoc janitor, the variant remover and the abandoned-report
 * cleaner against a real store and real directories, on SQLite and on Postgres. The fixture
 * installs a configuration that points at a temporary directory and puts the earlier one back
 * afterwards. Tests create variants and renderings with chosen ages, run one pass or one call,
 * then compare the surviving records and directories with what was expected. Log lines and audit
 * entries are checked as well, because callers see a pass only through them.
 */
#include "reports/janitors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "reports/abandoned_cleaner.h"
#include "reports/output.h"
#include "store/audit.h"
#include "store/jobs.h"
#include "store/renderings.h"
#include "store/testing/report_test_fixture.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared fixture. The configuration is process-wide state, so SetUp and TearDown must stay paired;
// otherwise later tests would run with this test's directories.
class Housekeeping : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // Saved before SetConfig replaces it, since TearDown has no other way to get it back.
    previous_ = config::Config();
    cfg_ = config::NewDefaultConfiguration().value();
    cfg_->Server.DataDir = tmp_.path();
    // The ad-hoc test relies on this name: jobs with host "node-a" count as jobs of this node, and
    // those of "node-b" do not.
    cfg_->Server.NodeName = "node-a";
    cfg_->Applications.outputDir = tmp_ / "reports";
    config::SetConfig(cfg_);
  }
  void TearDown() override {
    config::SetConfig(previous_);
    ReportTest::TearDown();
  }

  // A rendering of v rendered hoursAgo, with its directory on disk.
  store::Rendering rendering(const store::Variant& v, int hoursAgo) {
    // The age is counted from the clock at this moment. The janitor reads the clock later, so a
    // rendering made exactly 30 hours old is already past a 30 hour limit when the pass runs.
    store::Rendering r = MakeRendering(v, std::chrono::system_clock::now() - std::chrono::hours(hoursAgo));
    const std::string dir = GetRenderingDir(v.AppId, v.Id.Int64(), r.Id.Int64());
    fs::create_directories(dir);
    std::ofstream(dir + "/index.html") << "<p>" << r.Id.Int64() << "</p>";
    return r;
  }
  void activate(store::Variant& v, const store::Rendering& r) {
    // ASSERT_TRUE leaves only this helper, not the calling test. The caller's copy of the variant
    // is updated by hand afterwards so that it agrees with the store.
    ASSERT_TRUE(store::ActivateRendering(*store_, r));
    v.ActiveRenderingId = store::NullInt64{r.Id.Int64(), true};
  }
  // Returns a set because the tests care which renderings survive, not in which order the store
  // lists them.
  std::set<int64_t> kept(const store::Variant& v) {
    std::set<int64_t> ids;
    auto listed = store::ListVariantRenderings(*store_, v.Id);
    EXPECT_TRUE(listed);
    for (const store::Rendering& r : listed.value()) {
      ids.insert(r.Id.Int64());
    }
    return ids;
  }
  // Runs a query that yields a single number; a failed query is reported with the store's message
  // and counts as 0.
  int64_t count(const std::string& query) {
    int64_t n = 0;
    Status s = store_->Get(n, store_->Rebind(query));
    EXPECT_TRUE(s) << s.error().Message();
    return n;
  }
  // Gives "user: event" for the entries of one action, oldest first, so a test can compare the
  // exact sequence. The limit of 100 applies before the filter on the action, so entries of other
  // actions use it up too.
  std::vector<std::string> audits(const std::string& action) {
    store::GetAuditLogsParams p;
    p.Limit = 100;
    p.AscOrder = true;
    std::vector<std::string> out;
    auto logs = store::GetAuditLogs(*store_, p);
    EXPECT_TRUE(logs);
    for (const store::ActionEntry& e : logs.value()) {
      if (e.Action == action) out.push_back(e.UserDescription + ": " + e.EventDescription);
    }
    return out;
  }
  // A closed tick channel: the janitor makes its first pass only.
  static std::shared_ptr<JanitorTicks> noTicks() {
    // Closing the channel before the janitor sees it is what lets the Run functions return; with
    // an open channel they would wait for the next tick and the test would hang.
    auto t = std::make_shared<JanitorTicks>(1);
    t->Close();
    return t;
  }
  // Debug messages are captured too, because the tests search the log for what a pass reports
  // while it works.
  std::shared_ptr<zqlog::CapturingLogger> log_ =
      zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
  // Constructed before SetUp reads its path and destroyed only after TearDown has restored the
  // earlier configuration.
  util::testing::TempDir tmp_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
};

// Ends each message with a line break, so a search text without one cannot match across two
// messages. The result also serves as the failure output.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Checks the two removal rules alone and together. Variant v has its oldest rendering current and
// w its newest, so v shows that the current one survives in addition to the newest ones.
TEST_P(Housekeeping, RenderingJanitorKeepsTheNewestAndTheCurrentRenderingWhateverItsAge) {
  struct Case {
    const char* name;
    // Both 0 and 1 switch the count rule off, which is why the first two cases expect everything
    // to stay. An age of zero likewise switches off the age rule.
    int64_t limit;
    Duration age;
    // Indexes into the renderings of v (oldest first), and of w.
    std::set<size_t> wantV, wantW;
  };
  // v: five renderings 50h..10h old, the oldest current; w: two, 40h and
  // 5h old, the newest current.
  const std::vector<Case> cases = {
      {"limit 1 and no age remove nothing", 1, Duration(0), {0, 1, 2, 3, 4}, {0, 1}},
      {"limit 0 removes nothing", 0, Duration(0), {0, 1, 2, 3, 4}, {0, 1}},
      {"limit 2 keeps two newest and the current", 2, Duration(0), {0, 3, 4}, {0, 1}},
      {"limit 3", 3, Duration(0), {0, 2, 3, 4}, {0, 1}},
      {"age 30h", 0, Duration(30h), {0, 3, 4}, {1}},
      {"age 1h leaves the current ones only", 1, Duration(1h), {0}, {1}},
      {"limit 2 and age 15h", 2, Duration(15h), {0, 4}, {1}},
  };
  // All cases share one store, so each makes its own variants and deletes them at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Variant v = MakeVariant(app_.Id, Sprintf("v-%s", c.name));
    store::Variant w = MakeVariant(app_.Id, Sprintf("w-%s", c.name));
    std::vector<int64_t> vs, ws;
    // Created oldest first, so vs[0] is 50 hours old and vs[4] 10 hours old; the indexes in the
    // table depend on this order.
    for (int h : {50, 40, 30, 20, 10}) vs.push_back(rendering(v, h).Id.Int64());
    for (int h : {40, 5}) ws.push_back(rendering(w, h).Id.Int64());
    // A record whose files are already gone is still removed.
    fs::remove_all(GetRenderingDir(v.AppId, v.Id.Int64(), vs[1]));
    // Only ids were kept above, so the record is read back before it is made current.
    activate(v, *store::GetRendering(*store_, store::storetypes::RenderingId(vs[0])));
    activate(w, *store::GetRendering(*store_, store::storetypes::RenderingId(ws[1])));

    // With limit 2 and age 15h, the count rule leaves indexes 3 and 4 of v, the age rule then
    // takes 3 (20 hours old), and index 0 stays because it is current: {0, 4}. In w the 40 hour
    // old rendering goes by age and the current one stays: {1}.
    RunRenderingJanitor(*store_, *log_, *noTicks(), c.limit, c.age);

    std::set<int64_t> wantV, wantW;
    for (size_t i : c.wantV) wantV.insert(vs[i]);
    for (size_t i : c.wantW) wantW.insert(ws[i]);
    EXPECT_EQ(kept(v), wantV) << joined(log_->Messages());
    EXPECT_EQ(kept(w), wantW);
    for (int64_t id : vs) {
      // The directory of vs[1] was deleted before the pass, so it is missing even in the cases
      // where its record is kept.
      if (id == vs[1]) continue;
      EXPECT_EQ(fs::exists(GetRenderingDir(v.AppId, v.Id.Int64(), id)), wantV.contains(id)) << id;
    }
    // Every pass clears the others' leftovers: drop this case's variants.
    for (const store::Variant* x : {&v, &w}) ASSERT_TRUE(store::DeleteVariant(*store_, x->Id));
  }
}

// Four renderings, 30, 20, 10 and 5 hours old, with limit 2 and age 25h. The oldest matches both
// rules, yet it must be reported under the count rule and audited once.
TEST_P(Housekeeping, RenderingJanitorLogsAndAuditsEachRemoval) {
  store::Variant v = MakeVariant(app_.Id, "many");
  const store::Rendering old = rendering(v, 30);
  const store::Rendering surplus = rendering(v, 20);
  rendering(v, 10);
  const store::Rendering current = rendering(v, 5);
  activate(v, current);
  RunRenderingJanitor(*store_, *log_, *noTicks(), 2, Duration(25h));
  const std::string log = joined(log_->Messages());
  EXPECT_NE(log.find(Sprintf("Removing rendering %d for variant %d and app %d because the variant has more "
                             "renderings than permitted",
                             old.Id.Int64(), v.Id.Int64(), app_.Id)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(Sprintf("Removing rendering %d for variant %d and app %d because the variant has more "
                             "renderings than permitted",
                             surplus.Id.Int64(), v.Id.Int64(), app_.Id)),
            std::string::npos);
  // Comparing the whole list proves that nothing else was audited and that the older rendering was
  // removed first.
  EXPECT_EQ(audits("remove_rendering"),
            (std::vector<std::string>{
                Sprintf("Obsolete rendering remover: Removed rendering %d for app %d variant %d", old.Id.Int64(),
                        app_.Id, v.Id.Int64()),
                Sprintf("Obsolete rendering remover: Removed rendering %d for app %d variant %d", surplus.Id.Int64(),
                        app_.Id, v.Id.Int64())}));
}

// Three variants separate the conditions: one ad-hoc and old, one ad-hoc but new, one old but
// private. Only the first may go, together with its override, output directory and record.
TEST_P(Housekeeping, AdHocJanitorRemovesOldAdHocVariantsWholeAndAuditsThem) {
  store::Variant old = MakeVariant(app_.Id, "old ad-hoc", false, store::VisibilityAdhoc);
  store::Variant young = MakeVariant(app_.Id, "young ad-hoc", false, store::VisibilityAdhoc);
  store::Variant kept = MakeVariant(app_.Id, "old private", false, store::VisibilityPrivate);
  for (const store::Variant* v : {&old, &kept}) {
    // Moves the creation time back by SQL. Eight days lies beyond the seven day limit passed to
    // the janitor below.
    auto r = store_->Exec(store_->Rebind("UPDATE variants SET created_time = ? WHERE id = ?"),
                          std::chrono::system_clock::now() - 8 * 24h, v->Id);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Gives the variant an output directory, so its later absence means something.
  rendering(old, 1);
  fs::create_directories(tmp_ / "overrides");
  OverridesManager overrides(tmp_ / "overrides", nullptr);
  ASSERT_TRUE(overrides.Create(std::to_string(old.Id.Int64())));
  // A job of the variant on this node gets a kill order; one elsewhere not.
  for (const char* host : {"node-a", "node-b"}) {
    store::JobRecord job;
    job.AppId = app_.Id;
    job.VariantId = old.Id;
    job.Status = store::JobStatus::JobStatusActive;
    job.HostName = store::NullString{host, true};
    job.Key = store::storetypes::JobKey(std::string("job-") + host);
    ASSERT_TRUE(store::CreateJobRecord(*store_, job));
  }
  // The remover gets a copy of the manager and a different logger from the janitor's, so the lines
  // searched for in log_ below come from the janitor itself.
  auto remover = NewVariantRemover(store_, std::make_shared<OverridesManager>(overrides), zqlog::DefaultLogger());

  RunAdHocJanitor(*store_, *remover, *log_, *noTicks(), Duration(7 * 24h));

  EXPECT_FALSE(store::GetVariant(*store_, old.Id)) << joined(log_->Messages());
  EXPECT_TRUE(store::GetVariant(*store_, young.Id));
  EXPECT_TRUE(store::GetVariant(*store_, kept.Id));
  EXPECT_FALSE(fs::exists(GetVariantOutputDir(app_.Id, old.Id.Int64())));
  EXPECT_FALSE(fs::exists(fs::path(tmp_ / "overrides") / std::to_string(old.Id.Int64())));
  // The two counts work together: one order in total, and that one for node-a, leaves none for
  // node-b.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_killorders"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_killorders WHERE hostname = 'node-a'"), 1);
  EXPECT_EQ(audits("remove_variant"),
            (std::vector<std::string>{Sprintf("Obsolete ad-hoc variant remover: Removed variant %d (old ad-hoc) from "
                                              "app %d",
                                              old.Id.Int64(), app_.Id)}));
  const std::string log = joined(log_->Messages());
  EXPECT_NE(log.find("Sweeping ad-hoc variants"), std::string::npos);
  EXPECT_NE(log.find(Sprintf("Removing old ad-hoc variant %d for app %d", old.Id.Int64(), app_.Id)), std::string::npos);

  // A removal that finds the record gone, with no jobs and no files, still
  // succeeds.
  EXPECT_TRUE(remover->Remove(old));
}

// Makes the overrides step fail and checks that the later steps, output directory and record, did
// not run.
TEST_P(Housekeeping, VariantRemoverStopsAtTheFirstFailingStep) {
  store::Variant v = MakeVariant(app_.Id, "stuck");
  rendering(v, 1);
  // The overrides directory is a file where a directory belongs: Clear
  // fails, so files and record stay.
  const std::string blocked = tmp_ / "blocked";
  std::ofstream(blocked) << "x";
  // The manager's root lies below a regular file. An override that is merely missing would not do,
  // since Remove accepts that, as the end of the ad-hoc test shows.
  auto remover = NewVariantRemover(store_, std::make_shared<OverridesManager>(blocked + "/sub", nullptr), log_);
  Status st = remover->Remove(v);
  ASSERT_FALSE(st);
  // The search text stops after the colon because the reason that follows is the system's own
  // wording.
  EXPECT_NE(joined(log_->Messages()).find(Sprintf("Unable to clear overrides for variant %d: ", v.Id.Int64())),
            std::string::npos)
      << joined(log_->Messages());
  EXPECT_TRUE(fs::exists(GetVariantOutputDir(app_.Id, v.Id.Int64())));
  EXPECT_TRUE(store::GetVariant(*store_, v.Id));
}

// Feeds the cleaner attachments whose output_dir is acceptable, misplaced or disguised, and checks
// after each that exactly the expected directory went.
TEST_P(Housekeeping, AbandonedReportCleanerRemovesOnlyTheJobsOwnPrivateDirectory) {
  store::Variant v = MakeVariant(app_.Id, "abandoned");
  store::Variant other = MakeVariant(app_.Id, "neighbour");
  const std::string variantDir = GetVariantOutputDir(app_.Id, v.Id.Int64());
  const std::string otherDir = GetVariantOutputDir(app_.Id, other.Id.Int64());
  const std::string outside = tmp_ / "precious";
  struct Case {
    const char* name;
    // The attachment's output_dir, with {v}, {o} and {x} for the job's
    // variant directory, the other variant's and an outside directory.
    std::string outputDir;
    std::string removed;  // what must go ("" for nothing)
    // Makes the attachment itself a symbolic link. The directory it names is the one accepted in
    // the first case, so only the link can be the cause of the refusal.
    bool linkAttachment = false;
  };
  // Several refused paths resemble accepted ones: "climbing out" begins with an allowed directory,
  // so comparing prefixes alone would let it through, and "a link" has an allowed name but leads
  // outside.
  const std::vector<Case> cases = {
      {"own output", "{v}/temp.output.abc", "{v}/temp.output.abc"},
      {"own source", "{v}/temp.source.abc/", "{v}/temp.source.abc"},
      {"climbing out", "{v}/temp.output.abc/../../../../precious", ""},
      {"absolute elsewhere", "{x}", ""},
      {"another variant", "{o}/temp.output.abc", ""},
      {"a rendering", "{v}/7", ""},
      {"the variant itself", "{v}", ""},
      {"a link", "{v}/temp.output.link", ""},
      {"empty", "", ""},
      {"relative", "temp.output.abc", ""},
      {"attachment is a link", "{v}/temp.output.abc", "", true},
  };
  auto fill = [&](std::string s) {
    for (const auto& [k, val] : {std::pair{"{v}", variantDir}, {"{o}", otherDir}, {"{x}", outside}}) {
      // Replaces until the mark is gone; 3 is the length of each mark. A value that contained its
      // own mark would make this loop endless.
      for (size_t at = s.find(k); at != std::string::npos; at = s.find(k)) s.replace(at, 3, val);
    }
    return s;
  };
  auto cleaner = NewAbandonedReportCleaner(log_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> dirs = {variantDir + "/temp.output.abc", variantDir + "/temp.source.abc",
                                           otherDir + "/temp.output.abc", variantDir + "/7", outside};
    // Rebuilt for each case, because an earlier case may have removed one of them.
    for (const std::string& d : dirs) {
      fs::create_directories(d);
      std::ofstream(d + "/file") << "keep";
    }
    // Removes the link and not its target, and does nothing in the first round; creating the link
    // again would throw if the old one were still there.
    fs::remove(variantDir + "/temp.output.link");
    fs::create_directory_symlink(outside, variantDir + "/temp.output.link");
    // The directory takes the number before the increment and the key the one after it: the first
    // case uses jobs/0 with key "k1".
    const fs::path jobDir = fs::path(tmp_ / "jobs") / std::to_string(n++);
    fs::create_directories(jobDir);
    const std::string json = nlohmann::json{{"output_dir", fill(c.outputDir)}}.dump();
    if (c.linkAttachment) {
      std::ofstream(tmp_ / "planted.json") << json;
      fs::create_symlink(tmp_ / "planted.json", jobDir / "attachment");
    } else {
      std::ofstream(jobDir / "attachment") << json;
    }
    job::finalize::UnfinishedJob job;
    job.record.AppId = app_.Id;
    job.record.VariantId = v.Id;
    job.record.Key = store::storetypes::JobKey("k" + std::to_string(n));
    job.jobDirectory = jobDir.string();
    Status st = cleaner->CleanupAbandonedReport(job);
    // A refused output_dir is still a success for the caller; only the linked attachment makes the
    // call fail.
    EXPECT_EQ(bool(st), !c.linkAttachment) << joined(log_->Messages());
    const std::string removed = fill(c.removed);
    for (const std::string& d : dirs) {
      // When nothing should go, removed is empty and equals none of the paths, so all five files
      // must still exist. "own source" expects its path without the trailing slash for the sake of
      // this comparison.
      EXPECT_EQ(fs::exists(d + "/file"), d != removed) << d;
    }
    // Looks at the link itself without following it: it must survive each case, as must the
    // directory it leads to.
    EXPECT_TRUE(fs::is_symlink(variantDir + "/temp.output.link"));
    const std::string log = joined(log_->Messages());
    if (c.linkAttachment) {
      EXPECT_NE(log.find("Failed to retrieve attachment from job: k" + std::to_string(n)), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("Cleaning job k" + std::to_string(n) + " left over from previous Halyard process"),
                std::string::npos)
          << log;
      // The failure line must appear exactly when nothing was removed, so a refusal is never
      // silent.
      EXPECT_EQ(log.find("Failed to remove output directory") != std::string::npos, removed.empty()) << log;
    }
    // Without this, a failure line from one case would satisfy or spoil the checks of the next.
    log_->Clear();
  }
}

// Runs each test of the fixture once per backend.
INSTANTIATE_TEST_SUITE_P(, Housekeeping,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::reports
