// Fixture of the legacy upload, deploy and bundle tests: a data directory
// with the test archives, a publisher owning one item, and curl against
// the API service.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/router/testing/endpoint_fixture.h"
#include "bundles/testdata/hostile_archives.h"
#include "store/content_config.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "util/testing/shell.h"

namespace halyard::api::apps::v0::testing {

// The smallest manifest these tests need for static content, ready to be passed to BundleOf, which
// packs an index.html to match primary_html.
inline const std::string kStaticManifest =
    R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";

struct CurlReply {
  int status = 0;
  nlohmann::json json;
  std::string body;
  // Gives 0 for a reply that is not a JSON object or has no "code", so a test can compare codes
  // without first checking the body's shape.
  int code() const { return json.is_object() && json.contains("code") ? json["code"].get<int>() : 0; }
};

// The raw digest bytes are encoded, not their hex text. EVP_Digest sets n to the length it wrote,
// which cuts the larger buffer down to the 16 bytes of an MD5, or 24 base64 characters with
// padding.
inline std::string Base64MD5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return util::Base64Encode(std::string(reinterpret_cast<char*>(d), n));
}

class LegacyBundleTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    data_ = TempDir() + "/data";
    archives_ = TempDir() + "/archives";
    // BundleFiles iterates over data_/bundles without checking for it, and the archive script
    // below is handed two of these paths, so they are created first.
    for (const std::string& d : {data_ + "/apps", data_ + "/bundles", archives_, TempDir() + "/outside"}) {
      std::filesystem::create_directories(d);
    }
    cfg_->Server.DataDir = data_;
    cfg_->Applications.RunAs = "nobody";
    cfg_->Applications.SharedRunAsUnixGroup = "nogroup";
    cfg_->Applications.BundleMaxUnpackedSize = config::ByteSize(::halyard::bundles::testdata::kUnpackedBound);
    cfg_->Applications.BundleMaxEntries = ::halyard::bundles::testdata::kEntryBound;
    const std::string data = data_;
    // The lambda holds its own copy of the path instead of this, so the process-wide source does
    // not reach into the fixture. TearDown replaces it with an empty one.
    store::SetContentSettingsSource([data] { return store::ContentSettings{.DataDir = data}; });
    // A failing script ends SetUp here, and GoogleTest then skips the test body, so no test runs
    // without its archives.
    ASSERT_EQ(
        std::system(Sprintf("python3 %s %s %s", std::string(HALYARD_SOURCE_ROOT "/bundles/testdata/make_archives.py"),
                            archives_, TempDir() + "/outside")
                        .c_str()),
        0);
    pub_ = Confirmed("pub", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    app_ = MakeApp(pub_.PrincipalId, "site");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
  }
  void TearDown() override {
    store::SetContentSettingsSource({});
    EndpointTest::TearDown();
  }

  // curl against the server with the caller's key; args are curl's own.
  CurlReply Call(const store::UserRecord& caller, const std::string& method, const std::string& path,
                 const std::string& args = "") const {
    using util::testing::ShellQuote;
    // args goes into the command line unquoted, so callers quote their own values. The -w format
    // makes curl add a newline and the status after the body.
    const std::string out =
        util::testing::RunShell("curl -s -X " + method + " -H " +
                                ShellQuote("X-Test-Key-User: " + std::to_string(caller.Id)) + " " + args +
                                " -w '\\n%{http_code}' " + ShellQuote(server_->base() + path))
            .output;
    CurlReply r;
    // The last newline is the one -w added, so newlines inside the body survive: {"id":7}, a
    // newline and 200 split into that body and status 200.
    const std::size_t nl = out.rfind('\n');
    r.body = out.substr(0, nl);
    r.status = std::atoi(out.c_str() + nl + 1);
    // With exceptions turned off, a body that is not JSON gives a discarded value. It is not an
    // object, so code() answers 0.
    r.json = nlohmann::json::parse(r.body, nullptr, false);
    return r;
  }
  // --data-binary sends the file's bytes unchanged, where plain -d would strip newlines. A null
  // caller means the item's owner, and extra is appended as further curl arguments.
  CurlReply Upload(const store::AppRecord& app, const std::string& file, const std::string& extra = "",
                   const store::UserRecord* caller = nullptr) const {
    return Call(caller ? *caller : pub_, "POST", "/__api__/applications/" + std::to_string(app.Id) + "/upload",
                "--data-binary @" + util::testing::ShellQuote(file) + " " + extra);
  }
  std::string Archive(const std::string& name) const { return archives_ + "/" + name + ".tar.gz"; }
  // A gzipped bundle of the manifest text and an index page; its path.
  std::string BundleOf(const std::string& name, const std::string& manifest) const {
    const std::string dir = archives_ + "/" + name;
    std::filesystem::create_directories(dir);
    util::testing::WriteFile(dir + "/manifest.json", manifest);
    util::testing::WriteFile(dir + "/index.html", "<p>" + name + "</p>");
    const std::string out = Archive(name);
    // -C makes both files top-level members of the archive, without a directory prefix. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(std::system(("tar czf " + util::testing::ShellQuote(out) + " -C " + util::testing::ShellQuote(dir) +
                           " manifest.json index.html")
                              .c_str()),
              0);
    return out;
  }
  // An uploaded bundle's id, 0 when the upload failed.
  int64_t Uploaded(const store::AppRecord& app, const std::string& file) const {
    CurlReply r = Upload(app, file);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.is_object() && r.json.contains("id") ? r.json["id"].get<int64_t>() : 0;
  }
  int64_t BundleRows(const store::AppRecord& app) {
    return Count(Sprintf("SELECT COUNT(*) FROM bundles WHERE app_id = %d", app.Id));
  }
  // The files of the item's bundles: archives and bundle directories.
  size_t BundleFiles(const store::AppRecord& app) const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data_ + "/bundles")) {
      // The dash after the id keeps item 1 from counting the files of item 12, and the bool adds 0
      // or 1.
      n += e.path().filename().string().starts_with(Sprintf("app-%d-", app.Id));
    }
    const std::string dirs = data_ + "/apps/" + std::to_string(app.Id);
    // directory_iterator throws on a missing directory, and SetUp creates data_/apps but not the
    // item's own directory below it.
    if (std::filesystem::exists(dirs)) {
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dirs)) ++n;
    }
    return n;
  }

  std::string data_, archives_;
  store::UserRecord pub_, viewer_;
  store::AppRecord app_;
};

}  // namespace halyard::api::apps::v0::testing
