/*
 * Checks the file sync against real store backends by comparing the stored rows and the log after
 * each file. EnvironmentFile gives each test a store, a configuration and a capturing logger, and
 * mostly calls syncEnvironments directly; one test goes through ConfigureEnvironments, and another
 * reads the table from a separate database client while syncs run. WatchedFile adds a file with
 * controlled modification times and runs Watch on a second thread, following it through its log
 * lines.
 */
#include "cruntime/environment_reconciler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "config/configuration.h"
#include "store/environments.h"
#include "store/testing/backend.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::cruntime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::testing::WriteFile;

// Holds letters in lower case, which the test of a GUID repeated in another case depends on.
constexpr const char* kGuidA = "3f0b5a38-8f7e-4c1e-9a43-2a1f6c9b7d10";
constexpr const char* kGuidB = "8d6e1c2a-4b7f-4e0d-8c3a-1f2e3d4c5b6a";

// One definition in the file's YAML form.
std::string definition(const std::string& name, const std::string& guid = "", const std::string& extra = "") {
  // extra goes in as it is: it must be indented by two spaces and end with a line break, so that
  // definitions can be joined into one list with +.
  std::string out = "- name: " + name + "\n";
  if (!guid.empty()) out += "  guid: " + guid + "\n";
  return out + extra;
}

const std::string kPython311 =
    "  python:\n    installations:\n      - {version: 3.11.4, path: /opt/python/3.11.4/bin/python3}\n";
const std::string kVolume =
    "  volume_mounts:\n    - source: {volume_type: pvc, pvc_name: claim}\n      target: {path: /mnt/claim}\n";

class EnvironmentFile : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal failure here keeps GoogleTest from running the test body, so the bodies may use
    // store_ unchecked.
    ASSERT_NE(store_, nullptr);
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg.has_value());
    cfg_ = *cfg;
    cfg_->Launcher.Enabled = true;
    cfg_->Launcher.Kubernetes = true;
  }

  Status sync(const std::string& contents) { return syncEnvironments(*logger_, *store_, *cfg_, contents); }

  // An environment made through the API (not managed by the file).
  store::GUID apiEnvironment(const std::string& name) {
    // ManagedBy stays unset, which is what marks the environment as not the file's; rows() prints
    // it as "-". The GUID returned is the one the store filled in on creation.
    store::EnvironmentRecord env;
    env.ClusterName = "Kubernetes";
    env.Name = name;
    env.EnvironmentType = "Kubernetes";
    env.Matching = "any";
    EXPECT_TRUE(store::CreateEnvironment(*store_, env));
    return env.Guid;
  }

  // Every stored environment with what the sync writes, one line each.
  std::string rows() {
    auto all = store::GetAllEnvironments(*store_, true);
    EXPECT_TRUE(all.has_value());
    std::ostringstream out;
    for (const auto& e : *all) {
      // The title is printed without a look at its validity, so an untitled API environment leaves
      // two spaces in a row: "-  any". The expected text below has them too.
      out << e.Name << " " << e.Guid.String() << " " << (e.ManagedBy.Valid ? e.ManagedBy.String : "-") << " "
          << e.Title.String << " " << e.Matching;
      for (const auto& i : e.Python()) out << " py=" << i.Version << ":" << i.Path;
      for (const auto& i : e.R()) out << " r=" << i.Version << ":" << i.Path;
      for (const auto& v : e.Volumes) out << " vol=" << v.PVCName.String << ":" << v.TargetPath;
      out << "\n";
    }
    return out.str();
  }

  int logged(const std::string& text) const {
    int n = 0;
    // Counts whole lines that are equal, not lines that contain the text, since the last clearing
    // of the logger.
    for (const std::string& m : logger_->Messages()) n += m == text ? 1 : 0;
    return n;
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
};

