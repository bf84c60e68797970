/*
 * Checks reading, writing and front-matter kinds through the public functions. Two stored
 * documents under HALYARD_TESTDATA cover a Python application and a manifest with mixed-case keys;
 * the other inputs are built inline. Tests that need files of their own use ManifestFileTest and
 * its temporary directory. One write test compares the exact text, so a change in key order,
 * escaping or omitted members shows up there.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/file_info.h"

namespace halyard::manifest {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own and removes it afterwards. write returns the path of the
// new file, so a call to it can stand as the argument of the function under test.
class ManifestFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array; dir_ is copied
    // from it only after the call has succeeded.
    char tmpl[] = "/tmp/manifest_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of the
    // statement, before the path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST(ManifestTest, ReadsAPublishedPythonApplication) {
  auto m = ReadManifest(std::string(HALYARD_TESTDATA) + "/python_dash.json");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->AppMode(), "python-dash");
  EXPECT_EQ(m->EntryPoint(), "app:server");
  EXPECT_EQ(m->PrimaryXdm(), "");  // null leaves it empty
  EXPECT_FALSE(m->HasParameters());
  EXPECT_TRUE(m->HasPython());
  EXPECT_FALSE(m->HasScrivel());
  EXPECT_EQ(m->RVersion(), "");
  const PythonPackageManager& pm = m->Python.PackageManager;
  EXPECT_EQ(pm.Name, "pip");
  EXPECT_EQ(pm.PackageFile, "requirements.txt");
  // The pair is {Value, Valid}: {true, true} is a given true, and the {false, true} expected
  // further down is a given false, not a missing value.
  EXPECT_EQ(pm.AllowUv, (NullBool{true, true}));
  EXPECT_EQ(m->Environment.Image, "ghcr.io/example/py311:latest");
  EXPECT_EQ(m->Environment.EnvironmentManagement.Python, (NullBool{false, true}));
  EXPECT_FALSE(m->Environment.EnvironmentManagement.R.Valid);
  EXPECT_TRUE(m->Environment.StickyWorkerCookie.AsBool(true));
  EXPECT_EQ(m->Environment.Python.Requires, ">=3.10,<3.13");
  // No value means the key was absent or null; {} would have given an empty map.
  EXPECT_FALSE(m->Packages.has_value());
  EXPECT_FALSE(m->HasExtension());
  ASSERT_TRUE(m->HasIntegrationRequests());
  const IntegrationRequest& ir = m->IntegrationRequests.at(0);
  EXPECT_EQ(ir.Type, "snowflake");
  EXPECT_EQ(ir.AuthType, "Viewer");
  EXPECT_EQ(ir.Config.at("account_url").AsString(), "https://x.example.com");
  EXPECT_EQ(ir.Config.at("timeout").AsInt(), 30);
  // The list is compared through its text form, with the items separated by spaces inside
  // brackets.
  EXPECT_EQ(ir.Config.at("scopes").String(), "[read write]");
}

TEST(ManifestTest, MatchesKeysInAnyLetterCase) {
  auto m = ReadManifest(std::string(HALYARD_TESTDATA) + "/xdm_mixed_case.json");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->RVersion(), "4.3.1");
  EXPECT_EQ(m->AppMode(), "xdm-brisca");
  EXPECT_EQ(m->PrimaryXdm(), "index.Xdm");
  EXPECT_EQ(m->ContentCategory(), "site");
  EXPECT_TRUE(m->HasParameters());
  EXPECT_EQ(m->Environment.R.Requires, "~=4.3");
  EXPECT_EQ(m->Environment.R.PackageRepositoryResolution, "strict");
  EXPECT_FALSE(m->Environment.StickyWorkerCookie.AsBool(true));
  // Engine names are compared exactly.
  EXPECT_TRUE(m->HasScrivel());
  // HasScrivel looks at the version alone, so it can be true while an engine check is false.
  EXPECT_FALSE(m->ScrivelNeedsR());
  ASSERT_TRUE(m->Packages.has_value());
  const Package& pkg = m->Packages->at("quillpress");
  EXPECT_EQ(pkg.Source, "CRAN");
  EXPECT_EQ(pkg.Repository, "https://cran.example.org");
  EXPECT_EQ(pkg.Description.at("Imports"), "spindle (>= 1.22), tallow (>= 2.1.19)");
  EXPECT_EQ(m->Packages->at("gauntlet").Description.at("RemoteSha"), "abc123");
  auto ext = m->GetExtension();
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->Name, "quarterly-report");
  EXPECT_EQ(ext->Title, "Quarterly report");
  EXPECT_EQ(ext->MinimumHalyardVersion, "2025.01.0");
}

// Both spellings match the one "appmode" row and are applied in document order. A tree with sorted
// keys would put "AppMode" first, since capitals sort before small letters, and the result would
// be "api".
TEST(ManifestTest, LaterKeyWinsWhenTwoDifferOnlyInCase) {
  auto m = ParseManifest(R"({"metadata":{"appmode":"api","AppMode":"static"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->AppMode(), "static");
}

// A NullBool starts with Valid false and null leaves it so; in both cases AsBool returns its
// argument. The "false" row shows that a given value beats the default.
TEST(ManifestTest, StickyWorkerCookieDefaultsToTrue) {
  struct Case {
    std::string value;  // empty: key absent
    bool want;
  } cases[] = {{"", true}, {"null", true}, {"true", true}, {"false", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is spliced in as raw JSON, so "null" becomes the literal null and not a string.
    const std::string text = c.value.empty() ? R"({"environment":{}})"
                                             : R"({"environment":{"sticky_worker_cookie":)" + c.value + "}}";
    auto m = ParseManifest(text);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Environment.StickyWorkerCookie.AsBool(true), c.want);
  }
}

TEST(ManifestTest, EnginesDecideTheRuntimesNeeded) {
  auto m = ParseManifest(R"({"scrivel":{"version":"1.5","engines":["knitr","jupyter"]}})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->ScrivelNeedsR());
  EXPECT_TRUE(m->ScrivelNeedsJupyter());
}

// Goes through ReadManifest so that both layers are checked: the ReadError's own message, and the
// decoding error as its cause. The row with an object expects two spaces after "type", because
// nullBool names only strings and numbers.
TEST_F(ManifestFileTest, WrongTypesMakeTheWholeFileUnreadable) {
  struct Case {
    const char* name;
    std::string json;
    std::string cause;  // exact, or empty to check only the message
  } cases[] = {
      {"allow_uv text", R"({"python":{"package_manager":{"allow_uv":"yes"}}})",
       "type string cannot be decoded to NullBool"},
      {"allow_uv number", R"({"python":{"package_manager":{"allow_uv":1}}})",
       "type float64 cannot be decoded to NullBool"},
      {"allow_uv object", R"({"environment":{"environment_management":{"r":{}}}})",
       "type  cannot be decoded to NullBool"},
      {"version text", R"({"version":"1"})",
       "json: cannot unmarshal string into struct field Manifest.version of type int"},
      {"version fraction", R"({"version":1.5})", ""},
      {"metadata list", R"({"metadata":[]})", ""},
      {"engines text", R"({"scrivel":{"engines":"knitr"}})", ""},
      {"not json", R"({"version": 1,)", ""},
      {"top-level list", "[]", ""},
      {"nested 200000 deep", std::string(200000, '[') + std::string(200000, ']'),
       "JSON nested too deep: more than 512 levels at offset 512"},
  };
  // The deeply nested row must come back as an ordinary error. Its text opens one level per byte,
  // so offsets 0 to 511 use up the 512 levels and the bracket at offset 512 is the first one too
  // many.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ReadManifest(write("manifest.json", c.json));
    ASSERT_FALSE(m);
    const auto* re = errors::As<ReadError>(m.error());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->message(), "Cannot parse manifest");
    EXPECT_EQ(m.error().Message(), "Cannot parse manifest: " + re->Cause().Message());
    if (!c.cause.empty()) {
      EXPECT_EQ(re->Cause().Message(), c.cause);
    }
  }
}

TEST_F(ManifestFileTest, UnreadableFilesCannotBeOpened) {
  // The second path is the directory itself: it exists but cannot be read as a file, so it fails
  // at opening and not at parsing.
  for (std::string path : {dir_ + "/missing.json", dir_}) {
    SCOPED_TRACE(path);
    auto m = ReadManifest(path);
    ASSERT_FALSE(m);
    const auto* re = errors::As<ReadError>(m.error());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->message(), "Cannot open manifest");
    EXPECT_NE(errors::As<util::PathError>(re->Cause()), nullptr);
  }
  // Tested on the outer error, which works because readError keeps the cause in the chain.
  EXPECT_TRUE(util::IsNotExist(ReadManifest(dir_ + "/missing.json").error()));
}

TEST_F(ManifestFileTest, WritesCompactEscapedJSONWithOptionalMembersLeftOut) {
  Manifest m;
  m.Version = 1;
  m.Metadata.AppMode = "static";
  m.Metadata.PrimaryHtml = "a<b>&c.html";
  // A given false must be written as false, while the NullBools left alone come out as null.
  m.Python.PackageManager.AllowUv = {false, true};
  ASSERT_TRUE(WriteManifest(dir_, m));
  const std::string path = dir_ + "/manifest.json";
  EXPECT_EQ(slurp(path),
            R"({"version":1,"platform":"","metadata":{"appmode":"static","content_category":"",)"
            R"("primary_xdm":"","primary_html":"a\u003cb\u003e\u0026c.html","entrypoint":"",)"
            R"("has_parameters":false,"proxied_url":""},"python":{"version":"","package_manager":)"
            R"({"name":"","version":"","package_file":"","allow_uv":false}},"jupyter":)"
            R"({"hide_all_input":false,"hide_tagged_input":false},"scrivel":{"version":"","engines":null},)"
            R"("environment":{"identifier":"","image":"","environment_management":{"r":null,"python":null},)"
            R"("sticky_worker_cookie":null,"r":{"requires":""},"python":{"requires":""},)"
            R"("scrivel":{"requires":""}},"packages":null})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022, for example, 0666 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ManifestFileTest, WrittenManifestReadsBackTheSame) {
  auto original = ReadManifest(std::string(HALYARD_TESTDATA) + "/xdm_mixed_case.json");
  ASSERT_TRUE(original);
  // The empty strings are there to be left out: the text checked below has only the name and the
  // config.
  original->IntegrationRequests.push_back({"", "warehouse", "", "", "", ValueMap{{"n", 1}}});
  ASSERT_TRUE(WriteManifest(dir_, *original));
  const std::string text = slurp(dir_ + "/manifest.json");
  EXPECT_NE(text.find(R"("extension":{"name":"quarterly-report")"), std::string::npos);
  EXPECT_NE(text.find(R"("integration_requests":[{"name":"warehouse","config":{"n":1}}])"), std::string::npos);
  EXPECT_NE(text.find(R"("package_repository_resolution":"strict")"), std::string::npos);
  auto back = ReadManifest(dir_ + "/manifest.json");
  ASSERT_TRUE(back) << back.error().Message();
  // Manifest has no operator==, so the two are compared by their marshalled text.
  EXPECT_EQ(MarshalManifest(*back), MarshalManifest(*original));

  // Truncates what was there before.
  ASSERT_TRUE(WriteManifest(dir_, Manifest{}));
  // An empty Manifest has no extension, so the word could only be left over from the file before.
  EXPECT_EQ(slurp(dir_ + "/manifest.json").find("quarterly"), std::string::npos);
  // The parent directory does not exist and is not created, so the write fails.
  EXPECT_FALSE(WriteManifest(dir_ + "/no/such/dir", Manifest{}));
}

// The rows fix what callers may rely on: runtime decides before server, the opening --- may stand
// on the first or second line, and a block that is never closed or is not valid YAML gives
// "unknown".
TEST_F(ManifestFileTest, RuntimeKindComesFromTheFrontMatter) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"prerendered", "---\nruntime: brisca_prerendered\n---\nbody\n", "server"},
      {"briscaxdm", "---\r\ntitle: x\r\nruntime: briscaxdm\r\n---\r\n", "server"},
      {"brisca runtime", "---\nruntime: brisca\n---\n", "session"},
      {"other brisca runtime", "---\nruntime: brisca_something\n---\n", "session"},
      {"server text", "---\nserver: brisca\n---\n", "server"},
      {"server map", "---\nserver:\n  type: brisca\n---\n", "server"},
      {"runtime wins over server", "---\nruntime: brisca\nserver: brisca\n---\n", "session"},
      {"second line opens", "\n---\nserver: brisca\n---\n", "server"},
      {"third line is too late", "a\nb\n---\nserver: brisca\n---\n", "unknown"},
      {"never closed", "---\nserver: brisca\n", "unknown"},
      {"runtime not text", "---\nruntime: [brisca]\n---\n", "unknown"},
      {"bad yaml", "---\nserver: [brisca\n---\n", "unknown"},
      {"no keys", "---\ntitle: Report\n---\n", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row writes the same file again; opening a std::ofstream this way truncates it, so
    // nothing of the previous row remains.
    EXPECT_EQ(GetRuntimeKindFile(write("doc.Xdm", c.content)), c.want);
  }
  EXPECT_EQ(GetRuntimeKindFile(dir_ + "/missing.Xdm"), "unknown");
}

}  // namespace
}  // namespace halyard::manifest
