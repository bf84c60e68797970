/*
 * Sends PATCH requests to a running test server, then compares each reply with the stored row, the
 * audit log, the kill orders and the bundle files. One fixture creates an item owned by a
 * publisher and four callers with different roles; tests alter configuration and rows behind the
 * server's back through cfg_ and store_. A derived fixture adds a bundle directory and can serve
 * over a store that fails or interrupts a chosen query, while the checks keep reading through the
 * ordinary store_. Table cases run in order against the same item, so what one stores is there for
 * the next.
 */
#include "api/apps/v1/update.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <string>
#include <vector>

#include "api/apps/v1/run_as_checks.h"
#include "api/router/testing/endpoint_fixture.h"
#include "config/scheduler.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/jobs.h"
#include "store/oauth_integrations.h"
#include "store/testing/identity_test_fixture.h"
#include "store/variants.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using nlohmann::json;
using store::testing::ValueOf;

// Holds the callers and the item they patch. app_ is the record as it was created and is not
// refreshed, so current values have to be read with stored().
class UpdateContentTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    pub_ = Confirmed("pat", "publisher");
    other_ = Confirmed("oliver", "publisher");
    admin_ = Confirmed("ada", "administrator");
    viewer_ = Confirmed("vera", "viewer");
    app_ = MakeApp(pub_.PrincipalId, "sales-report");
    setMode(app_.Id, 9);  // python-dash
    // The state the tests start from: run-as is on, the two selection settings are off. Cases such
    // as "service accounts off" and "default environment by a publisher" are written for these
    // values, and a test that needs another one sets it itself.
    cfg_->Applications.RunAsEnabled = true;
    cfg_->Applications.DefaultEnvironmentSelectionEnabled = false;
    cfg_->Launcher.KubernetesContentServiceAccountSelection = false;
    // What start-up resolution makes of an unset administrators' maximum.
    cfg_->Applications.AdminMostPermissiveAccessType = cfg_->Applications.MostPermissiveAccessType;
    // validateRunAs is a replaceable variable that outlives the fixture, so its value is kept here
    // before the stub goes in and TearDown can put it back.
    saved_ = validateRunAs;
    // The host's accounts are not what these tests are about.
    validateRunAs = [](std::string_view, std::string_view appRunAs, std::string_view) -> Status {
      // Refusing root keeps code 56 reachable for the "root" case. Other names pass, so
      // svc-reports can be stored without such an account on the host.
      if (appRunAs == "root") return Unexpected(NewApiUserError(56));
      return Ok();
    };
    // Several tests change cfg_ after this call and expect the server, already running, to follow
    // the new value.
    Serve();
  }
  void TearDown() override {
    // Without this the stub would stay in place for whichever test runs next in the process.
    validateRunAs = saved_;
    EndpointTest::TearDown();
  }
  // The endpoint refuses an app_mode member, so the mode is written straight into the row; app_
  // does not pick it up. A failed ASSERT leaves this helper only, and the calling test goes on.
  void setMode(int64_t app, int mode) {
    auto r = store_->Exec(store_->Rebind("UPDATE apps SET app_mode = ? WHERE id = ?"), mode, app);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // code stays 0 when the reply is not a JSON object or has no "code" member, so a test expecting
  // a particular refusal cannot match by accident.
  struct answer {
    int status = 0;
    int code = 0;
    json body;
  };
  // Sends the body as the user given in "as", to app_ unless another record is passed. Only the
  // record's GUID is used, so a record without a row can address an item that does not exist.
  answer patch(const std::string& body, const store::UserRecord& as, const store::AppRecord* app = nullptr) const {
    auto r = server_->Do("PATCH", "/__api__/v1/content/" + (app ? app : &app_)->Guid.String(), body,
                         {"X-Test-Key-User: " + std::to_string(as.Id), "Content-Type: application/json", "Expect:"});
    // With exceptions turned off, a reply that is not JSON gives a discarded value instead of
    // throwing. is_object() is then false and the status can still be checked.
    answer a{r.status, 0, json::parse(r.body, nullptr, false)};
    if (a.body.is_object() && a.body.contains("code")) a.code = a.body["code"].get<int>();
    return a;
  }
  store::AppRecord stored() const { return ValueOf(store::GetAppRecord(*store_, app_.Id)); }

  store::UserRecord pub_, other_, admin_, viewer_;
  store::AppRecord app_;
  RunAsValidator saved_;
};

