/*
 * Sends real requests to the three image endpoints and checks the status, error code, headers,
 * file contents and audit entries. The fixture points the data directory at a temporary folder, so
 * a test can put an image in place or remove it without an upload. It also prepares an item with
 * an editor and a viewer, an item open to everyone, and callers without a role. The cases in a
 * table run in order against the same item, so what one leaves behind is visible to the next.
 */
#include "api/apps/v0/images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/router/testing/endpoint_fixture.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v0 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using router::testing::Reply;

// Sets up five callers, of whom the administrator and the stranger have no role on app_, to keep
// role and account type apart.
class LegacyImageTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    data_ = TempDir() + "/data";
    fs::create_directories(data_ + "/images");
    cfg_->Server.DataDir = data_;
    // Small enough to test both sides of the limit with short bodies, and set before the server
    // starts.
    cfg_->Applications.MaxAppImageSize = config::ByteSize(16);
    owner_ = Confirmed("pat", "publisher");
    editor_ = Confirmed("ed", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    stranger_ = Confirmed("sam", "publisher");
    admin_ = Confirmed("ada", "administrator");
    app_ = MakeApp(owner_.PrincipalId, "report");
    Permit(editor_.PrincipalId, app_.Id, "editor");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    open_ = MakeApp(owner_.PrincipalId, "open");
    // Changes the row directly. open_ in memory keeps its old access type, which does no harm
    // because the tests use only its ids.
    auto r = store_->Exec(store_->Rebind("UPDATE apps SET access_type = 'all' WHERE id = ?"), open_.Id);
    ASSERT_TRUE(r) << r.error().Message();
    Serve();
  }
  // A null caller sends no user header and so acts as an anonymous request.
  Reply call(const std::string& method, const store::AppRecord& app, const store::UserRecord* as,
             const std::string& body = "", const std::string& query = "") const {
    std::vector<std::string> headers{"Expect:"};
    if (as) headers.push_back("X-Test-Key-User: " + std::to_string(as->Id));
    return server_->Do(method, "/__api__/applications/" + app.Guid.String() + "/image" + query, body, headers);
  }
  // Parses without exceptions, so an empty body or plain bytes such as PNGDATA give 0, the value
  // the tables use for "no error".
  static int codeOf(const Reply& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
  // Writes the file where the endpoint looks for it, images/<id>/default under the data directory,
  // so the read test does not depend on uploading. The temporary stream is closed at the end of
  // its statement, before a request can follow.
  void place(const store::AppRecord& app, const std::string& bytes) const {
    const fs::path dir = data_ + "/images/" + std::to_string(app.Id);
    fs::create_directories(dir);
    std::ofstream(dir / "default") << bytes;
  }
  // Ordered by id, so the last element is the newest entry.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    Status s = store_->Select(out, "SELECT event_desc FROM audit_logs WHERE action LIKE '%thumbnail%' ORDER BY id");
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }

  std::string data_;
  store::UserRecord owner_, editor_, viewer_, stranger_, admin_;
  store::AppRecord app_, open_;
};

