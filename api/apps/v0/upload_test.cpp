/*
 * Sends archives to the upload endpoint over HTTP and checks three things each time it matters:
 * the reply, the rows in the store and the files under the data directory. The first test follows
 * a good upload through to its metadata, the second runs bad bodies, and the third covers requests
 * refused because of the item or the caller. Configuration has to be set before Serve(), as the
 * third test does.
 */
#include "api/apps/v0/upload.h"

#include <gtest/gtest.h>

#include "api/apps/v0/testing/legacy_bundle_fixture.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/git_records.h"

namespace halyard::api::apps::v0 {
namespace {

using testing::CurlReply;
using util::testing::ShellQuote;

// Adds nothing to the fixture; it gives these parameterized tests a suite name of their own.
class LegacyUploadTest : public testing::LegacyBundleTest {};

TEST_P(LegacyUploadTest, AnUploadAnswersTheExtendedBundleWithItsDigests) {
  Serve();
  const std::string site = util::testing::ReadFile(Archive("site"));
  CurlReply r = Upload(app_, Archive("site"), "-H " + ShellQuote("X-Content-Checksum: " + testing::Base64MD5(site)));
  ASSERT_EQ(r.status, 200) << r.body;
  // Keys in the record's order, the three of the shared environment spelled so.
  std::vector<std::string> keys;
  // The ordered JSON type keeps keys as they stand in the text, where the library's default object
  // type sorts them, so the order can be compared.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(r.body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "app_id", "created_time", "updated_time", "build_status",
                                            "cluster_name", "environment_guid", "image_name", "r_version",
                                            "py_version", "scrivel_version", "r_environment_management",
                                            "py_environment_management", "VenvPath", "VenvBuiltAt",
                                            "PackagesMigrated", "size", "active", "previewable", "AppGUID",
                                            "metadata"}));
  EXPECT_EQ(r.json["app_id"], app_.Id);
  EXPECT_EQ(r.json["active"], false);
  EXPECT_EQ(r.json["build_status"], 0);
  EXPECT_EQ(r.json["size"], static_cast<int64_t>(site.size()));
  EXPECT_EQ(r.json["AppGUID"], app_.Guid.String());
  // The request header carries the MD5 sum in base64 and the metadata holds it in hex, so the
  // expected value is decoded and encoded again.
  EXPECT_EQ(r.json["metadata"]["BundleArchiveMD5"],
            util::HexEncode(util::Base64Decode(testing::Base64MD5(site)).value()));
  // A SHA-1 sum has 20 bytes, hence 40 hex digits; just the length is checked.
  EXPECT_EQ(r.json["metadata"]["BundleArchiveSHA1"].get<std::string>().size(), 40u);
  const int64_t id = r.json["id"].get<int64_t>();
  // The one top directory of the archive is the bundle directory.
  EXPECT_TRUE(std::filesystem::exists(Sprintf("%s/apps/%d/%d/index.html", data_, app_.Id, id)));
  // Counted before the second upload below, so one request must give exactly one row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'upload_bundle'"), 1);
  // The item by GUID works too, and the bundle never becomes active here.
  EXPECT_EQ(Call(pub_, "POST", "/__api__/applications/" + app_.Guid.String() + "/upload",
                 "--data-binary @" + ShellQuote(Archive("site")))
                .status,
            200);
  EXPECT_FALSE(store::GetAppRecord(*store_, app_.Id)->BundleId.Valid);
}

// Whatever fails, the upload leaves no row, archive or directory behind.
TEST_P(LegacyUploadTest, AFailedUploadLeavesNothing) {
  Serve();
  const std::string empty = TempDir() + "/empty";
  util::testing::WriteFile(empty, "");
  const std::string notTar = TempDir() + "/not_tar.gz";
  // Valid gzip around plain text gets past decompression and has to fail at the first tar header.
  ASSERT_EQ(std::system(("echo 'plain text' | gzip > " + ShellQuote(notTar)).c_str()), 0);
  // One bad request and the full error text expected for it. The last case sends the good archive,
  // so the checksum header alone must cause its failure.
  struct Case {
    std::string file, headers;
    int status, code;
    std::string error;
  } cases[] = {
      {empty, "", 400, 135, "Unable to open the archive as gzip data"},
      {Archive("plain_tar"), "", 400, 135, "Unable to open the archive as gzip data"},
      {notTar, "", 400, 135, "Unable to process archive entries: the first header cannot be read"},
      {Archive("dotdot"), "", 400, 135, "Prohibited archive path reference"},
      {Archive("bomb"), "", 400, 135,
       "The bundle unpacks to more than " + std::to_string(::halyard::bundles::testdata::kUnpackedBound) + " bytes"},
      {Archive("site"), "-H 'X-Content-Checksum: XrY7u+Ae7tCTyyK7j1rNww=='", 400, 104,
       "The content checksum header and body MD5 sum are not equal."},
  };
  // The cases share one item, so a row or file left by one case would also fail the cases after
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.headers);
    CurlReply r = Upload(app_, c.file, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.json.value("error", ""), c.error);
    EXPECT_EQ(BundleRows(app_), 0);
    EXPECT_EQ(BundleFiles(app_), 0u);
  }
}

TEST_P(LegacyUploadTest, RefusalsComeBeforeAnythingIsWritten) {
  // Must precede Serve(). With this setting the request by GUID further down is refused with code
  // 25, while requests by number still work.
  cfg_->Server.AppURIType = config::URIIdType("ID_ONLY");
  Serve();
  const std::string site = Archive("site");
  store::AppRecord locked = MakeApp(pub_.PrincipalId, "locked");
  locked.Locked = true;
  // The lock is set on the local record first and counts for the endpoint only once it is stored.
  ASSERT_TRUE(store::UpdateAppRecord(*store_, locked));
  store::AppRecord git = MakeApp(pub_.PrincipalId, "from-git");
  store::GitRecord source;
  source.AppId = git.Id;
  source.RepositoryURL = "https://example.com/repo.git";
  source.Branch = "main";
  ASSERT_TRUE(store::CreateGitRecord(*store_, source));
  // A publisher with no role on these items; being allowed to publish is not enough to upload to
  // them.
  store::UserRecord stranger = Confirmed("str", "publisher");

  CurlReply lockedReply = Upload(locked, site);
  EXPECT_EQ(lockedReply.status, 403);
  EXPECT_EQ(lockedReply.code(), 222);
  // The git source is refused before access is checked.
  CurlReply gitReply = Upload(git, site, "", &stranger);
  // The same stranger gets code 21 on the plain item below, so the 409 here shows which check runs
  // first.
  EXPECT_EQ(gitReply.status, 409);
  EXPECT_EQ(gitReply.code(), 144);
  EXPECT_EQ(Upload(app_, site, "", &viewer_).code(), 21);
  EXPECT_EQ(Upload(app_, site, "", &stranger).code(), 21);
  EXPECT_EQ(Call(pub_, "POST", "/__api__/applications/" + app_.Guid.String() + "/upload",
                 "--data-binary @" + ShellQuote(site))
                .code(),
            25);
  CurlReply missing = Call(pub_, "POST", "/__api__/applications/999999/upload", "--data-binary @" + ShellQuote(site));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.code(), 4);
  // Counts the whole table, so it covers every refused request above, whichever item it named.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bundles"), 0);
}

// Parameterized tests run only once they are instantiated, so this has to stay after the suite.
HALYARD_INSTANTIATE_BACKENDS(LegacyUploadTest);

}  // namespace
}  // namespace halyard::api::apps::v0
