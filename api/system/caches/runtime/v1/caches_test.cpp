/*
 * Exercises the listing and deletion routes over HTTP with real directories, files and symlinks
 * under a temporary data directory. The fixture points Server.DataDir at that tree and keeps a
 * second tree beside it as the target of links, whose marker file must outlive the refused
 * deletions. Deletions run in the background, so the tests hold the task manager that the server
 * was given, take task_id from the reply and poll that task before they look at the disk or at
 * audit_logs.
 */
#include "api/system/caches/runtime/v1/caches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "config/configuration.h"
#include "util/nlohmann_json.h"

namespace halyard::api::system::caches::runtime::v1 {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class CachesTest : public router::testing::EndpointTest {
 protected:
  // The base SetUp comes first because cfg_, TempDir() and the store are the base fixture's.
  // Nothing here creates data_ itself, so a test that lists at once covers a data directory
  // without any cache trees.
  void SetUp() override {
    router::testing::EndpointTest::SetUp();
    data_ = TempDir() + "/data";
    outside_ = TempDir() + "/outside";
    cfg_->Server.DataDir = data_;
    admin_ = Confirmed("ada", "administrator");
    // The outside tree has a valid version name in it, so a walk that followed a link to it would
    // show up as an extra entry rather than pass unnoticed.
    fs::create_directories(outside_ + "/4.3.1");
    std::ofstream(outside_ + "/4.3.1/marker") << "keep";
  }
  void Dir(const std::string& rel) { fs::create_directories(data_ + "/" + rel); }
  // The parent directories are made first because creating a symlink fails when its parent is
  // absent.
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(data_ + "/" + rel).parent_path());
    fs::create_directory_symlink(target, data_ + "/" + rel);
  }
  // Finished looks task ids up in tasks_, so a test that waits on a deletion has to start the
  // server through this helper and not through Serve directly.
  void ServeKeepingTasks() {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    tasks_ = services->taskManager;
    Serve(*services);
  }
  // A null as sends the request as the administrator; the X-Test-User header alone decides who is
  // calling.
  router::testing::Reply Call(const std::string& method, const std::string& body = "",
                              const store::UserRecord* as = nullptr) {
    return server_->Do(method, "/__api__/v1/system/caches/runtime", body,
                       {"X-Test-User: " + std::to_string((as ? *as : admin_).Id), "Content-Type: application/json"});
  }
  static std::string Body(const std::string& language, const std::string& version, const std::string& image,
                          bool dryRun = false) {
    // Each inner list is a pair that starts with a string, so nlohmann builds an object and not an
    // array. dry_run is sent even when false.
    return json({{"language", language}, {"version", version}, {"image_name", image}, {"dry_run", dryRun}}).dump();
  }
  // The finished task the reply names.
  std::shared_ptr<::halyard::tasks::Task> Finished(const router::testing::Reply& r) {
    auto id = json::parse(r.body)["task_id"];
    // A dry run answers with a null task_id and an error reply has none; both end here as nullptr.
    if (!id.is_string()) return nullptr;
    auto task = tasks_->Get(id.get<std::string>());
    // Waits at most 500 times 10 ms, about 5 seconds. On a timeout the unfinished task is still
    // returned, which is why callers can check Finished() again.
    for (int i = 0; task && !task->Finished() && i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return task;
  }
  std::vector<std::string> AuditDescriptions() {
    std::vector<std::string> out;
    EXPECT_TRUE(store_->Select(out, "SELECT event_desc FROM audit_logs WHERE action = 'delete_runtime_cache'"));
    return out;
  }

  std::string data_, outside_;
  store::UserRecord admin_;
  std::shared_ptr<::halyard::tasks::Manager> tasks_;
};

TEST_P(CachesTest, ListsCachesAtTheirDepthsAndNothingBehindLinks) {
  ServeKeepingTasks();
  auto empty = Call("GET");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"caches":[]})");

  // Only names of three plain numbers at the right depth count. 4.3, 4.3.1-patched and v4.3.1 fail
  // on the name, and img/deeper/4.0.0 lies one level too deep. On the Python side 3.10.0 has no
  // pip or uv directory above it, and img/other is neither. The two 3.11.4 directories give a
  // single entry.
  for (const char* d : {"stowaway/4.3.1", "stowaway/team_r-base__4.3/4.2.0", "stowaway/4.3", "stowaway/4.3.1-patched",
                        "stowaway/v4.3.1", "stowaway/img/deeper/4.0.0", "python-environments/_packages_cache/pip/3.11.4",
                        "python-environments/_packages_cache/uv/3.11.4", "python-environments/_packages_cache/3.10.0",
                        "python-environments/_packages_cache/img/pip/3.12.1",
                        "python-environments/_packages_cache/img/other/3.9.0"}) {
    Dir(d);
  }
  // The name would pass as a version, so only its being a plain file keeps it out.
  std::ofstream(data_ + "/stowaway/9.9.9") << "a file";
  // Links at each level: an image directory, a pip directory, a version.
  Link("stowaway/stowaway_link", outside_);
  // Both the name and the target would qualify, so this entry is left out for being a link and
  // nothing else.
  Link("stowaway/8.8.8", outside_ + "/4.3.1");
  Link("python-environments/_packages_cache/linked/pip", outside_);
  Link("python-environments/_packages_cache/uv/7.7.7", outside_ + "/4.3.1");

  auto listed = Call("GET");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Comparing whole arrays pins the order too: Local before the image for R, but img before Local
  // for Python.
  EXPECT_EQ(json::parse(listed.body)["caches"],
            json::parse(R"([{"language":"R","version":"4.3.1","image_name":"Local"},
                            {"language":"R","version":"4.2.0","image_name":"team_r-base__4.3"},
                            {"language":"Python","version":"3.12.1","image_name":"img"},
                            {"language":"Python","version":"3.11.4","image_name":"Local"}])"));
}

