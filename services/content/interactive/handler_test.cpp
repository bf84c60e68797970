/*
 * Runs the interactive handler against a fake registry, worker and credentials, and runs
 * discoverIndex against real temporary directories. Requests go through the inherited server with
 * send, or straight to HandleRequest with a recorder. The fixture fields hold the state a request
 * depends on, and the tests change them between requests, so the order of statements within a test
 * matters. The configuration is shared by the whole process, so the fixture installs its own and
 * puts the earlier one back.
 */
#include "services/content/interactive/handler.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "services/content/api/testing_fakes.h"
#include "services/testing/response_recorder.h"
#include "util/testing/fs.h"

namespace halyard::services::content::interactive {
namespace {

namespace fs = std::filesystem;
using api::fakes::codeOf;
using api::fakes::seenHeader;
using api::fakes::verifiedClaims;
using worker::apptypes::AppMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class InteractiveHandlerTest : public api::fakes::ProxyHandlerTest {
 protected:
  // The configuration, mode_ and appDir_ are set before the base SetUp, so they are in place when
  // it brings up the server and handler.
  void SetUp() override {
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg.has_value());
    cfg_ = *cfg;
    cfg_->Server.Address = "https://pub.example";
    // Taken before SetConfig replaces it, as TearDown needs it to restore the process-wide
    // configuration.
    previous_ = config::Config();
    config::SetConfig(cfg_);
    mode_ = AppMode::Brisca;
    appDir_ = dir_.path();
    ProxyHandlerTest::SetUp();
  }
  void TearDown() override {
    ProxyHandlerTest::TearDown();
    // Restored after the base TearDown, so that whatever it shuts down still sees the
    // configuration it ran with.
    config::SetConfig(previous_);
  }
  std::shared_ptr<RequestHandler> makeHandler() override {
    return NewHandler(logger_, creds_, registry_, nullptr, engine_, "SAMEORIGIN", "https://pub.example", false);
  }
  // Creates entries in dir_: a name ending in "/" becomes a directory, any other a file holding
  // its own name. "INDEX.HTML" gets the body "<p>INDEX.HTML</p>", so a response shows which file
  // it came from. Names must not be empty, since back() reads the last character.
  void files(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      if (n.back() == '/') {
        fs::create_directories(dir_.path() + "/" + n);
      } else {
        std::ofstream(dir_.path() + "/" + n) << "<p>" << n << "</p>";
      }
    }
  }

  util::testing::TempDir dir_;
  // The tests switch OAuthIntegrationsEnabled through this pointer after SetConfig, without
  // installing the configuration again.
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  bool engine_ = false;
};

TEST_F(InteractiveHandlerTest, PathsOutsideThePrefixAreNotFoundWithoutAskingForAWorker) {
  // With the prefix "/content/abc", the first path shares its characters but goes on with "d"
  // instead of "/", and the last stops one character short. A bare starts_with would let the first
  // one through.
  for (const char* path : {"/content/abcd/x", "/other/", "/content/ab"}) {
    SCOPED_TRACE(path);
    RequestEnv env;
    auto spec = std::make_shared<worker::AppSpec>();
    spec->Mode = AppMode::Brisca;
    spec->Prefix = "/content/abc";
    env.AppSpec = spec;
    http::Request r;
    r.URL = *util::ParseRequestURI(path);
    testing::ResponseRecorder w;
    auto st = handler_->HandleRequest(w, r, env);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 404);
    EXPECT_EQ(st.error().Message(), "App Not Found");
  }
  // The registry notes each path it is asked to serve, so an empty list shows that the refusal
  // came first.
  EXPECT_TRUE(registry_->paths.empty());
}

