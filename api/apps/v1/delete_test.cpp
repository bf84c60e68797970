/*
 * Sends DELETE requests for one item and checks the status, rows, directories, kill orders and
 * audit entries that result. SetUp points the configuration and the store's content settings at
 * one temporary directory, makes an item owned by pub_ on which editor_ has a role, and starts
 * serving. The bundle and job helpers add what a delete has to deal with, and del sends the
 * request as a chosen user. The last test serves again over a store that fails once, to show that
 * a second request completes the first.
 */
#include "api/apps/v1/delete.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/router/testing/endpoint_fixture.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/jobs.h"
#include "store/testing/identity_test_fixture.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DeleteContentTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    data_ = TempDir() + "/data";
    cfg_->Server.DataDir = data_;
    const std::string data = data_;
    // The source is called after SetUp has returned, so the lambda keeps its own copy of the path,
    // not a reference to the local.
    store::SetContentSettingsSource([data] { return store::ContentSettings{.DataDir = data}; });
    pub_ = Confirmed("pat", "publisher");
    editor_ = Confirmed("ed", "publisher");
    admin_ = Confirmed("ada", "administrator");
    viewer_ = Confirmed("vera", "viewer");
    app_ = MakeApp(pub_.PrincipalId, "report");
    Permit(editor_.PrincipalId, app_.Id, "editor");
    Serve();
  }
  void TearDown() override {
    // The source is set outside the fixture, so without this reset a later test could still be
    // pointed at this test's directory.
    store::SetContentSettingsSource({});
    EndpointTest::TearDown();
  }
  // A bundle with its unpacked directory and archive; the item's active one
  // when active.
  store::BundleRecord bundle(bool active) {
    store::BundleRecord b;
    b.AppId = app_.Id;
    // The insert has to come first, as it gives b the Id that names the directory below.
    EXPECT_TRUE(store::CreateBundleRecord(*store_, b));
    const std::string dir = data_ + "/apps/" + std::to_string(app_.Id) + "/" + std::to_string(b.Id.Int64());
    fs::create_directories(dir);
    std::ofstream(dir + "/index.html") << "<p>x</p>";
    fs::create_directories(fs::path(b.TarPath()).parent_path());
    std::ofstream(b.TarPath()) << "archive";
    if (active) {
      auto r = store_->Exec(store_->Rebind("UPDATE apps SET bundle_id = ? WHERE id = ?"), b.Id.Int64(), app_.Id);
      EXPECT_TRUE(r);
    }
    return b;
  }
  // The host is marked as present, since a job without one gets no kill order and the counts by
  // host would miss it.
  void job(const std::string& host, store::JobStatus status) {
    store::JobRecord j;
    j.AppId = app_.Id;
    j.Status = status;
    j.HostName = store::NullString{host, true};
    ASSERT_TRUE(store::CreateJobRecord(*store_, j));
  }
  // When asked for, code receives the API error code, or 0 if the body holds none, as after a
  // successful delete. The content type is checked on each 204.
  int del(const store::UserRecord& as, int* code = nullptr) const {
    auto r = server_->Do("DELETE", "/__api__/v1/content/" + app_.Guid.String(), "",
                         {"X-Test-Key-User: " + std::to_string(as.Id)});
    json body = json::parse(r.body, nullptr, false);
    if (code) *code = body.is_object() && body.contains("code") ? body["code"].get<int>() : 0;
    if (r.status == 204) {
      EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8");
    }
    return r.status;
  }
  // Works only for tables that have an app_id column.
  int64_t rows(const std::string& table) {
    return Count("SELECT COUNT(*) FROM " + table + " WHERE app_id = " + std::to_string(app_.Id));
  }

  std::string data_;
  store::UserRecord pub_, editor_, admin_, viewer_;
  store::AppRecord app_;
};

