/*
 * Drives the examples endpoints over HTTP against a small manifest and files in a temporary
 * directory. SetUp swaps the factories of the examples package for ones reading that manifest and
 * leaves the other routes as they are. The tests then go through Get and look at status, headers
 * and body, handing the ZIP to Python for an independent reading.
 */
#include "api/examples/examples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"

namespace halyard::api::examples {
namespace {

using json = nlohmann::ordered_json;

// Returns what the command prints to standard output. If the command cannot be started the result
// is empty, and one that fails part way yields shorter text, so a comparison with the expected
// output fails either way.
std::string capture(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class ExamplesTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    vic_ = Confirmed("vic", "viewer");
    // The files list mixes a plain name, one with a leading "./", one that does not exist and a
    // directory. The second example leaves nearly everything out, to show how absent fields are
    // rendered.
    util::testing::WriteFile(dir_ / "jumpstart.yml", R"(- name: hello
  type: python-fastapi
  title: Hello
  description: Publish it to {systemDisplayName}.
  thumbnail: thumb.png
  files: [app.py, ./sub/data.csv, missing.txt, sub]
  links:
    - href: /docs
      text: "{systemDisplayName} guide"
- name: nothumb
  thumbnail: absent.png
)");
    util::testing::WriteFile(dir_ / "hello/app.py", "print('hi')\n");
    util::testing::WriteFile(dir_ / "hello/sub/data.csv", "a,b\n");
    // On disk beside the listed files but not in the manifest, so it must never turn up in the
    // archive.
    util::testing::WriteFile(dir_ / "hello/secret.txt", "not listed\n");
    util::testing::WriteFile(dir_ / "hello/thumb.png", "\x89PNG picture");
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    auto store = ::halyard::examples::NewFileStore(dir_ / "jumpstart.yml");
    // Works on a copy, so the shared endpoint list stays untouched for other tests.
    std::vector<router::EndpointMaker> makers(router::EndpointList().begin(), router::EndpointList().end());
    for (auto& m : makers) {
      if (m.package != "api/examples") continue;
      // Copied into a string that the closure owns, because the closure runs after this loop
      // iteration is over.
      const std::string endpoint(m.endpoint);
      m.make = [endpoint, store](const router::RouteServices& s, router::SharedObjects&) -> Result<router::AnyFactory> {
        if (endpoint == "getZipEndpoint") return router::AnyFactory(NewZipFactory(store));
        if (endpoint == "getThumbnailEndpoint") return router::AnyFactory(NewThumbnailFactory(store));
        // Reached by whatever endpoint of the package the two tests above did not match, which is
        // the list.
        return router::AnyFactory(NewListExamplesFactory(s.brandingService, store));
      };
    }
    // Comes last, since the server has to be built from the altered makers.
    Serve(*services, makers);
  }
  // The path is what follows the collection, so "" asks for the list. Without signedIn no user
  // header is sent and the request is anonymous.
  router::testing::Reply Get(const std::string& path, bool signedIn = true) {
    std::vector<std::string> headers;
    if (signedIn) headers.push_back("X-Test-User: " + std::to_string(vic_.Id));
    return server_->Do("GET", "/__api__/v1/examples" + path, "", headers);
  }
  store::UserRecord vic_;
  util::testing::TempDir dir_;
};

// For "nothumb" the absent strings come back as "" but the absent lists as null. The files of
// "hello" are shown as the manifest writes them, including the missing one and the "./" prefix.
TEST_P(ExamplesTest, TheListNamesTheSystemAndKeepsAbsentListsNull) {
  auto r = Get("");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["x-deprecated-endpoint"], "n/a");
  EXPECT_EQ(json::parse(r.body), json::parse(R"([
    {"name":"hello","type":"python-fastapi","title":"Hello","description":"Publish it to Orvane Halyard.",
     "files":["app.py","./sub/data.csv","missing.txt","sub"],"requirements":null,
     "links":[{"href":"/docs","text":"Orvane Halyard guide"}]},
    {"name":"nothumb","type":"","title":"","description":"","files":null,"requirements":null,"links":null}])"));
}

TEST_P(ExamplesTest, TheArchiveHoldsOnlyTheListedFilesUnderTheExamplesFolder) {
  auto r = Get("/hello/zip");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"hello.zip\"");
  EXPECT_EQ(r.headers["x-deprecated-endpoint"], "n/a");
  util::testing::WriteFile(dir_ / "got.zip", r.body);
  // Python prints each entry's name, a space, its content and a newline. File contents end in a
  // newline of their own, hence the double ones; the listed directory appears as "hello/sub/" with
  // no content. The missing file is left out without an error, and neither secret.txt nor
  // thumb.png is there.
  EXPECT_EQ(capture("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                    "[print(i.filename, z.read(i).decode()) for i in z.infolist()]' " +
                    (dir_ / "got.zip")),
            "hello/app.py print('hi')\n\nhello/sub/ \nhello/sub/data.csv a,b\n\n");
}

// "/Hello/zip" shows that keys are case-sensitive. The anonymous cases name an existing example,
// so their 401 can only come from the missing user.
TEST_P(ExamplesTest, UnknownKeysAndAnonymousCallersAreRefusedAsDeprecatedReplies) {
  struct Case {
    std::string path;
    bool signedIn;
    int status;
    int code;
  } cases[] = {
      {"/nosuch/zip", true, 404, 4}, {"/nosuch/thumbnail", true, 404, 4},
      {"/Hello/zip", true, 404, 4},  {"/hello/zip", false, 401, 24},
      {"", false, 401, 24},          {"/hello/thumbnail", false, 401, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path, c.signedIn);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body)["code"], c.code) << r.body;
    EXPECT_EQ(r.headers["x-deprecated-endpoint"], "n/a");
    // A refused download must not keep the attachment header, or a browser would save the error as
    // a file.
    EXPECT_FALSE(r.headers.contains("content-disposition"));
  }
}

TEST_P(ExamplesTest, TheThumbnailIsServedAsAnAttachment) {
  auto r = Get("/hello/thumbnail");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\x89PNG picture");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"thumb.png\"");
  EXPECT_EQ(r.headers["x-deprecated-endpoint"], "n/a");
  // This key exists and only its picture is missing, so the 404 comes from serving the file and no
  // API code is expected.
  auto missing = Get("/nothumb/thumbnail");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["x-deprecated-endpoint"], "n/a");
}

HALYARD_INSTANTIATE_BACKENDS(ExamplesTest);

}  // namespace
}  // namespace halyard::api::examples