TEST_F(InteractiveHandlerTest, WorkerGetsTheBriscaHeadersOnlyAndIsReleasedOnce) {
  // The prefix without a trailing slash is requested on purpose: it must reach the worker as "/".
  // The secrets and credentials sent here must be replaced or dropped, not passed on beside the
  // real ones.
  std::string got = send(
      "GET /content/abc HTTP/1.1\r\nHost: h\r\nBrisca-Shared-Secret: forged\r\nHalyard-Shared-Secret: forged\r\n"
      "Brisca-Server-Credentials: {\"user\":\"admin\"}\r\nConnection: close\r\n\r\n");
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(seenHeader(got, "Brisca-Shared-Secret"), ElementsAre("s3"));
  // ElementsAre() without arguments matches an empty list, so the header must be absent
  // altogether.
  EXPECT_THAT(seenHeader(got, "Halyard-Shared-Secret"), ElementsAre());
  EXPECT_THAT(seenHeader(got, "Brisca-Server-Credentials"), ElementsAre(R"({"user":"ann","groups":[]})"));
  send("GET /content/abc/session/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The server's threads write paths, so it is read under the registry's own lock.
  std::lock_guard lock(registry_->mu);
  EXPECT_THAT(registry_->paths, ElementsAre("/", "/session/x"));
}

TEST_F(InteractiveHandlerTest, FailuresAfterTheWorkerReleaseItAndAnUnreachableOneIs502) {
  creds_->fail = true;
  EXPECT_THAT(send("GET /content/abc/ HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 500 "));
  creds_->fail = false;
  cfg_->Applications.OAuthIntegrationsEnabled = true;
  store::UserRecord u;
  // Without a confirmed user no token would be made, and the bad secret below would go unnoticed.
  u.Confirmed = true;
  user_ = u;
  // This secret makes signing fail, which must answer 500 after a worker has been obtained.
  worker_->jobSecret = "short";
  EXPECT_THAT(send("GET /content/abc/ HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 500 "));
  EXPECT_THAT(log_->Text(), HasSubstr("Unable to generate signed user session token: "));
  // Without a user the token step is skipped, so the request gets as far as connecting to the
  // worker.
  user_.reset();
  worker_ = std::make_shared<api::fakes::fakeWorker>("127.0.0.1:1");
  // The registry has its own pointer to the worker, so changing worker_ alone would leave the old
  // one in use.
  registry_->worker = worker_;
  EXPECT_THAT(send("GET /content/abc/ HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
}

TEST_F(InteractiveHandlerTest, OnlyAConfirmedViewerWithIntegrationsOnGetsASessionToken) {
  struct row {
    const char* name;
    bool integrations;
    std::optional<bool> confirmed;  // none: anonymous
    bool token;
  };
  const row rows[] = {{"confirmed", true, true, true},
                      {"unconfirmed", true, false, false},
                      {"anonymous", true, std::nullopt, false},
                      {"integrations off", false, true, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cfg_->Applications.OAuthIntegrationsEnabled = r.integrations;
    // Clears the user of the row before, or the anonymous row would run as "unconfirmed".
    user_.reset();
    if (r.confirmed) {
      store::UserRecord u;
      u.Confirmed = *r.confirmed;
      u.Guid = *store::GUIDFromString("6F7B8C0E-5A3D-4C1E-9F2A-0123456789AB");
      user_ = u;
    }
    // The client sends a token header of its own in each row. Where no token is due, a count of 0
    // shows that it was removed; where one is due, a count of 1 shows that it was replaced.
    auto tokens = seenHeader(
        send("GET /content/abc/ HTTP/1.1\r\nHost: h\r\nOrvane-Halyard-User-Session-Token: forged\r\n\r\n"),
        "Orvane-Halyard-User-Session-Token");
    // An ASSERT, because tokens[0] is read below and must exist.
    ASSERT_EQ(tokens.size(), r.token ? 1u : 0u);
    if (r.token) {
      auto claims = verifiedClaims(tokens[0], worker_->jobSecret);
      EXPECT_EQ(claims["iss"], "https://pub.example");
      // The Guid was parsed from upper-case text, while the claim carries it in lower case.
      EXPECT_EQ(claims["sub"], "6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab");
      EXPECT_EQ(claims["app"], 42);
    }
  }
}

TEST(DiscoverIndex, FindsTheIndexPageAndThePrimaryMarkdown) {
  struct row {
    std::vector<std::string> files;
    std::string indexHTML;
    bool primary;
  };
  // Names match whatever their case, but indexHTML keeps the spelling on disk. A "report.xdm" is
  // primary beside "server.R" and not without it. Directories count for nothing, as "index.html/"
  // and "server.r/" show, and "index.xdm.bak" fails because the extension must come last.
  const row rows[] = {
      {{"Index.XDM"}, "", true},
      {{"index.kv", "index.htm"}, "index.htm", true},
      {{"report.xdm", "INDEX.HTML"}, "INDEX.HTML", false},
      {{"report.xdm", "server.R", "index.html"}, "index.html", true},
      {{"report.xdm", "index.html/"}, "", false},
      {{"server.r/", "notes.kvd"}, "", false},
      {{"index.xdm.bak", "readme.txt"}, "", false},
  };
  for (const row& r : rows) {
    util::testing::TempDir dir;
    std::string trace;
    for (const auto& f : r.files) {
      trace += f + " ";
      if (f.back() == '/') {
        fs::create_directories(dir.path() + "/" + f);
      } else {
        std::ofstream(dir.path() + "/" + f) << "x";
      }
    }
    SCOPED_TRACE(trace);
    auto got = discoverIndex(dir.path());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->indexHTML, r.indexHTML);
    EXPECT_EQ(got->hasPrimaryMarkdown, r.primary);
  }
  // A directory that cannot be read is an error, not an empty result.
  EXPECT_FALSE(discoverIndex("/nonexistent/content/dir"));
}

class EngineInteractiveHandlerTest : public InteractiveHandlerTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, because makeHandler passes engine_ by value and a later change
    // would not reach the handler.
    engine_ = true;
    InteractiveHandlerTest::SetUp();
  }
  // The answer, without waiting for a release that may not come.
  std::string get(const std::string& path) {
    util::testing::RawClient c(server_->Address());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string got = c.ReadResponse();
    c.Close();
    return got;
  }
};

TEST_F(EngineInteractiveHandlerTest, ADocumentWithoutPrimaryMarkdownServesItsIndexPageFromDisk) {
  mode_ = AppMode::XdmBrisca;
  files({"report.xdm", "INDEX.HTML"});
  std::string got = get("/content/abc/");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("<p>INDEX.HTML</p>"));
  // Still empty after a 200, so the page was sent without asking for a worker.
  EXPECT_TRUE(registry_->paths.empty());

  // Below the root, or in another mode, the worker answers.
  EXPECT_THAT(send("GET /content/abc/x HTTP/1.1\r\nHost: h\r\n\r\n"), HasSubstr("Brisca-Shared-Secret"));
  mode_ = AppMode::Brisca;
  EXPECT_THAT(send("GET /content/abc/ HTTP/1.1\r\nHost: h\r\n\r\n"), HasSubstr("Brisca-Shared-Secret"));

  // Neither page nor primary markdown: a warning, then the worker.
  mode_ = AppMode::XdmBrisca;
  fs::remove(dir_.path() + "/INDEX.HTML");
  // A directory under the page's name must not pass for the page, so discovery finds neither kind
  // of file.
  files({"index.html/"});
  EXPECT_THAT(send("GET /content/abc/ HTTP/1.1\r\nHost: h\r\n\r\n"), HasSubstr("Brisca-Shared-Secret"));
  EXPECT_THAT(log_->Text(), HasSubstr("detected neither an HTML nor a primary Markdown file"));

  // A directory that cannot be read fails the request.
  appDir_ = dir_.path() + "/missing";
  // Uses get, since this request fails before there is a worker to release.
  EXPECT_THAT(get("/content/abc/"), StartsWith("HTTP/1.1 500 "));
}

}  // namespace
}  // namespace halyard::services::content::interactive
