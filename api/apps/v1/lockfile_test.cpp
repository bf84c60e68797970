/*
 * Drives the lock file and packages endpoints over HTTP against a real store and a temporary data
 * directory. The bundle directories are laid out by hand, and SetUp points both the server
 * configuration and the store's content settings at the same root, so handlers look where the
 * tests write. All tests work on one item. Each call of bundle() makes a new bundle current for
 * it, so a request answers for the bundle made last and earlier ones no longer matter.
 */
#include "api/apps/v1/lockfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "api/router/testing/endpoint_fixture.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

namespace fs = std::filesystem;
using router::testing::Reply;

class LockfileTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    data_ = TempDir() + "/data";
    fs::create_directories(data_ + "/apps");
    cfg_->Server.DataDir = data_;
    const std::string data = data_;
    // The source captures its own copy of the path and not the fixture, so it holds no pointer
    // into a test object.
    store::SetContentSettingsSource([data] { return store::ContentSettings{.DataDir = data}; });
    owner_ = Confirmed("ann", "publisher");
    viewer_ = Confirmed("vi", "publisher");
    admin_ = Confirmed("root", "administrator");
    app_ = MakeApp(owner_.PrincipalId, "app");
    // The viewer is a publisher by user role and holds only the viewer role on the item, so a
    // refusal with code 19 comes from the item role.
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    serve(true);
  }
  // With package auditing on or off, as read when the routes are built.
  void serve(bool auditing) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    // The switch must be set before Serve, since the routes are built from it; a test changes it
    // by calling serve again.
    services->switches["Applications.PackageAuditingEnabled"] = auditing;
    Serve(*services);
  }
  void TearDown() override {
    // The settings source is set outside the fixture object, so it is emptied here and does not
    // carry this test's directory onwards.
    store::SetContentSettingsSource({});
    EndpointTest::TearDown();
  }

  // A current bundle of app_ with the versions given ("" for none).
  store::BundleRecord bundle(const std::string& py, std::optional<bool> managed, const std::string& r = "") {
    store::BundleRecord b;
    b.AppId = app_.Id;
    // An empty version leaves the column null instead of storing an empty text; the second member
    // marks the value as present.
    if (!py.empty()) b.PyVersion = {py, true};
    if (!r.empty()) b.RVersion = {r, true};
    // Unset and false stay distinct: nullopt leaves the column null, while false is stored as a
    // present value.
    if (managed) b.PyEnvironmentManagement = {*managed, true};
    EXPECT_TRUE(store::CreateBundleRecord(*store_, b));
    EXPECT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET bundle_id = ? WHERE id = ?"), b.Id.Int64(), app_.Id));
    // Only the bundle's own directory is made. A test adds the python directory itself, so a
    // bundle without a lock file can be tested too.
    fs::create_directories(dirOf(b));
    return b;
  }
  // Item 3 with bundle 7 gives <data>/apps/3/7.
  std::string dirOf(const store::BundleRecord& b) { return Sprintf("%s/apps/%d/%d", data_, b.AppId, b.Id.Int64()); }
  Reply get(const std::string& what, const store::UserRecord& as) {
    return server_->Do("GET", "/__api__/v1/content/" + app_.Guid.String() + what, "",
                       {"X-Test-User: " + std::to_string(as.Id)});
  }
  // With exceptions off, a body that is not JSON parses to a discarded value and does not throw.
  static nlohmann::json json(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  std::string data_;
  store::UserRecord owner_, viewer_, admin_;
  store::AppRecord app_;
};

TEST_P(LockfileTest, DownloadsTheManagedLockFileWithItsHeaders) {
  Reply none = get("/lockfile", owner_);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json(none)["code"], 4);

  store::BundleRecord b = bundle("3.11.4", true);
  // A managed bundle whose lock file is absent answers the same code 4 as an item without a
  // bundle.
  EXPECT_EQ(json(get("/lockfile", owner_))["code"], 4);
  fs::create_directories(dirOf(b) + "/python");
  const std::string lock = "numpy==1.26.0\npandas==2.1.1\n";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // first request.
  std::ofstream(dirOf(b) + "/python/requirements.txt.lock") << lock;

  // The administrator was granted no role on the item and still gets the file.
  for (const store::UserRecord* as : {&owner_, &admin_}) {
    Reply r = get("/lockfile", *as);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, lock);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["content-length"], std::to_string(lock.size()));
    EXPECT_EQ(r.headers["content-disposition"],
              "attachment; filename=\"" + app_.Guid.String() + "-requirements.txt.lock\"");
    EXPECT_EQ(r.headers["generated-by"], "halyard; python=3.11.4");
  }
  EXPECT_EQ(json(get("/lockfile", viewer_))["code"], 19);
}

