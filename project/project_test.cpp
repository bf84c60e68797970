/*
 * Checks the edition flag, the version texts and the root and path rules, then loads and renders
 * HTML pages, both successfully and with failures. The expected paths come from build-time macros,
 * and the tests count on an environment in which HALYARD names the share directory and no edition
 * is given. StringWriter and RecordingResponse take the place of real output and can be told to
 * refuse data. The edition flag and the default logger belong to the whole process, so the tests
 * that change them set them again before they end.
 */
#include "project/project.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

#include "project/template.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/testing/env.h"
#include "zqlog/logger.h"

namespace halyard::project {
namespace {

using util::testing::ScopedEnv;

const std::string kShare = std::string(HALYARD_SOURCE_ROOT) + "/share";
const std::string kTestdata = HALYARD_TESTDATA;

TEST(Edition, OnlyTheExactWordEngineSelectsTheEngine) {
  struct Case {
    const char* value;
    // A null value stands for an unset variable. "Engine" and "engine " show that the comparison
    // neither folds case nor trims blanks.
    bool engine;
  } cases[] = {{nullptr, false}, {"engine", true}, {"Engine", false}, {"", false}, {"engine ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("KELBROOK_HALYARD_EDITION", c.value);
    // The flag does not follow the environment by itself, so it must be read again after each
    // change of the variable.
    InferEdition();
    EXPECT_EQ(EngineEdition(), c.engine);
    EXPECT_EQ(GetProductString(), c.engine ? "" : "HALYARD");
  }
  // The setters act on the flag alone, whatever the environment says. Ending with the on-premises
  // edition leaves the flag false for the tests that follow.
  SetEditionEngine();
  EXPECT_EQ(GetProductString(), "");
  SetEditionOnPremises();
  EXPECT_FALSE(EngineEdition());
  EXPECT_EQ(GetProductString(), "HALYARD");
}

TEST(VersionTexts, HaveTheReleaseAndBuildForms) {
  // regex_match has to cover the whole text, so a prefix or a trailing newline would fail as well.
  EXPECT_TRUE(std::regex_match(Version(), std::regex(R"(\d{4}\.\d{2}\.\d+)"))) << Version();
  EXPECT_TRUE(std::regex_match(Build(), std::regex(R"(v\d{4}\.\d{2}\.\d+-\d+-g[0-9a-f]{10})"))) << Build();
  // Computed at start, when the test environment names no edition.
  EXPECT_EQ(ServerFullDisplayName(), "Orvane Halyard v" + Version());
}

TEST(ProjectRoot, ComesFromTheEnvironmentOrTwoLevelsAboveTheProgram) {
  // A non-empty variable wins even though the executable's path is known, and it is returned as
  // given.
  EXPECT_EQ(*ResolveProjectRoot("/srv/halyard", std::string("/opt/d/bin/halyard")), "/srv/halyard");
  EXPECT_EQ(*ResolveProjectRoot("", std::string("/opt/d/bin/halyard")), "/opt/d");
  // With neither source available, the executable's error must come back unchanged, which is why
  // its whole text is compared below.
  Result<std::string> noExe = Unexpected(errors::New("readlink /proc/self/exe: no such file or directory"));
  auto r = ResolveProjectRoot("", noExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "readlink /proc/self/exe: no such file or directory");

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  // Ties the test to the name of its own binary; renaming the build target breaks this line.
  EXPECT_TRUE(exe->ends_with("/project_test")) << *exe;
  // The test environment points the root at the repository's share directory.
  EXPECT_EQ(ProjectRoot(), kShare);
}

TEST(ProjectPath, JoinsAndCleansRelativePaths) {
  // The cases cover an absolute path that bypasses the root, a "." element that is cleaned away, a
  // climb that ends beside the share directory, and an empty path that yields the root without a
  // trailing slash.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"/etc/halyard/custom.html", "/etc/halyard/custom.html"},
      {"assets/favicon.ico", kShare + "/assets/favicon.ico"},
      {"templates/./error.html", kShare + "/templates/error.html"},
      {"../outside", std::string(HALYARD_SOURCE_ROOT) + "/outside"},
      {"", kShare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Path(c.in), c.want);
  }
}

// Collects what is written and can fail on demand. A chunk is taken whole or refused whole: with a
// limit of 20 and 15 bytes held, a chunk of 6 would make 21, so it fails and the text stays at 15
// bytes.
class StringWriter : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    if (failAfter_ && text_.size() + p.size() > *failAfter_) {
      return {0, errors::New("connection reset by peer")};
    }
    text_.append(p);
    return {p.size(), std::nullopt};
  }
  void FailAfter(size_t n) { failAfter_ = n; }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::optional<size_t> failAfter_;
};

// Keeps the order rule of ResponseWriter: status 0 means nothing has been sent, and a header set
// after WriteHeader is dropped. If Render sent the status first, Content-Type would be absent from
// the map and the test would notice.
class RecordingResponse : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (status == 0) headers[std::string(name)] = std::string(value);
  }
  void WriteHeader(int code) override { status = code; }
  io::IOResult Write(std::string_view p) override { return body.Write(p); }

  std::map<std::string, std::string> headers;
  int status = 0;
  StringWriter body;
};

