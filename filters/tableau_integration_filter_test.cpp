/*
 * Drives the filter from outside, with a real store behind it and a recorder as the client. The
 * fixture creates a content item and an API key, and send passes one request through and reports
 * whether it reached the next filter, in what form, and what was answered. Since a refusal carries
 * no reason in its response, the tests read it from an in-memory debug log. The last test checks
 * which requests may be answered without blocking.
 */
#include "filters/tableau_integration_filter.h"

#include <gtest/gtest.h>

#include "project/project.h"
#include "services/testing/response_recorder.h"
#include "store/apikeys.h"
#include "store/testing/content_test_fixture.h"
#include "util/blocking.h"
#include "util/encoding.h"
#include "util/io.h"
#include "util/nlohmann_json.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"
#include "zqlog/test_support.h"

namespace halyard::filters {
namespace {

class TableauFilterTest : public store::testing::ContentTest {
 protected:
  // Turns off what SetUp enabled, so the debug region does not stay on for tests that run later.
  void TearDown() override {
    zqlog::Disable(38);
    ContentTest::TearDown();
  }
  void SetUp() override {
    ContentTest::SetUp();
    app_ = NewApp("predictor");
    store::APIKeyRecord k;
    k.Name = "analytics";
    k.UserId = owner_.Id;
    k.UserRole = "publisher";
    ASSERT_TRUE(store::CreateKey(*store_, k));
    // CreateKey fills in the key text, which the tests send as the basic-authentication password.
    key_ = k.Key;
    auto cfg = std::make_shared<config::Configuration>();
    cfg->Server.AppURIType = config::URIIdType("ID_AND_GUID");
    zqlog::Enable(38);
    // The logger is built on log_, so the reasons written by the filter can be searched
    // afterwards.
    auto f = NewTableauIntegrationFilter(
        std::make_shared<zqlog::DebugLogger>(zqlog::testing::NewTestLogger(log_, zqlog::LogLevelDebug), 38), store_,
        cfg);
    ASSERT_TRUE(f) << f.error().Message();
    filter_ = *f;
  }

  // What came of one request. seen and body have meaning only when passed is true.
  struct Outcome {
    bool passed = false;
    http::Request seen;
    std::string body;
    services::testing::ResponseRecorder w;
  };

  // Hands over a fully formed request and returns the outcome. An empty auth leaves the
  // Authorization header out instead of sending empty credentials.
  std::unique_ptr<Outcome> send(const std::string& method, const std::string& path, const std::string& agent,
                                const std::string& auth = "", const std::string& body = "") {
    auto out = std::make_unique<Outcome>();
    http::Request r;
    r.Method = method;
    r.Target = path;
    r.URL = *util::ParseRequestURI(path);
    r.Header.Set("User-Agent", agent);
    if (!auth.empty()) r.Header.Set("Authorization", "Basic " + util::Base64Encode(auth));
    r.body = std::make_shared<io::StringReader>(body);
    r.ContentLength = static_cast<int64_t>(body.size());
    services::RequestEnv env;
    // Stands in for the rest of the chain. The body is read here because the copied request shares
    // its reader, which can be consumed just once.
    auto next = [&out](http::ResponseWriter&, http::Request& req, services::RequestEnv&) -> Status {
      out->passed = true;
      out->seen = req;
      char buf[4096];
      // Bytes that arrive together with the end of file are still appended; the break stops on an
      // empty read without an error.
      for (io::IOResult got = req.Body().Read(buf); got.n > 0 || !got.err; got = req.Body().Read(buf)) {
        out->body.append(buf, got.n);
        if (got.n == 0) break;
      }
      return {};
    };
    // Refusals count as success too, so a case that ends in a returned error cannot go through
    // send.
    EXPECT_TRUE(filter_(out->w, r, env, next));
    return out;
  }

  // The script is pasted in unescaped, so it must not contain quotes or backslashes. The compact
  // form with sorted keys is what the filter's encoder writes, which lets a test compare whole
  // bodies as text.
  std::string evaluateAs(const std::string& script) { return R"({"data":{"a":[1,2]},"script":")" + script + R"("})"; }