// Covers R only, Python marked unmanaged and Python with the mark unset, which counts as
// unmanaged. No lock file is written, so code 2 instead of 4 shows that the environment decides
// before the file does.
TEST_P(LockfileTest, OnlyManagedPythonBundlesHaveALockFile) {
  struct Case {
    std::string py;
    std::optional<bool> managed;
    std::string r;
  } cases[] = {{"", std::nullopt, "4.3.1"}, {"3.11.4", false, ""}, {"3.11.4", std::nullopt, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.py + "/" + c.r);
    bundle(c.py, c.managed, c.r);
    Reply r = get("/lockfile", owner_);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json(r)["code"], 2);
    EXPECT_EQ(json(r)["error"], "Content does not have a managed Python environment");
  }
}

TEST_P(LockfileTest, PlantedLinksAndFifosAreNotFollowed) {
  const std::string secret = TempDir() + "/secret";
  std::ofstream(secret) << "TOP-SECRET";
  fs::create_directories(TempDir() + "/elsewhere/python");
  std::ofstream(TempDir() + "/elsewhere/python/requirements.txt.lock") << "TOP-SECRET";

  store::BundleRecord linkedFile = bundle("3.11.4", true);
  fs::create_directories(dirOf(linkedFile) + "/python");
  fs::create_symlink(secret, dirOf(linkedFile) + "/python/requirements.txt.lock");
  EXPECT_EQ(json(get("/lockfile", owner_))["code"], 4);

  store::BundleRecord linkedDir = bundle("3.11.4", true);
  // Here the last element would be a regular file with the right name; only the directory above it
  // is a link.
  fs::create_symlink(TempDir() + "/elsewhere/python", dirOf(linkedDir) + "/python");
  EXPECT_EQ(json(get("/lockfile", owner_))["code"], 4);

  store::BundleRecord fifo = bundle("3.11.4", true);
  fs::create_directories(dirOf(fifo) + "/python");
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain
  // blocking open would hang the request.
  ASSERT_EQ(::mkfifo((dirOf(fifo) + "/python/requirements.txt.lock").c_str(), 0644), 0);
  Reply r = get("/lockfile", owner_);
  EXPECT_EQ(json(r)["code"], 4);
  EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos);
}

TEST_P(LockfileTest, PackagesAreRecordedOnFirstDemand) {
  Reply none = get("/packages", owner_);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");

  store::BundleRecord b = bundle("", std::nullopt, "4.3.1");
  fs::create_directories(dirOf(b) + "/stowaway");
  // The file names zoo before Alpha and gives Alpha no hash. The answer is sorted by name and
  // shows the missing hash as null.
  std::ofstream(dirOf(b) + "/stowaway/stowaway.lock")
      << "Version: 1\n\nPackage: zoo\nVersion: 1.8\nHash: abc\n\nPackage: Alpha\nVersion: 0.1\n";
  Reply r = get("/packages", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"([{"language":"r","name":"Alpha","version":"0.1","hash":null},)"
                    R"({"language":"r","name":"zoo","version":"1.8","hash":"abc"}])");
  EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM bundles WHERE id = %d AND packages_migrated", b.Id.Int64())), 1);
  // The stored rows answer later requests.
  fs::remove_all(dirOf(b) + "/stowaway");
  EXPECT_EQ(get("/packages", owner_).body, r.body);

  // A failed recording is kept and answers 204 from then on.
  store::BundleRecord broken = bundle("", std::nullopt, "4.3.1");
  // This bundle has an R version but no package lock file, so the first demand fails and the
  // second finds the failure recorded.
  EXPECT_EQ(get("/packages", owner_).status, 500);
  EXPECT_EQ(get("/packages", owner_).status, 204);
  EXPECT_EQ(json(get("/packages", viewer_))["code"], 19);

  // With auditing off the packages route does not exist, so the router's plain 404 answers and no
  // API error. The lock file route stays and reports code 2, as the current bundle has no Python.
  serve(false);
  Reply off = get("/packages", owner_);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 page not found");
  EXPECT_EQ(json(get("/lockfile", owner_))["code"], 2);
}

HALYARD_INSTANTIATE_BACKENDS(LockfileTest);

}  // namespace
}  // namespace halyard::api::apps::v1