// Compares the same image as seen by callers with and without a role, then checks SVG, a removed
// image and a numeric id.
TEST_P(LegacyImageTest, ReadsRevealTheImageOnlyToThoseWhoMaySeeTheItem) {
  place(app_, "PNGDATA");
  place(open_, "<svg onload=\"x\"></svg>");
  struct Case {
    std::string name;
    const store::AppRecord* app;
    const store::UserRecord* as;
    std::string query;
    int status, code;
    std::string body;
  } cases[] = {
      {"viewer", &app_, &viewer_, "", 200, 0, "PNGDATA"},
      {"no role", &app_, &stranger_, "", 204, 0, ""},
      // Reading looks at the role alone, never at a privilege.
      {"administrator without role", &app_, &admin_, "", 204, 0, ""},
      {"no role, strict", &app_, &stranger_, "?strict=true", 403, 22, ""},
      {"no role, strict off", &app_, &stranger_, "?strict=no", 204, 0, ""},
      {"anonymous", &app_, nullptr, "", 403, 22, ""},
      {"anonymous, open item", &open_, nullptr, "", 200, 0, "<svg onload=\"x\"></svg>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("GET", *c.app, c.as, "", c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code);
    // Refusals carry a JSON error as their body, so the comparison of contents and headers applies
    // only to the 200 and 204 rows.
    if (c.code) continue;
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.headers["x-deprecated-endpoint"].empty());
    if (c.status == 204) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  // SVG is named as such and only ever downloaded.
  Reply svg = call("GET", open_, nullptr);
  EXPECT_EQ(svg.headers["content-type"], "image/svg+xml");
  EXPECT_NE(svg.headers["content-disposition"].find("attachment"), std::string::npos);
  // The download name uses the numeric id although the request named the item by GUID.
  EXPECT_NE(svg.headers["content-disposition"].find("image-" + std::to_string(open_.Id)), std::string::npos);
  EXPECT_EQ(svg.headers["x-deprecated-endpoint"], "/content/{guid}/__thumbnail__");
  // No image: 204 for those who could see it too.
  fs::remove(data_ + "/images/" + std::to_string(app_.Id) + "/default");
  // The viewer got the bytes earlier, so the 204 now comes from the missing file and not from the
  // role.
  EXPECT_EQ(call("GET", app_, &viewer_).status, 204);
  // GUIDs only.
  Reply byId = server_->Do("GET", "/__api__/applications/" + std::to_string(app_.Id) + "/image", "",
                           {"X-Test-Key-User: " + std::to_string(owner_.Id)});
  // Sent as the owner, so the refusal can only be about the form of the id.
  EXPECT_EQ(byId.status, 400) << byId.body;
  EXPECT_EQ(codeOf(byId), 3);
}

// Follows one item through refused uploads, one accepted upload, a refused removal, a removal and
// a repeated one.
TEST_P(LegacyImageTest, UploadsAreCheckedBeforeReadingAndAuditedAfterWriting) {
  struct Case {
    std::string name;
    const store::UserRecord* as;
    std::string body;
    int status, code;
  } cases[] = {
      {"anonymous", nullptr, "1234", 401, 24},
      {"empty", &owner_, "", 400, 125},
      {"above the limit", &owner_, std::string(17, 'x'), 400, 125},
      {"a viewer", &viewer_, "1234", 403, 21},
      {"a stranger", &stranger_, "1234", 403, 21},
      {"the limit itself", &editor_, std::string(16, 'y'), 200, 0},
  };
  // Only the last row stores anything, which the checks on contents and audit entries below rely
  // on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("POST", app_, c.as, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code) << r.body;
  }
  // Sent again to read the message, which must name the configured limit of 16 and not the 17
  // bytes sent.
  EXPECT_EQ(json::parse(call("POST", app_, &owner_, std::string(17, 'x')).body)["error"],
            "Application image must not be larger than 16 bytes");
  Reply got = call("GET", app_, &viewer_);
  // The contents are those of the accepted upload, so the refused ones before and after it left
  // the file alone.
  EXPECT_EQ(got.body, std::string(16, 'y'));
  // sha256 of sixteen "y".
  EXPECT_EQ(audits(), (std::vector<std::string>{"Added image with SHA256 beginning with '14ecdfa32f' to content report"}));

  Reply del = call("DELETE", app_, &viewer_);
  // A viewer may read the image but not remove it, and the refusal has its own code, 20 instead of
  // the 21 used for uploads.
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(codeOf(del), 20);
  Reply gone = call("DELETE", app_, &editor_);
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_FALSE(gone.headers["x-deprecated-endpoint"].empty());
  Reply again = call("DELETE", app_, &editor_);
  // The first removal took the file away, so the second finds none and reports that, where a read
  // would answer 204.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(codeOf(again), 17);
  // One upload and one removal: the refused and the repeated removal added no entry.
  EXPECT_EQ(audits().size(), 2u);
  EXPECT_EQ(audits().back(), "Deleted image from content report");
}

// Runs the parameterised tests above for the store backends.
HALYARD_INSTANTIATE_BACKENDS(LegacyImageTest);

}  // namespace
}  // namespace halyard::api::apps::v0