TEST_P(CachesTest, RequestsAreRefusedInOrder) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  Dir("stowaway/x");
  // A file where a version directory belongs gets past the location checks and is refused with
  // 500, dry run or not.
  std::ofstream(data_ + "/stowaway/x/4.3.1") << "a file";
  Link("stowaway/stowaway_link", outside_);
  Link("stowaway/8.8.8", outside_ + "/4.3.1");
  Link("python-environments/_packages_cache/img/pip", outside_);
  Link("python-environments/_packages_cache/uv", outside_);
  ServeKeepingTasks();
  // The first rows are wrong in several ways at once, so the code shows which check runs first.
  // Language x, version 4.3 and an empty image give 174 for the version; with 4.3.1 the same
  // request gives 180 for the image, ahead of 179 for the language. The version 1.2.3/.. passes
  // the version check but resolves to stowaway itself, so the location check has to catch it.
  struct Case {
    std::string name;
    std::string body;
    int status;
    int code;
    std::string error;
  } cases[] = {
      {"not three numbers", Body("R", "4.3", "Local"), 400, 174, ""},
      {"version before image", Body("x", "4.3", ""), 400, 174, ""},
      {"empty image", Body("x", "4.3.1", ""), 400, 180, "Cache image name must be 'Local' or an image name."},
      {"language in capitals", Body("PYTHON", "3.11.4", "Local"), 400, 179, ""},
      {"back to the root", Body("R", "1.2.3/..", "Local"), 400, 180, "The request did not identify a cache location"},
      {"out of the root", Body("r", "1.2.3/../../..", "Local"), 400, 180, ""},
      {"an image of dots", Body("python", "3.11.4", ".."), 400, 180, ""},
      {"unknown member", R"({"language":"R","version":"4.3.1","image_name":"Local","extra":1})", 400, 121, ""},
      {"wrong type", R"({"language":"R","version":"4.3.1","image_name":"Local","dry_run":"yes"})", 400, 121, ""},
      {"a plain file", Body("R", "4.3.1", "x"), 500, 1, "Cache is not a directory"},
      {"a plain file, dry", Body("R", "4.3.1", "x", true), 500, 1, "Cache is not a directory"},
      {"a linked image directory", Body("R", "4.3.1", "stowaway_link"), 400, 180, ""},
      {"a linked image directory, dry", Body("R", "4.3.1", "stowaway_link", true), 400, 180, ""},
      {"a linked version directory", Body("R", "8.8.8", "Local"), 400, 180, ""},
      {"a linked pip directory", Body("Python", "4.3.1", "img"), 400, 180, ""},
      {"a linked uv directory", Body("Python", "4.3.1", "Local", true), 400, 180, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("DELETE", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["code"], c.code) << r.body;
    // An empty expected message means that only the status and code are compared for that row.
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error);
    }
  }
  // The version here is bad as well, yet the answer is 403 and not 174: the role is checked before
  // the input.
  auto publisher = Call("DELETE", Body("R", "4.3", "Local"), &pat);
  EXPECT_EQ(publisher.status, 403);
  // These hold for the whole table: no refusal reached through a link, and none left an audit row.
  EXPECT_TRUE(fs::exists(outside_ + "/4.3.1/marker"));
  EXPECT_TRUE(AuditDescriptions().empty());
}

TEST_P(CachesTest, DisabledManagementRefusesAdministratorsAfterTheRole) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  // The factories take this setting as a plain bool when they are built, so it is changed before
  // the server starts.
  cfg_->Server.AllowRuntimeCacheManagement = false;
  ServeKeepingTasks();
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    auto admin = Call(method, Body("R", "4.3.1", "Local"));
    EXPECT_EQ(admin.status, 400);
    EXPECT_EQ(router::testing::APICodeOf(admin), 194);
    // The publisher gets 22 where the administrator gets 194, so the role check comes before the
    // disabled check.
    EXPECT_EQ(router::testing::APICodeOf(Call(method, Body("R", "4.3.1", "Local"), &pat)), 22);
  }
}