TEST_P(EnvironmentFile, DefinitionsMatchByGuidOrNameAndOrphansGo) {
  // One API environment whose name the file will use, and one the file never mentions.
  const store::GUID api = apiEnvironment("team/shared:1");
  apiEnvironment("team/manual:1");
  // Covers the ways a definition finds its row: two of the same name told apart by GUID, one that
  // takes over an API environment by name, and one that is new and gets its GUID from the store.
  ASSERT_TRUE(sync(definition("image1", kGuidA, kPython311) + definition("image1", kGuidB) +
                   definition("team/shared:1", "", "  title: Shared\n" + kPython311) + definition("plain")));
  EXPECT_EQ(logged("Synced 4 config-managed environments"), 1);
  auto shared = store::GetEnvironmentByName(*store_, "team/shared:1", true);
  ASSERT_TRUE(shared.has_value());
  // The API's environment is taken over in place.
  EXPECT_EQ(shared->Guid, api);
  EXPECT_EQ(shared->ManagedBy.String, "config");
  EXPECT_EQ(shared->Title.String, "Shared");
  ASSERT_EQ(shared->Python().size(), 1u);
  auto plain = store::GetEnvironmentByName(*store_, "plain", false);
  ASSERT_TRUE(plain.has_value());
  // Kept to show later that the second sync finds this row again by name, instead of replacing it.
  const std::string plainGuid = plain->Guid.String();
  // The rows come in order of creation, so the taken-over environment keeps its place ahead of the
  // file's new ones. A definition without a title gets its name as title, hence "config image1".
  EXPECT_EQ(rows(), "team/shared:1 " + api.String() + " config Shared any py=3.11.4:/opt/python/3.11.4/bin/python3\n" +
                        "team/manual:1 " + store::GetEnvironmentByName(*store_, "team/manual:1", false)->Guid.String() +
                        " - " + " any\n" + "image1 " + kGuidA +
                        " config image1 any py=3.11.4:/opt/python/3.11.4/bin/python3\n" + "image1 " + kGuidB +
                        " config image1 any\n" + "plain " + plainGuid + " config plain any\n");

  // The second file drops two definitions and edits one found by name.
  logger_->Clear();
  ASSERT_TRUE(sync(definition("image1", kGuidB, "  matching: exact\n") + definition("plain", "", kPython311)));
  // Comparing the complete log also shows that nothing else was removed. The environment taken
  // over from the API goes like the others: once config-managed, where it came from no longer
  // matters.
  EXPECT_EQ(logger_->Messages(),
            (std::vector<std::string>{
                "Removing orphaned config-managed environment \"team/shared:1\" (guid=" + api.String() + ")",
                "Removing orphaned config-managed environment \"image1\" (guid=" + std::string(kGuidA) + ")",
                "Synced 2 config-managed environments"}));
  auto all = store::GetAllEnvironments(*store_, true);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& e : *all) names.push_back(e.Name + (e.ManagedBy.Valid ? "" : " (api)"));
  EXPECT_EQ(names, (std::vector<std::string>{"team/manual:1 (api)", "image1", "plain"}));
  EXPECT_EQ((*all)[1].Matching, "exact");
  EXPECT_EQ((*all)[2].Guid.String(), plainGuid);
  EXPECT_EQ((*all)[2].Python().size(), 1u);

  // An empty file removes every config-managed environment, nothing else.
  ASSERT_TRUE(sync(""));
  EXPECT_EQ(logged("Synced 0 config-managed environments"), 1);
  // The one left is team/manual:1, which the file never held.
  EXPECT_EQ(*store::CountAllEnvironments(*store_), 1);
}