  std::shared_ptr<zqlog::testing::MemoryWriter> log_ = std::make_shared<zqlog::testing::MemoryWriter>();
  store::AppRecord app_;
  std::string key_;
  services::Filter filter_;
};

// The first two cases have the right method and path but another agent. The others have the right
// agent but a wrong method or a path that is merely similar, such as "/info/".
TEST_P(TableauFilterTest, RequestsNotFromTheProductOrNotItsTwoPassOn) {
  struct {
    std::string method, path, agent;
  } cases[] = {
      {"GET", "/info", "curl/8.0"},        {"POST", "/evaluate", "python-requests"}, {"GET", "/evaluate", "Tableau"},
      {"POST", "/info", "Tableau"},        {"GET", "/info/", "Tableau"},            {"GET", "/x/info", "Tableau"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.agent);
    EXPECT_TRUE(send(c.method, c.path, c.agent)->passed);
  }
}

// The odd capitals in the agent show that its case does not matter. The body is compared byte for
// byte, so a change of indentation or key order in the template fails here.
TEST_P(TableauFilterTest, InfoIsAnsweredWithTabIndentedJSON) {
  auto out = send("GET", "/info", "TabLeau Desktop 2024");
  EXPECT_FALSE(out->passed);
  EXPECT_EQ(out->w.Code(), 200);
  EXPECT_EQ(out->w.Sent().Get("Content-Type"), "application/json");
  EXPECT_EQ(out->w.Body(), "{\n\t\"description\": \"Orvane Halyard\",\n\t\"creation_time\": \"0\",\n\t\"state_path\": "
                           "\"d:\\\\path\\\\to\\\\folder\",\n\t\"server_version\": \"" + project::Version() +
                           "\",\n\t\"name\": \"Orvane Halyard\",\n\t\"versions\": {\n\t\t\"v1\": {\n\t\t\t\"features\": "
                           "{\n\t\t\t\t\"authentication\": {\n\t\t\t\t\t\"required\": true,\n\t\t\t\t\t\"methods\": {\n"
                           "\t\t\t\t\t\t\"basic-auth\": {}\n\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}");
}

// Each case is refused by a later check than the one before, in the order the filter makes them.
// The third has both a bad key and a bad body and must give 401, which shows that the key is
// checked before the body is parsed. The user name is compared with case, unlike the agent.
TEST_P(TableauFilterTest, EvaluateRefusalsComeInOrderWithABareStatus) {
  const std::string content = "/content/" + app_.Guid.String();
  const std::string user = "kelbrook-halyard:" + key_;
  struct {
    std::string auth, body;
    int code;
    std::string reason;
  } cases[] = {
      {"", evaluateAs(content + "/predict"), 401, "request does not contain basic authentication header"},
      {"Kelbrook-Halyard:" + key_, evaluateAs(content + "/predict"), 401, "basic authentication username != "},
      {"kelbrook-halyard:" + std::string(32, 'x'), "not json", 401, "invalid API key"},
      {user, "not json", 400, "failed to decode request body as JSON"},
      {user, R"({"data":1})", 400, "key in JSON object body is missing."},
      {user, R"({"script":5})", 400, "value in JSON object body is not a string."},
      {user, evaluateAs("/evaluate"), 400, "cannot overlap with reserved path of /evaluate."},
      {user, evaluateAs("/info/x"), 400, "cannot overlap with reserved path of /info."},
      {user, evaluateAs("/nowhere/predict"), 400, "does not match any application paths on this server."},
      {user, evaluateAs(content + "/evaluate"), 400, "adjusted target path overlaps with reserved path of /evaluate."},
      {user, evaluateAs(content + "/information"), 400, "adjusted target path overlaps with reserved path of /info."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // log_ grows over the whole test, so only text added after this point is searched; a reason
    // left by an earlier case must not count.
    const size_t before = log_->Text().size();
    auto out = send("POST", "/evaluate", "Tableau", c.auth, c.body);
    EXPECT_FALSE(out->passed);
    EXPECT_EQ(out->w.Code(), c.code);
    // The status is the whole answer, and the reason must not reach the client.
    EXPECT_EQ(out->w.Body(), "");
    EXPECT_NE(log_->Text().substr(before).find(c.reason), std::string::npos) << log_->Text().substr(before);
  }
}

// The last segment of the route is replaced by "evaluate": ".../a/predict" goes to
// ".../a/evaluate". The query moves to the new URL and also stays in the script value, from which
// the content prefix is cut.
TEST_P(TableauFilterTest, EvaluateGoesToTheEvaluateEndpointBesideTheRoute) {
  const std::string content = "/content/" + app_.Guid.String();
  struct {
    std::string script, path, query, adjusted;
  } cases[] = {
      {content + "/predict?x=1", content + "/evaluate", "x=1", "/predict?x=1"},
      {content + "/a/predict", content + "/a/evaluate", "", "/a/predict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = send("POST", "/evaluate", "tableau", "kelbrook-halyard:" + key_, evaluateAs(c.script));
    ASSERT_TRUE(out->passed) << out->w.Code();
    EXPECT_EQ(out->seen.URL.Path, c.path);
    EXPECT_EQ(out->seen.URL.RawQuery, c.query);
    EXPECT_EQ(out->seen.Header.Get("Authorization"), "Key " + key_);
    EXPECT_EQ(out->seen.Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(out->seen.Header.Get("X-HLX-TABLEAU-EXTENSION"), "1");
    // Covers the untouched "data" member as well as the new script value.
    EXPECT_EQ(out->body, R"({"data":{"a":[1,2]},"script":")" + c.adjusted + R"("})");
    // Had the length of the received body been kept, it would be too large by the length of the
    // cut prefix.
    EXPECT_EQ(out->seen.ContentLength, static_cast<int64_t>(out->body.size()));
  }
}

TEST_P(TableauFilterTest, OnlyAnEvaluateRequestLeavesTheIOThread) {
  // Covers the whole test, so the first two requests must pass without needing to block.
  util::NonBlockingScope io;
  EXPECT_TRUE(send("GET", "/content/x/", "Tableau")->passed);
  EXPECT_EQ(send("GET", "/info", "Tableau")->w.Code(), 200);
  // Built by hand because send expects the filter to succeed, and here it must return an error. No
  // credentials are set: a 401 would mean they were looked at before the request was handed back.
  http::Request r;
  r.Method = "POST";
  r.URL = *util::ParseRequestURI("/evaluate");
  r.Header.Set("User-Agent", "Tableau");
  services::RequestEnv env;
  services::testing::ResponseRecorder w;
  auto next = [](http::ResponseWriter&, http::Request&, services::RequestEnv&) -> Status { return {}; };
  auto st = filter_(w, r, env, next);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), util::ErrWouldBlock));
  // Nothing may have been written, or the request could not be run again where blocking is
  // allowed.
  EXPECT_FALSE(w.Wrote());
}

HALYARD_INSTANTIATE_BACKENDS(TableauFilterTest);

}  // namespace
}  // namespace halyard::filters