TEST_P(CachesTest, DeletionRemovesTheExistingCandidatesAndAuditsAll) {
  // Only the pip half of the Local Python cache exists. The uv half is left out on purpose to tell
  // apart what is deleted from what is audited.
  Dir("python-environments/_packages_cache/pip/3.11.4/pkg");
  Dir("stowaway/team_r-base__4.3/4.2.0/lib");
  ServeKeepingTasks();

  auto dry = Call("DELETE", Body("python", "3.11.4", "Local", true));
  ASSERT_EQ(dry.status, 200) << dry.body;
  // The reply echoes the language as it was sent, in lower case here, and task_id is present but
  // null.
  EXPECT_EQ(dry.body, R"({"language":"python","version":"3.11.4","image_name":"Local","task_id":null})");
  EXPECT_TRUE(fs::exists(data_ + "/python-environments/_packages_cache/pip/3.11.4/pkg"));

  auto python = Call("DELETE", Body("python", "3.11.4", "Local"));
  ASSERT_EQ(python.status, 200) << python.body;
  auto task = Finished(python);
  ASSERT_TRUE(task && task->Finished());
  auto view = task->AsClientTask(0);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->ErrorCode, 0) << view->Error;
  const std::string pip = data_ + "/python-environments/_packages_cache/pip/3.11.4";
  const std::string uv = data_ + "/python-environments/_packages_cache/uv/3.11.4";
  // Only the directory that exists is announced, so uv gets no message.
  EXPECT_EQ(view->StatusMessages,
            (std::vector<std::string>{"Deleting cache path: " + pip, "Successfully deleted runtime cache"}));
  EXPECT_FALSE(fs::exists(pip));
  // Deletion stops at the version directory; the pip directory above it stays.
  EXPECT_TRUE(fs::exists(data_ + "/python-environments/_packages_cache/pip"));

  // The image name maps to its directory with the slash as one underscore and the colon as two:
  // team/r-base:4.3 becomes team_r-base__4.3.
  auto image = Call("DELETE", Body("R", "4.2.0", "team/r-base:4.3"));
  ASSERT_TRUE(Finished(image));
  EXPECT_FALSE(fs::exists(data_ + "/stowaway/team_r-base__4.3/4.2.0"));
  EXPECT_TRUE(fs::exists(data_ + "/stowaway/team_r-base__4.3"));

  // A version that passes the check but names no listed directory.
  auto rc = Call("DELETE", Body("R", "4.3.1-rc", "Local"));
  auto rcTask = Finished(rc);
  ASSERT_TRUE(rcTask);
  EXPECT_EQ(rcTask->AsClientTask(0)->ErrorCode, 0);

  // Three deletions give three rows and the dry run gives none. Each row lists every candidate
  // path, including the absent uv one, and the image name as requested rather than its directory
  // name. The 4.3.1-rc row shows that deleting a missing cache succeeds and is audited.
  EXPECT_EQ(AuditDescriptions(),
            (std::vector<std::string>{
                "Deleted runtime cache for language: python, version: 3.11.4, image name: Local, at path: [" + pip +
                    " " + uv + "]",
                "Deleted runtime cache for language: R, version: 4.2.0, image name: team/r-base:4.3, at path: [" +
                    data_ + "/stowaway/team_r-base__4.3/4.2.0]",
                "Deleted runtime cache for language: R, version: 4.3.1-rc, image name: Local, at path: [" + data_ +
                    "/stowaway/4.3.1-rc]"}));
}

TEST_P(CachesTest, AFailedRemovalStopsTheTaskWithoutAnAudit) {
  Dir("python-environments/_packages_cache/pip/3.11.4");
  Dir("python-environments/_packages_cache/uv/3.11.4");
  ServeKeepingTasks();
  // osRemoveAll is shared by the whole program, so the real function is kept and put back before
  // the first ASSERT. A fatal assertion returns from the test and would otherwise leave behind a
  // lambda that refers to the dead local asked.
  const RemoveFn real = osRemoveAll;
  std::vector<std::string> asked;
  osRemoveAll = [&](const std::string&, const std::string& rel) -> Status {
    asked.push_back(rel);
    return Unexpected(errors::New("device busy"));
  };
  auto r = Call("DELETE", Body("Python", "3.11.4", "Local"));
  // Waiting comes before the restore, as the task calls the replacement while it runs.
  auto task = Finished(r);
  osRemoveAll = real;
  ASSERT_TRUE(task && task->Finished());
  auto view = task->AsClientTask(0);
  EXPECT_EQ(view->ErrorCode, 1);
  EXPECT_EQ(view->Error, "device busy");
  // pip is tried first, and its failure ends the task before uv is asked for.
  EXPECT_EQ(asked, std::vector<std::string>{"python-environments/_packages_cache/pip/3.11.4"});
  EXPECT_TRUE(fs::exists(data_ + "/python-environments/_packages_cache/uv/3.11.4"));
  EXPECT_TRUE(AuditDescriptions().empty());
}

// TEST_P cases run only once instantiated, here for the store backends.
HALYARD_INSTANTIATE_BACKENDS(CachesTest);

}  // namespace
}  // namespace halyard::api::system::caches::runtime::v1
