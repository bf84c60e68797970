/*
 * Checks which handler a mode and Python version lead to, and which error comes back instead. The
 * dispatch test calls HandleRequest directly, without Authorize, on stub handlers that write their
 * own name, so the body shows who answered. The other test puts version texts through the runtime
 * check in a chosen order on one thread, because the check remembers its last answer per thread.
 */
#include "services/content/service.h"

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
#include "services/testing/response_recorder.h"

namespace halyard::services::content {
namespace {

using worker::apptypes::AppMode;

class Named final : public RequestHandler {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  Status HandleRequest(http::ResponseWriter& w, http::Request&, RequestEnv&) override {
    (void)w.Write(name_);
    return {};
  }

 private:
  std::string name_;
};

TEST(ContentService, DispatchesByModeBehindTheRuntimeGate) {
  auto handlers = std::make_shared<Handlers>();
  // brisca, tensorflow and proxied stay null; the 501 cases rely on the missing brisca.
  handlers->api = std::make_shared<Named>("api");
  handlers->rendered = std::make_shared<Named>("rendered");
  handlers->staticsite = std::make_shared<Named>("static");
  auto svc = NewService(common::NewEngineAppSpecAuthorizer(), handlers);

  struct Case {
    const char* name;
    AppMode mode;
    std::string py;
    bool hasParameters;
    bool configure;
    std::string served;  // the handler, or the error text
    int code;            // a descriptive error's code, 0 for a plain one
  };
  // The two configuring rows differ only in the Python version: with none the gate passes and the
  // null brisca handler gives 501, with 2.7.1 the gate gives 502 first. The same 2.7.1 without
  // configuring is served.
  const std::vector<Case> cases = {
      {"static ignores python", AppMode::Static, "2.7.18", false, false, "static", 0},
      {"old python dash", AppMode::PythonDash, "3.7.9", false, false, "Unsupported Content", 502},
      {"dash unknown python", AppMode::PythonDash, "unknown", false, false, "api", 0},
      {"dash no python", AppMode::PythonDash, "", false, false, "api", 0},
      {"parameterised document", AppMode::XdmStatic, "2.7.1", true, false, "rendered", 0},
      {"configuring document", AppMode::XdmStatic, "", true, true, "Unsupported Content", 501},
      {"configuring old python", AppMode::XdmStatic, "2.7.1", true, true, "Unsupported Content", 502},
      {"inactive handler", AppMode::Brisca, "", false, false, "Unsupported Content", 501},
      {"mode 0", AppMode::Unknown, "", false, false, "unknown content type: 0 (unknown)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = std::make_shared<worker::AppSpec>();
    spec->Mode = c.mode;
    spec->PyVersion = c.py;
    spec->HasParameters = c.hasParameters;
    spec->ConfigureParameters = c.configure;
    RequestEnv env;
    auto r = services::testing::NewRequest("GET", "/content/1/");
    // A fresh environment has no item yet, so the service has to decline it.
    EXPECT_FALSE(svc->CanHandle(r, env));
    env.AppSpec = spec;
    EXPECT_TRUE(svc->CanHandle(r, env));
    services::testing::ResponseRecorder w;
    Status s = svc->HandleRequest(w, r, env);
    if (s) {
      EXPECT_EQ(w.Body(), c.served);
      continue;
    }
    EXPECT_EQ(s.error().Message(), c.served);
    // The code can only be compared on a descriptive error; a plain one must belong to a case that
    // expects 0.
    if (const auto* d = errors::As<cerrors::DescriptiveError>(s.error())) {
      EXPECT_EQ(d->Code(), c.code);
    } else {
      EXPECT_EQ(c.code, 0);
    }
  }
}

// The order matters: the second 2.7.18 repeats the text just asked, while 3.11.4 and three return
// after other versions have replaced them, so a stale answer would show.
TEST(CheckUnsupportedRuntime, AnswersForEachVersionTextAskedInTurn) {
  struct Case {
    std::string py;
    std::string err;  // empty when supported
  } cases[] = {
      {"3.11.4", ""},
      {"2.7.18", "Orvane Halyard no longer supports Python 2."},
      {"2.7.18", "Orvane Halyard no longer supports Python 2."},
      {"3.7.9", "Orvane Halyard requires Python 3.8 or higher."},
      {"three", "three: invalid version"},
      {"3.11.4", ""},
      {"three", "three: invalid version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.py);
    worker::AppSpec spec;
    spec.PyVersion = c.py;
    Status s = CheckUnsupportedRuntime(spec);
    EXPECT_EQ(s ? std::string() : s.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace halyard::services::content