// Runs one refused request per rule and then looks for traces of any of them. The cases come in
// pairs where the caller matters: a service account gives 22 to a publisher, but 195 to an
// administrator while the setting is off.
TEST_P(UpdateContentTest, RefusalsCarryTheirCodesAndStoreNothing) {
  const store::UserRecord locked = Confirmed("lou", "publisher");
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET locked = ? WHERE id = ?"), true, locked.Id));
  // The name has to be in use by oliver, not by pat. The case that sends both a name and a new
  // owner gets 409 only if uniqueness is judged among the new owner's items.
  MakeApp(other_.PrincipalId, "taken");
  const store::AppRecord foreign = MakeApp(other_.PrincipalId, "foreign");
  // "as" points at fixture members, which outlive the table. Limits are probed just outside their
  // range: an idle timeout of 2592001 is refused here, while 2592000 is accepted for the
  // connection timeout in the next test. The long description holds 1 << 20, or 1048576,
  // characters.
  struct Case {
    std::string name;
    std::string body;
    const store::UserRecord* as;
    int status;
    int code;
  } cases[] = {
      {"viewer role", "{}", &viewer_, 403, 22},
      {"unknown member", R"({"app_mode":4})", &pub_, 400, 121},
      {"bare number for a GUID", R"({"owner_guid":12})", &admin_, 400, 121},
      {"number for a text", R"({"title":5})", &pub_, 400, 121},
      {"not an object", "[1]", &pub_, 400, 121},
      {"bad access type", R"({"access_type":"world"})", &pub_, 400, 117},
      {"short name", R"({"name":"ab"})", &pub_, 400, 5},
      {"CR LF in the name", "{\"name\":\"a\\r\\nbcd\"}", &pub_, 400, 5},
      {"NUL in the name", "{\"name\":\"abc\\u0000d\"}", &pub_, 400, 5},
      {"tab in the title", "{\"title\":\"a\\tbcd\"}", &pub_, 400, 122},
      {"NUL in the title", "{\"title\":\"abc\\u0000d\"}", &pub_, 400, 122},
      {"1 MB description", R"({"description":")" + std::string(1 << 20, 'd') + R"("})", &pub_, 400, 123},
      {"service account by a publisher", R"({"service_account_name":"robot"})", &pub_, 403, 22},
      {"service accounts off", R"({"service_account_name":"robot"})", &admin_, 400, 195},
      {"minimum above the maximum", R"({"min_processes":3,"max_processes":2})", &pub_, 400, 114},
      {"no connections", R"({"max_conns_per_process":0})", &pub_, 400, 239},
      {"load factor 1.01", R"({"load_factor":1.01})", &pub_, 400, 150},
      {"timeout -1", R"({"connection_timeout":-1})", &pub_, 400, 151},
      {"timeout 2592001", R"({"idle_timeout":2592001})", &pub_, 400, 151},
      {"transfer by a publisher", R"({"owner_guid":")" + pub_.Guid.String() + R"("})", &pub_, 400, 66},
      {"transfer to nobody", R"({"owner_guid":"6f1e2d3c-4b5a-4978-8877-665544332211"})", &admin_, 404, 9},
      {"transfer to a viewer", R"({"owner_guid":")" + viewer_.Guid.String() + R"("})", &admin_, 403, 156},
      {"transfer to a locked user", R"({"owner_guid":")" + locked.Guid.String() + R"("})", &admin_, 403, 50},
      {"name taken by the new owner", R"({"name":"taken","owner_guid":")" + other_.Guid.String() + R"("})",
       &admin_, 409, 26},
      {"run as by a publisher", R"({"run_as":"svc-reports"})", &pub_, 403, 22},
      {"root", R"({"run_as":"root"})", &admin_, 400, 56},
      {"default environment by a publisher", R"({"default_environment_guid":"6f1e2d3c-4b5a-4978-8877-665544332211"})",
       &pub_, 403, 22},
      {"image with a blank", R"({"default_image_name":"an image"})", &admin_, 400, 193},
  };
  // Taken after the setup and before the first case, so any difference found below comes from a
  // refused request.
  const store::AppRecord before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = patch(c.body, *c.as);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.code, c.code) << a.body.dump();
  }
  const store::AppRecord after = stored();
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.PrincipalId, before.PrincipalId);
  // An accepted edit writes such an entry even for the body "{}", so a count of zero shows that
  // none of the cases got as far as storing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_application'"), 0);

  // No role on another's item: 21 without change_apps; an unknown item 4.
  EXPECT_EQ(patch("{}", pub_, &foreign).code, 21);
  // A copy of the record with a fresh GUID stands for an item that has no row.
  store::AppRecord gone = app_;
  gone.Guid = store::NewGUID();
  EXPECT_EQ(patch("{}", pub_, &gone).status, 404);

  // Run as the visitor only where processes can: a static item refuses.
  setMode(app_.Id, 4);
  EXPECT_EQ(patch(R"({"run_as_current_user":true})", admin_).code, 54);
  EXPECT_EQ(patch(R"({"run_as":"svc-reports"})", admin_).code, 55);
  // The mode goes back to 9 so that the switched-off setting decides. The same body that gave 55
  // for the static item now gives 253.
  cfg_->Applications.RunAsEnabled = false;
  setMode(app_.Id, 9);
  EXPECT_EQ(patch(R"({"run_as":"svc-reports"})", admin_).code, 253);
}