TEST_P(DeleteContentTest, OwnersAndAdministratorsDeleteOthersAreRefused) {
  struct Case {
    const store::UserRecord* as;
    // The viewer is stopped by role (22) before the item is looked at; the editor passes that test
    // but is not the owner (20).
    int status, code;
  } cases[] = {{&viewer_, 403, 22}, {&editor_, 403, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as->Username);
    int code = 0;
    EXPECT_EQ(del(*c.as, &code), c.status);
    EXPECT_EQ(code, c.code);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps"), 1);
  // An administrator without any role on it.
  EXPECT_EQ(del(admin_), 204);
  int code = 0;
  // The GUID no longer resolves, so the repeat is answered with 404 and code 4. The single audit
  // entry below shows that neither the refusals nor this repeat was recorded.
  EXPECT_EQ(del(admin_, &code), 404);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_application'"), 1);
}

TEST_P(DeleteContentTest, RemovesBundlesDirectoriesAndRecordAndStopsJobsOnEveryHost) {
  const store::BundleRecord old = bundle(false);
  const store::BundleRecord current = bundle(true);
  // A listed bundle whose files are already gone.
  const store::BundleRecord bare = bundle(false);
  // Removing files that do not exist must not make the delete fail.
  fs::remove_all(data_ + "/apps/" + std::to_string(app_.Id) + "/" + std::to_string(bare.Id.Int64()));
  fs::remove(bare.TarPath());
  // These lie outside the item's apps directory, so clearing that one alone would leave them
  // behind.
  fs::create_directories(data_ + "/images/" + std::to_string(app_.Id));
  fs::create_directories(data_ + "/reports/v2/" + std::to_string(app_.Id));
  job("this-node", store::JobStatus::JobStatusActive);
  job("other-node", store::JobStatus::JobStatusActive);
  job("other-node", store::JobStatus::JobStatusFinalized);

  ASSERT_EQ(del(pub_), 204);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps"), 0);
  EXPECT_EQ(rows("bundles"), 0);
  for (const std::string dir : {"/apps/", "/images/", "/reports/v2/"}) {
    EXPECT_FALSE(fs::exists(data_ + dir + std::to_string(app_.Id))) << dir;
  }
  EXPECT_FALSE(fs::exists(old.TarPath()));
  EXPECT_FALSE(fs::exists(current.TarPath()));
  // Each unfinished job's order is addressed to the job's own host.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders WHERE hostname = 'this-node'"), 1);
  // There are two jobs on other-node, but one is finalized and needs no order, so the count is 1
  // and not 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders WHERE hostname = 'other-node'"), 1);
}

TEST_P(DeleteContentTest, ARepeatedDeleteFinishesOneThatFailed) {
  bundle(false);
  bundle(true);
  std::atomic<bool> failed{false};
  auto faulty = store::testing::OpenFaultyDB(options_, Provider(), [&](std::string_view q) -> std::optional<Error> {
    // The exchange sets the flag and returns its old value: the first matching delete sees false
    // and fails, later ones see true and go through. Other queries never touch the flag. It is
    // atomic because the queries may run on the server's threads.
    if (q.find("DELETE FROM bundles") != std::string_view::npos && !failed.exchange(true)) {
      return errors::New("disk I/O error");
    }
    return std::nullopt;
  });
  auto db = store::CreateHalyardDbConn(store::NewBaseConn(faulty), options_);
  auto services = router::testing::PasswordRouteServices(db);
  ASSERT_TRUE(services) << services.error().Message();
  // From here on del reaches a server whose queries go through the faulty connection, in place of
  // the one SetUp started.
  Serve(*services);

  EXPECT_EQ(del(pub_), 500);
  // The item's row has to survive the failure: the second request finds the item by its GUID, and
  // without the row it would answer 404 with the rest left behind. Nothing is audited until the
  // removal succeeds.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_application'"), 0);
  EXPECT_EQ(del(pub_), 204);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps"), 0);
  EXPECT_EQ(rows("bundles"), 0);
  EXPECT_FALSE(fs::exists(data_ + "/apps/" + std::to_string(app_.Id)));
}

HALYARD_INSTANTIATE_BACKENDS(DeleteContentTest);

}  // namespace
}  // namespace halyard::api::apps::v1