TEST_P(EnvironmentFile, ARefusedFileChangesNothing) {
  apiEnvironment("team/manual:1");
  const std::string good = definition("image1", kGuidA, kPython311) + definition("image2");
  ASSERT_TRUE(sync(good));
  // The snapshot includes the GUID generated for image2, so removing and recreating a row would
  // show up as a change, not just an edit of its contents.
  const std::string before = rows();
  std::string upper = kGuidA;
  // The cast matters because std::toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The invalid definition follows two good ones, so it shows that a late error refuses the whole
  // file. The two repeated names cover both halves of the check, an earlier definition without a
  // GUID and a later one without.
  struct Case {
    const char* label;
    std::string contents;
    std::string error;
  } cases[] = {
      {"a mapping at the root", "name: image1\n",
       "failed to parse environments YAML: line 1: the environments file must hold a list"},
      {"an invalid definition", good + definition("image3", "", "  matching: sometimes\n"),
       "invalid environment \"image3\": invalid matching type \"sometimes\""},
      {"a repeated name, the first without a guid", definition("image2") + definition("image2", kGuidB),
       "duplicate environment name \"image2\" without explicit guids"},
      {"a repeated name, the second without a guid", definition("image2", kGuidB) + definition("image2"),
       "duplicate environment name \"image2\" without explicit guids"},
      {"a repeated guid", definition("image1", kGuidA) + definition("other", kGuidA),
       "duplicate environment guid \"" + std::string(kGuidA) + "\""},
      {"a repeated guid in another case", definition("image1", kGuidA) + definition("image1", upper),
       "duplicate environment guid \"" + upper + "\""},
      // The store refuses the rename only after the first upsert ran, so
      // this one is the transaction's rollback.
      {"a guid renamed", definition("fresh", kGuidB) + definition("renamed", kGuidA),
       "failed to upsert environment \"renamed\": cannot change name of environment (guid=" + std::string(kGuidA) +
           ") from \"image1\" to \"renamed\"; remove the old entry and add a new one instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Status st = sync(c.contents);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    // The same snapshot serves all cases, since none of them may leave a trace for the next.
    EXPECT_EQ(rows(), before);
  }
}

TEST_P(EnvironmentFile, VolumesAreStoredOnlyWithVolumeMountsOn) {
  // The order matters: the mount is stored first, and the second sync of the same GUID has to take
  // it away again. The other way round, the test would not show that switching the setting off
  // clears an existing row.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    cfg_->EarlyAccess.ExecutionEnvironmentsVolumeMounts = on;
    ASSERT_TRUE(sync(definition("image1", kGuidA, kVolume)));
    auto env = store::GetEnvironmentByGuid(*store_, *store::GUIDFromString(kGuidA), true);
    ASSERT_TRUE(env.has_value());
    ASSERT_EQ(env->Volumes.size(), on ? 1u : 0u);
    if (on) {
      EXPECT_EQ(env->Volumes[0].TargetPath, "/mnt/claim");
    }
  }
}

TEST_P(EnvironmentFile, StartUpSyncsTheFileInsteadOfTheBootstrap) {
  const std::string cluster = TempDir() + "/cluster.yaml";
  // Names an image that a bootstrap from the cluster definition could bring in. Finding image1 as
  // the only environment at the end shows that the file was used in its place.
  WriteFile(cluster, "name: Kubernetes\nimages:\n  - name: team/boot:1\n");
  cfg_->Launcher.ClusterDefinitions = {cluster};
  cfg_->ExecutionEnvironments.ConfigFilePath = TempDir() + "/environments.yaml";
  cfg_->Python.Enabled = true;
  // Off host the loader reads files and runs nothing.
  auto runner = commands::NewDirectCommandRunner("nobody", "nogroup", Duration(10s));
  auto loader = NewDefaultEnvironmentLoader(*runner);

  // The file does not exist yet. At start-up that is an error, while a running watch takes a
  // vanished file as a request to remove the environments.
  auto missing = ConfigureEnvironments(*logger_, store_, *cfg_, *loader);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "failed to read environments config file \"" +
                                           cfg_->ExecutionEnvironments.ConfigFilePath +
                                           "\": open " + cfg_->ExecutionEnvironments.ConfigFilePath +
                                           ": no such file or directory");

  // An existing file with refused contents stops the start-up as well, with the sync's error
  // behind a prefix of its own.
  WriteFile(cfg_->ExecutionEnvironments.ConfigFilePath, definition("image1") + definition("image1"));
  auto bad = ConfigureEnvironments(*logger_, store_, *cfg_, *loader);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "failed to sync execution environments from config file: duplicate environment name \"image1\" without "
            "explicit guids");

  WriteFile(cfg_->ExecutionEnvironments.ConfigFilePath, definition("image1", "", kPython311));
  auto got = ConfigureEnvironments(*logger_, store_, *cfg_, *loader);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The reconciler returned must be the one that watches a file, so that later edits are followed.
  EXPECT_NE(std::dynamic_pointer_cast<EnvironmentReconciler>(got->reconciler), nullptr);
  auto all = got->environments->All();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->Name(), "image1");
  EXPECT_EQ((*all)[0]->Python()->All().size(), 1u);
}