// Sends null, empty and boundary values member by member. Null does not mean the same everywhere:
// it clears the title and the timeouts, but leaves the name and the lock as they were.
TEST_P(UpdateContentTest, NullAndEmptyFollowEachMembersRule) {
  // Fills the members first, as clearing one that was already empty would prove nothing. This edit
  // is also part of the audit count at the end.
  ASSERT_EQ(patch(R"({"title":"Sales","description":"Monthly","locked_message":"Back soon","run_as":"svc-reports",
                      "min_processes":1,"connection_timeout":30,"load_factor":0.5,"metrics_collection_enabled":true})",
                  admin_)
                .status,
            200);
  // The rows build on each other and must keep their order: "locked" is set to true, null must
  // leave it true, then false clears it. A timeout of 0 is stored as a real zero, unlike null,
  // which leaves no value. Seconds are stored as nanoseconds, so 2592000 becomes 2592000 *
  // 1000000000.
  struct Case {
    std::string body;
    std::function<void(const store::AppRecord&)> check;
  } cases[] = {
      {R"({"title":null})", [](const store::AppRecord& a) { EXPECT_FALSE(a.Title.Valid); }},
      {R"({"description":""})", [](const store::AppRecord& a) { EXPECT_EQ(a.Description, ""); }},
      {R"({"description":null})", [](const store::AppRecord& a) { EXPECT_EQ(a.Description, ""); }},
      {R"({"name":null})", [](const store::AppRecord& a) { EXPECT_EQ(a.Name, "sales-report"); }},
      {R"({"access_type":""})", [](const store::AppRecord& a) { EXPECT_EQ(a.AccessType, "acl"); }},
      {R"({"access_type":"LOGGED_IN"})", [](const store::AppRecord& a) { EXPECT_EQ(a.AccessType, "logged_in"); }},
      {R"({"locked":true})", [](const store::AppRecord& a) { EXPECT_TRUE(a.Locked); }},
      {R"({"locked":null})", [](const store::AppRecord& a) { EXPECT_TRUE(a.Locked); }},
      {R"({"locked":false})", [](const store::AppRecord& a) { EXPECT_FALSE(a.Locked); }},
      {R"({"locked_message":null})", [](const store::AppRecord& a) { EXPECT_EQ(a.LockedMessage, ""); }},
      {R"({"connection_timeout":0})",
       [](const store::AppRecord& a) { EXPECT_EQ(a.ConnectionTimeout, (store::NullInt64{0, true})); }},
      {R"({"connection_timeout":2592000})",
       [](const store::AppRecord& a) { EXPECT_EQ(a.ConnectionTimeout.Int64, 2592000LL * 1'000'000'000); }},
      {R"({"connection_timeout":null})", [](const store::AppRecord& a) { EXPECT_FALSE(a.ConnectionTimeout.Valid); }},
      {R"({"load_factor":1.0})", [](const store::AppRecord& a) { EXPECT_DOUBLE_EQ(a.LoadFactor.Float64, 1.0); }},
      {R"({"min_processes":null})", [](const store::AppRecord& a) { EXPECT_FALSE(a.MinProcesses.Valid); }},
      {R"({"metrics_collection_enabled":null})",
       [](const store::AppRecord& a) { EXPECT_FALSE(a.MetricsCollectionEnabled.Valid); }},
      {R"({"run_as":""})", [](const store::AppRecord& a) { EXPECT_FALSE(a.RunAs.Valid); }},
      {R"({"default_environment_guid":null})",
       [](const store::AppRecord& a) { EXPECT_FALSE(a.DefaultEnvironmentGuid.Valid); }},
      {R"({"run_as_current_user":null})", [](const store::AppRecord& a) { EXPECT_FALSE(a.RunAsCurrentUser); }},
      {"{}", [](const store::AppRecord& a) { EXPECT_EQ(a.Name, "sales-report"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer a = patch(c.body, admin_);
    // Stops at the first failure, because later rows rely on what this one stored.
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["guid"], app_.Guid.String());
    c.check(stored());
  }
  // The empty name removes the name, without a uniqueness check.
  MakeApp(pub_.PrincipalId, "");
  ASSERT_EQ(patch(R"({"name":""})", pub_).status, 200);
  EXPECT_EQ(stored().Name, "");
  // Each accepted request leaves one entry, including those that change nothing. The 20 rows, the
  // filling edit at the start and the removal of the name make 22.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_application'"),
            static_cast<int64_t>(std::size(cases)) + 2);
}

// The check covers the item as it would be after the change, not just the members sent. The stored
// maximum of 3 breaks the new limit of 2, so even a change of title is refused until the body also
// brings the maximum down to 2.
TEST_P(UpdateContentTest, StoredValuesAreCheckedAgainAfterALimitIsLowered) {
  ASSERT_EQ(patch(R"({"max_processes":3})", pub_).status, 200);
  // The settings come back by reference, so this assignment changes the configuration the server
  // is using.
  config::GetDefaultSchedulerSettings(*cfg_).MaxProcessesLimit = 2;
  EXPECT_EQ(patch(R"({"title":"Sales"})", pub_).code, 113);
  EXPECT_EQ(patch(R"({"title":"Sales","max_processes":2})", pub_).status, 200);
}

TEST_P(UpdateContentTest, TransferMovesVariantsAndAuditsEach) {
  store::Variant v;
  v.AppId = app_.Id;
  v.Name = "monthly";
  // A variant names its owner by user id, whereas the item names its owner by principal id. The
  // checks after the transfer therefore compare other_.Id for one and other_.PrincipalId for the
  // other.
  v.OwnerId = pub_.Id;
  v.CreatedTime = std::chrono::system_clock::now();
  ASSERT_TRUE(store::CreateVariant(*store_, v));
  // The current owner by an administrator: nothing to transfer.
  answer same = patch(R"({"owner_guid":")" + pub_.Guid.String() + R"("})", admin_);
  ASSERT_EQ(same.status, 200) << same.body.dump();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'transfer_content'"), 0);

  answer moved = patch(R"({"owner_guid":")" + other_.Guid.String() + R"(","title":"Theirs"})", admin_);
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(moved.body["owner_guid"], other_.Guid.String());
  EXPECT_EQ(stored().PrincipalId, other_.PrincipalId);
  EXPECT_EQ(stored().Title.String, "Theirs");
  EXPECT_EQ(ValueOf(store::GetVariant(*store_, v.Id)).OwnerId, other_.Id);
  // One entry covers the item and one more is written per variant that changes hands, here a
  // single one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'transfer_content'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_variant'"), 1);
}

TEST_P(UpdateContentTest, OnlyBuildTargetingResetsTheBuild) {
  // Writes the result of a finished build into the row by hand; the value 2 reads back as
  // BuildStatusComplete. Both columns are among those listed in kBuildResultColumns.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET build_status = 2, r_version = '4.3.1' WHERE id = ?"),
                           app_.Id));
  ASSERT_EQ(patch(R"({"title":"Sales"})", pub_).status, 200);
  EXPECT_EQ(stored().BuildStatus, store::BuildStatus::BuildStatusComplete);
  EXPECT_EQ(stored().RVersion.String, "4.3.1");
  // With this setting on, pat may choose the image although he is only a publisher.
  cfg_->Applications.DefaultEnvironmentSelectionEnabled = true;
  ASSERT_EQ(patch(R"({"default_image_name":"registry/image:1"})", pub_).status, 200);
  // The old result belonged to the previous image, so the status and the R version are cleared in
  // the same update that stores the new name.
  EXPECT_EQ(stored().BuildStatus, store::BuildStatus::BuildStatusEmpty);
  EXPECT_FALSE(stored().RVersion.Valid);
  EXPECT_EQ(stored().DefaultImageName.String, "registry/image:1");
}

TEST_P(UpdateContentTest, LockingStopsTheItemsJobsWherever) {
  store::JobRecord job;
  job.AppId = app_.Id;
  job.Status = store::JobStatus::JobStatusActive;
  // The job belongs to a named host, so the stop has to be asked for through a row in
  // job_killorders that carries this host name.
  job.HostName = store::NullString{"node-b", true};
  ASSERT_TRUE(store::CreateJobRecord(*store_, job));
  ASSERT_EQ(patch(R"({"title":"Open"})", pub_).status, 200);
  // Shows that an edit alone issues no order, so the one counted below is due to the lock.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders"), 0);
  answer locked = patch(R"({"locked":true,"locked_message":"<b>Back</b> soon"})", pub_);
  ASSERT_EQ(locked.status, 200) << locked.body.dump();
  EXPECT_EQ(locked.body["locked"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders WHERE hostname = 'node-b'"), 1);
}

// Gives the item one integration of each kind and opens it to everyone. The one with auth_type
// "Viewer" goes, with a single audit entry, and the "Service Account" one must be what is left.
TEST_P(UpdateContentTest, OpeningToEveryoneDropsViewerIntegrationsAndKeepsServiceAccounts) {
  AssociateIntegration(app_, "sign-in", ValueMap{{"auth_type", "Viewer"}});
  const store::GUID service = AssociateIntegration(app_, "warehouse", ValueMap{{"auth_type", "Service Account"}});
  answer opened = patch(R"({"access_type":"all"})", pub_);
  ASSERT_EQ(opened.status, 200) << opened.body.dump();
  EXPECT_EQ(stored().AccessType, "all");
  auto left = ValueOf(store::ListOAuthAssociationsForApp(*store_, app_.Guid));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].OAuthIntegrationGuid, service);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_oauth_association'"), 1);
}

// The deployed bundle's files, the store failing the item's update.
class UpdateContentFilesTest : public UpdateContentTest {
 protected:
  // Builds on the base fixture, which has already started the server; the data directory and the
  // default account are changed in the shared configuration afterwards.
  void SetUp() override {
    UpdateContentTest::SetUp();
    const std::string data = TempDir() + "/data";
    cfg_->Server.DataDir = data;
    cfg_->Applications.RunAs = "nobody";
    cfg_->Applications.SharedRunAsUnixGroup = "nogroup";
    store::BundleRecord b;
    b.AppId = app_.Id;
    ASSERT_TRUE(store::CreateBundleRecord(*store_, b));
    // Makes the bundle the item's active one. Creating the bundle record alone does not set
    // bundle_id on the item.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET bundle_id = ? WHERE id = ?"), b.Id.Int64(), app_.Id));
    // The layout is data directory, "apps", item id, bundle id: item 7 with bundle 12 has its
    // files in data/apps/7/12.
    dir_ = data + "/apps/" + std::to_string(app_.Id) + "/" + std::to_string(b.Id.Int64());
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(std::system(("echo 'print(1)' > " + dir_ + "/app.py").c_str()), 0);
  }
  // Returns the numeric owner as text. "missing" can never equal a uid, so a file that has
  // vanished fails the comparison.
  std::string ownerOf(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_uid);
  }
  // Serves over a store whose update of the item's row fails.
  void serveFailingUpdates() {
    // The hook sees the text of each query and fails the one that matches. The match relies on
    // principal_id being the first entry of kSettingsColumns: if that order changes, the fault no
    // longer fires and the update succeeds. Other queries, including updates of other columns,
    // pass through.
    auto faulty = store::testing::OpenFaultyDB(options_, Provider(), [](std::string_view q) -> std::optional<Error> {
      if (q.find("UPDATE apps SET principal_id") != std::string_view::npos) return errors::New("disk I/O error");
      return std::nullopt;
    });
    failing_ = store::CreateHalyardDbConn(store::NewBaseConn(faulty), options_);
    // Only the server moves to the failing store. stored() and Count still go through store_ to
    // the same database, so they show what was really committed.
    auto services = router::testing::PasswordRouteServices(failing_);
    ASSERT_TRUE(services) << services.error().Message();
    Serve(*services);
  }
  std::string dir_;
  std::shared_ptr<store::Store> failing_;
};

