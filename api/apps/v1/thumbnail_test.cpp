/*
 * Exercises the thumbnail requests over HTTP against a running test server and checks three
 * results: the answer, the file on disk and the audit log. The fixture creates one item with an
 * owner, an editor and an administrator who has no role on it, and sets a very small size limit.
 * Each test sends its requests through one helper that reduces the response to status, error code
 * and message.
 */
#include "api/apps/v1/thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/router/testing/endpoint_fixture.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ThumbnailApiTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    data_ = TempDir() + "/data";
    fs::create_directories(data_ + "/images");
    cfg_->Server.DataDir = data_;
    // Sixteen bytes keep the bodies short enough to test both sides of the limit, 16 and 17.
    cfg_->Applications.MaxAppImageSize = config::ByteSize(16);
    pub_ = Confirmed("pat", "publisher");
    editor_ = Confirmed("ed", "publisher");
    admin_ = Confirmed("ada", "administrator");
    app_ = MakeApp(pub_.PrincipalId, "report");
    // The editor's account is a plain publisher. The right to change this thumbnail comes from
    // this role on the item.
    Permit(editor_.PrincipalId, app_.Id, "editor");
    Serve();
  }
  struct answer {
    int status = 0;
    int code = 0;
    std::string error;
  };
  answer call(const std::string& method, const std::string& body, const store::UserRecord& as,
              std::vector<std::string> headers = {}) const {
    headers.push_back("X-Test-Key-User: " + std::to_string(as.Id));
    headers.push_back("Expect:");
    auto r = server_->Do(method, "/__api__/v1/content/" + app_.Guid.String() + "/thumbnail", body, headers);
    // Parsing with exceptions off gives a discarded value for an empty 204 body. That is not an
    // object, so code stays 0 and error stays empty.
    json j = json::parse(r.body, nullptr, false);
    answer a{r.status, 0, ""};
    if (j.is_object() && j.contains("code")) {
      a.code = j["code"].get<int>();
      a.error = j["error"].get<std::string>();
    }
    return a;
  }
  std::string stored() const {
    std::ifstream in(file());
    // A marker for a missing file, so that it cannot be mistaken for an empty one.
    if (!in) return "<none>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The directory is named by the item's numeric Id, while the request addresses the item by GUID.
  std::string file() const { return data_ + "/images/" + std::to_string(app_.Id) + "/default"; }
  int64_t audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "'");
  }

  std::string data_;
  store::UserRecord pub_, editor_, admin_;
  store::AppRecord app_;
};

TEST_P(ThumbnailApiTest, TheDeclaredLengthIsCheckedBeforeReading) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string error;
  } cases[] = {
      {"none", "", {}, 400, "Content-Length cannot be 0."},
      {"one over the limit", std::string(17, 'x'), {}, 400, "Application image must not be larger than 16 bytes"},
      {"chunked", "chunked body", {"Transfer-Encoding: chunked"}, 400, "Content-Length cannot be 0."},
      {"the limit", std::string(16, 'y'), {}, 204, ""},
  };
  // The accepted case comes last. The single audit entry and the stored y bytes checked after the
  // loop then show that the refused requests recorded nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = call("PUT", c.body, pub_, c.headers);
    EXPECT_EQ(a.status, c.status) << a.error;
    if (c.status != 204) {
      EXPECT_EQ(a.code, 125);
      EXPECT_EQ(a.error, c.error);
    }
  }
  EXPECT_EQ(stored(), std::string(16, 'y'));
  EXPECT_EQ(audits("add_thumbnail_to_content"), 1);
}

TEST_P(ThumbnailApiTest, SetReplacedAndRemovedByOwnersAndEditorsOnly) {
  ASSERT_EQ(call("PUT", "plain text", editor_).status, 204);
  EXPECT_EQ(stored(), "plain text");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the file's owner may read or write the image.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string desc;
  // Read before the second PUT, while the log holds just one entry for this action.
  ASSERT_TRUE(store_->Get(desc, "SELECT event_desc FROM audit_logs WHERE action = 'add_thumbnail_to_content'"));
  // The SHA-256 of "plain text" begins so.
  EXPECT_EQ(desc, "Added image with SHA256 beginning with 'c9ecf5e54c' to content report") << desc;
  ASSERT_EQ(call("PUT", "second", pub_).status, 204);
  EXPECT_EQ(stored(), "second");
  // Replacing the image must leave no temporary or older file beside it.
  for (const auto& e : fs::directory_iterator(fs::path(file()).parent_path())) {
    EXPECT_EQ(e.path().filename(), "default");
  }

  // Administrators have no bypass here.
  answer put = call("PUT", "admin", admin_);
  EXPECT_EQ(put.code, 21);
  answer del = call("DELETE", "", admin_);
  EXPECT_EQ(del.code, 20);

  EXPECT_EQ(call("DELETE", "", pub_).status, 204);
  EXPECT_EQ(stored(), "<none>");
  answer again = call("DELETE", "", pub_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.code, 17);
  EXPECT_EQ(call("PUT", "back", pub_).status, 204);
  EXPECT_EQ(stored(), "back");
  // Three DELETE requests were sent, but the administrator's was refused and the repeated one
  // found nothing, so one entry remains.
  EXPECT_EQ(audits("delete_thumbnail_from_content"), 1);
}

HALYARD_INSTANTIATE_BACKENDS(ThumbnailApiTest);

}  // namespace
}  // namespace halyard::api::apps::v1