TEST(LoadHTMLTemplate, LoadsEveryInstalledPage) {
  for (const char* name : {"templates/error.html", "templates/progress.html", "templates/unauthorized.html",
                           "templates/unauthorized-legacy.html", "templates/download.html",
                           "templates/preview.html", "templates/login-oauth2.html"}) {
    SCOPED_TRACE(name);
    // Loading also compiles, so a syntax error in an installed page shows up here and not at the
    // first request.
    auto t = LoadHTMLTemplate(name);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->TemplatePath(), kShare + "/" + name);
    EXPECT_EQ(t->ContentType(), "text/html;charset=utf-8");
  }
}

TEST(LoadHTMLTemplate, ReturnsReadAndParseErrors) {
  auto missing = LoadHTMLTemplate("templates/no-such-page.html");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + kShare + "/templates/no-such-page.html: no such file or directory");
  // The error must keep its kind through LoadHTMLTemplate, not just its text, so that callers can
  // tell a missing page from other failures.
  EXPECT_TRUE(util::IsNotExist(missing.error()));

  // kTestdata is expected to be absolute, so Path leaves it alone and the page is found outside
  // the share directory.
  auto broken = LoadHTMLTemplate(kTestdata + "/broken.html");
  ASSERT_FALSE(broken);
  // Only the prefix and the section's name are compared, because the wording between them comes
  // from the mustache library.
  EXPECT_TRUE(broken.error().Message().starts_with("template: broken.html: ")) << broken.error().Message();
  EXPECT_NE(broken.error().Message().find("items"), std::string::npos) << broken.error().Message();
}

TEST(HTMLTemplate, RendersNestedDataAndEscapesIt) {
  auto t = LoadHTMLTemplate(kTestdata + "/page.html");
  ASSERT_TRUE(t) << t.error().Message();
  ValueMap link{{"path", "/__login__?url=/a&b=\"c\""}, {"text", "Log <in>"}};
  ValueMap data{
      {"title", "<script>alert('x')</script>"},
      {"items", ValueList{ValueMap{{"name", "a"}, {"count", 1}}, ValueMap{{"name", "b&c"}, {"count", 2.5}}}},
      {"hidden", false},
      {"link", link},
  };
  StringWriter out;
  ASSERT_TRUE(t->RenderToWriter(out, data));
  // Text is escaped in element content and in the attribute alike, including both kinds of quotes.
  // The count 1 prints without a fraction, while 2.5 keeps its own.
  EXPECT_EQ(out.Text(),
            "<h1>&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;</h1>\n"
            "<ul><li>a=1</li><li>b&amp;c=2.5</li></ul>\n"
            "shown\n"
            "<a href=\"/__login__?url=/a&amp;b=&quot;c&quot;\">Log &lt;in&gt;</a>\n");
}

TEST(HTMLTemplate, RenderSetsTypeAndStatusThenWritesThePage) {
  auto t = LoadHTMLTemplate("templates/error.html");
  ASSERT_TRUE(t) << t.error().Message();
  RecordingResponse w;
  t->Render(w, 503, ValueMap{{"Title", "Error"},
                             {"Error", "A Python installation reported an unexpected version."},
                             {"Detail", "Please contact the server administrator."}});
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.headers["Content-Type"], "text/html;charset=utf-8");
  const std::string body = w.body.Text();
  EXPECT_NE(body.find("<h1>Error</h1>"), std::string::npos) << body;
  EXPECT_NE(body.find("A Python installation reported an unexpected version."), std::string::npos) << body;
  // The data holds no entry for a link, so the page must leave the anchor out altogether.
  EXPECT_EQ(body.find("<a href"), std::string::npos) << body;
}

TEST(HTMLTemplate, RenderLogsAWriteFailureAndRenderToWriterReturnsIt) {
  auto t = LoadHTMLTemplate("templates/error.html");
  ASSERT_TRUE(t) << t.error().Message();

  StringWriter failing;
  // Low enough that the page cannot fit, so the failure comes while it is being written.
  failing.FailAfter(20);
  auto st = t->RenderToWriter(failing, ValueMap{{"Title", "x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connection reset by peer");

  auto log = std::make_shared<StringWriter>();
  // The logger is shared by the process. Nothing between this line and the one that puts standard
  // output back can leave the test early, so later tests do not log into this buffer.
  zqlog::DefaultLogger()->SetOutput({log});
  RecordingResponse w;
  w.body.FailAfter(20);
  t->Render(w, 500, ValueMap{{"Title", "x"}});
  zqlog::DefaultLogger()->SetOutput({zqlog::StdoutWriter()});
  // The status went out before the body failed, so it stays as requested and the failure is
  // visible only in the log.
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(log->Text().find("Error while rendering template " + kShare +
                             "/templates/error.html: connection reset by peer"),
            std::string::npos)
      << log->Text();
  EXPECT_NE(log->Text().find("level=error"), std::string::npos) << log->Text();
}

}  // namespace
}  // namespace halyard::project