// Needs a host that has the _apt account, as Debian-based systems do, and a process allowed to
// change file owners.
TEST_P(UpdateContentFilesTest, ARunAsChangeGivesTheFilesToTheAccountOnlyOnceStored) {
  const std::string account = std::to_string(::getpwnam("_apt")->pw_uid);
  answer moved = patch(R"({"run_as":"_apt"})", admin_);
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(ownerOf(dir_ + "/app.py"), account);
  EXPECT_EQ(stored().RunAs.String, "_apt");

  serveFailingUpdates();
  // An empty run_as removes the account from the record. Had the files been handed over before the
  // row was written, they would no longer belong to _apt when the update fails.
  answer failed = patch(R"({"run_as":""})", admin_);
  EXPECT_EQ(failed.status, 500) << failed.body.dump();
  // The record still names the account, and so do the files.
  EXPECT_EQ(stored().RunAs.String, "_apt");
  EXPECT_EQ(ownerOf(dir_ + "/app.py"), account);
  // The directory is checked as well as the file in it, since both were given to the account.
  EXPECT_EQ(ownerOf(dir_), account);
}

HALYARD_INSTANTIATE_BACKENDS(UpdateContentFilesTest);

// A deployment that lands between the update's checks and its write.
TEST_P(UpdateContentFilesTest, ADeploymentDuringTheChecksKeepsItsBundle) {
  store::BundleRecord next;
  next.AppId = app_.Id;
  ASSERT_TRUE(store::CreateBundleRecord(*store_, next));
  // Set in the hook, on whichever thread runs the query, and read by the test, hence atomic. The
  // exchange lets the deployment happen once even if the lookup is repeated.
  std::atomic<bool> deployed{false};
  auto faulty = store::testing::OpenFaultyDB(options_, Provider(), [&](std::string_view q) -> std::optional<Error> {
    // The previous owner's lookup comes after the item was read.
    if (q.find("FROM users") != std::string_view::npos && q.find("principal_id") != std::string_view::npos &&
        !deployed.exchange(true)) {
      // Goes through store_, not the hooked store, so this update does not enter the hook again.
      // It commits the new bundle and a finished build while the request still holds the item as
      // it was read earlier.
      auto r = store_->Exec(store_->Rebind("UPDATE apps SET bundle_id = ?, build_status = 2 WHERE id = ?"),
                            next.Id.Int64(), app_.Id);
      EXPECT_TRUE(r) << r.error().Message();
    }
    return std::nullopt;
  });
  // The hook in this test returns no error, so despite its name failing_ serves every query
  // normally.
  failing_ = store::CreateHalyardDbConn(store::NewBaseConn(faulty), options_);
  auto services = router::testing::PasswordRouteServices(failing_);
  ASSERT_TRUE(services) << services.error().Message();
  Serve(*services);

  answer a = patch(R"({"title":"During a deployment"})", pub_);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // Without this check the test would pass for nothing if the lookup's text changed and the hook
  // never matched.
  ASSERT_TRUE(deployed.load());
  EXPECT_EQ(stored().Title.String, "During a deployment");
  // Writing back the whole row would restore the bundle id read before the deployment. The title
  // comes from the request, the bundle and build status from the deployment.
  EXPECT_EQ(stored().BundleId.Int64, next.Id.Int64());
  EXPECT_EQ(stored().BuildStatus, store::BuildStatus::BuildStatusComplete);
}

HALYARD_INSTANTIATE_BACKENDS(UpdateContentTest);

}  // namespace
}  // namespace halyard::api::apps::v1