// The watch's log, waited for.
class WatchedFile : public EnvironmentFile {
 protected:
  // Writes the file with a modification time of its own, so that writes
  // closer together than the clock's step still count as changes.
  void write(const std::string& contents) {
    WriteFile(path_, contents);
    stamp_ += 1s;
    fs::last_write_time(path_, stamp_);
  }
  // Looks every 10 milliseconds for up to 5 seconds. The count is a minimum over the whole log so
  // far, so waiting for a text that has already appeared needs a higher count.
  bool waitFor(const std::string& text, int count = 1) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (logged(text) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Each name is followed by a space, the last one too; no environments give an empty string.
  std::string managed() {
    auto envs = store::GetManagedEnvironments(*store_);
    EXPECT_TRUE(envs.has_value());
    std::string out;
    for (const auto& e : *envs) out += e.Name + " ";
    return out;
  }

  void SetUp() override {
    EnvironmentFile::SetUp();
    path_ = TempDir() + "/environments.yaml";
  }

  std::string path_;
  // Starting an hour back and moving one second per write keeps the stamps different from each
  // other and from the current time that a plain write leaves on the file.
  fs::file_time_type stamp_ = fs::file_time_type::clock::now() - 1h;
};

TEST_P(WatchedFile, EditsDeletionAndEmptyingAreFollowed) {
  constexpr auto tick = 40ms;
  write(definition("image1") + definition("image2"));
  // Plays the part of the start-up sync, because Watch takes the file it finds at its start as
  // already synced.
  ASSERT_TRUE(sync(util::testing::ReadFile(path_)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reconciler = NewEnvironmentReconciler(*logger_, store_, *cfg_, path_, tick);
  // The thread copies ctx but refers to the reconciler, so it must be joined before this scope
  // ends. Use EXPECT and not ASSERT until then: an early return would destroy a joinable thread,
  // which terminates the process.
  std::thread watch([&, ctx = ctx] { reconciler->Watch(ctx); });

  // The file synced before the watch began is not synced again.
  std::this_thread::sleep_for(5 * tick);
  // Five ticks leave time for several looks, and a repeated sync would have raised the count to
  // two.
  EXPECT_EQ(logged("Synced 2 config-managed environments"), 1);

  write(definition("image1") + definition("image2") + definition("image3"));
  EXPECT_TRUE(waitFor("Synced 3 config-managed environments"));
  EXPECT_EQ(managed(), "image1 image2 image3 ");

  // A touch is a change, even with the same contents.
  write(definition("image1") + definition("image2") + definition("image3"));
  EXPECT_TRUE(waitFor("Synced 3 config-managed environments", 2));

  // A bad edit is logged once and keeps the rows until the next change.
  write("name: image1\n");
  const std::string failure =
      "Failed to sync environments: failed to parse environments YAML: line 1: the environments file must hold a list";
  EXPECT_TRUE(waitFor(failure));
  // Time for several more looks at the same bad file. The count stays at one because the watch
  // remembers the modification time of a failed sync too.
  std::this_thread::sleep_for(5 * tick);
  EXPECT_EQ(logged(failure), 1);
  EXPECT_EQ(managed(), "image1 image2 image3 ");

  // Made while the watch runs, to show that the deletion spares an environment the file does not
  // manage.
  apiEnvironment("team/manual:1");
  fs::remove(path_);
  EXPECT_TRUE(waitFor("Environments config file \"" + path_ +
                      "\" was deleted, removing all config-managed environments"));
  // The deletion is logged before its sync begins, so the rows may be checked only once this
  // second line has appeared.
  EXPECT_TRUE(waitFor("Synced 0 config-managed environments"));
  EXPECT_EQ(managed(), "");
  EXPECT_EQ(*store::CountAllEnvironments(*store_), 1);

  // Coming back is a change; emptying it is another.
  write(definition("image4"));
  EXPECT_TRUE(waitFor("Synced 1 config-managed environments"));
  EXPECT_EQ(managed(), "image4 ");
  // A look between the rewrite's truncation and its contents may have
  // synced an empty file already: the emptying's own line is the next one.
  const int emptied = logged("Synced 0 config-managed environments");
  write("");
  EXPECT_TRUE(waitFor("Synced 0 config-managed environments", emptied + 1));
  EXPECT_EQ(managed(), "");

  // A path that cannot be read is logged, not synced.
  fs::remove(path_);
  // A directory has a status and a modification time like a file, so the watch gets as far as
  // reading it, and the error comes from the read.
  fs::create_directory(path_);
  EXPECT_TRUE(waitFor("Failed to sync environments: failed to read environments config file \"" + path_ +
                      "\": read " + path_ + ": is a directory"));

  // Bounds the time from the cancellation to the end of the thread; a second is far more than a 40
  // millisecond tick needs.
  const auto stopAsked = std::chrono::steady_clock::now();
  cancel();
  watch.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 1s);
}

// A second process reading the table while syncs replace one set of
// environments by another sees one set or the other.
TEST_P(EnvironmentFile, AReaderSeesTheOldSetOrTheNewNeverAMix) {
  std::string fileA, fileB, namesA, namesB;
  for (int i = 0; i < 30; ++i) {
    // Counting from 100 keeps the numbers at three digits, a100 to a129, so that the order of the
    // loop is also the order by name and the joined lists equal what the queries return.
    const std::string n = std::to_string(100 + i);
    fileA += definition("a" + n, "", kPython311);
    fileB += definition("b" + n, "", kPython311);
    namesA += (i ? "," : "") + ("a" + n);
    namesB += (i ? "," : "") + ("b" + n);
  }
  ASSERT_TRUE(sync(fileA));

  std::string script;
  // Both forms return the managed names as one comma-separated line, so each line read is one view
  // of the whole set.
  const std::string query =
      IsPostgres() ? "SELECT string_agg(name, ',' ORDER BY name) FROM environments WHERE managed_by = 'config';\n"
                   : "SELECT group_concat(name, ',') FROM (SELECT name FROM environments WHERE managed_by = 'config' "
                     "ORDER BY name);\n";
  for (int i = 0; i < 50; ++i) script += query;
  WriteFile(TempDir() + "/read.sql", script);
  // The options strip psql's headers and alignment, leaving just the names. The sqlite3 timeout
  // makes the reader wait for a lock held by a sync instead of failing.
  const std::string reader = IsPostgres() ? "psql -qAtX '" + options_.Postgres.URL + "' -f " + TempDir() + "/read.sql"
                                          : "sqlite3 -cmd '.timeout 10000' " + options_.SQLite.DbPath() + " < " +
                                                TempDir() + "/read.sql";

  std::atomic<bool> done = false;
  // Each sync adds thirty environments and removes the other thirty as orphans, so a view of a
  // half-finished one would hold names of both kinds. Each pass ends on fileA.
  std::thread writer([&] {
    while (!done) {
      EXPECT_TRUE(sync(fileB));
      EXPECT_TRUE(sync(fileA));
    }
  });
  std::set<std::string> seen;
  // Runs at least 5 rounds of 50 queries, then goes on until both sets have been seen, with 200
  // rounds as the limit.
  for (int round = 0; round < 200 && (round < 5 || seen.size() < 2); ++round) {
    FILE* f = ::popen(reader.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Ample for a line of this test: thirty names of four characters and 29 commas make 149
    // characters, plus the line break. Even a mix of both sets would fit, so no view is split over
    // two reads.
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string got(line);
      if (!got.empty() && got.back() == '\n') got.pop_back();
      if (got != namesA && got != namesB) ADD_FAILURE() << "a mixed set: " << got;
      seen.insert(got);
    }
    EXPECT_EQ(::pclose(f), 0);
  }
  done = true;
  writer.join();
  // Both sets must have turned up; had the reader met just one, the test would say nothing about
  // the moment of change.
  EXPECT_EQ(seen.size(), 2u);
}

// A parameterised suite runs nothing until it is instantiated. WatchedFile needs its own line
// although it derives from EnvironmentFile, and it does not run the base suite's tests again.
HALYARD_INSTANTIATE_BACKENDS(EnvironmentFile);
HALYARD_INSTANTIATE_BACKENDS(WatchedFile);

}  // namespace
}  // namespace halyard::cruntime
