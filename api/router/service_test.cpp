/*
 * Drives the API service end to end: a fixture starts a real HTTP listener on loopback, sends
 * requests with the curl command, and compares a trimmed copy of each reply with an exact expected
 * text. Test headers decide which user, token or XSRF state the handler puts into the request
 * environment before it calls the service. Derived fixtures override one virtual factory method to
 * swap the endpoint makers or add a cross-origin policy, while listener and trimming stay the
 * same. Each test walks a table of named cases. The last tests need no listener and check path
 * matching, rewriting and a refused start-up directly.
 */
#include "api/router/service.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/router/endpoints.h"
#include "api/router/invoker/router_context.h"
#include "http/server.h"
#include "tasks/manager.h"
#include "util/testing/shell.h"

namespace halyard::api::router {
namespace {

// Runs a shell command; what it printed on both streams.
std::string run(const std::string& command) { return util::testing::RunShell(command + " 2>&1").output; }

// The API service behind a real listener. The authentication filters are
// not in front of it here: the test headers X-Test-User (a user id) and
// X-Test-XSRF-Failure stand in for what they would put in the environment.
class ApiServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves the method early; GoogleTest then skips the test body but still
  // runs TearDown, so server_ may be null there.
  void SetUp() override {
    RouteServices services;
    // The service shares this manager with the fixture, so a test can create a task directly in
    // manager_ and then poll it over HTTP.
    services.taskManager = manager_;
    // Called from SetUp and not from a constructor, because a virtual call during base
    // construction would not reach the override of a derived fixture.
    auto svc = makeService(services);
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    service_ = *svc;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real address
    // is read back from the server for base_.
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    // The handler captures this and uses service_ on every request, so the fixture has to outlive
    // the server.
    auto s = http::Serve(runtime_, std::move(*l), [this](http::ResponseWriter& w, http::Request& r) {
      // The text body sets this 401 apart from the API's own 401, which carries JSON with code 24.
      // The "not the API's" case relies on that difference.
      if (!ApiService::CanHandle(r.URL.Path)) {
        w.WriteHeader(401);
        (void)w.Write("not the API's");
        return;
      }
      services::RequestEnv env;
      // Without the header the environment gets no user, which makes the request anonymous. The
      // value must be a number, since std::stoll throws on anything else.
      if (std::string id = r.Header.Get("X-Test-User"); !id.empty()) {
        store::UserRecord u;
        u.Id = std::stoll(id);
        u.Confirmed = true;
        u.UserRole = "viewer";
        env.SetUser(u);
        env.AuthProvidedBy = "password";
      }
      env.XSRFFailure = r.Header.Get("X-Test-XSRF-Failure") == "1";
      // The header's value becomes the token's single scope, so "nameservice:read" grants exactly
      // that scope. A token can be sent without a user, which lets a test see whether the user
      // check is skipped.
      if (r.Header.Has("X-Test-Token")) env.SetServiceToken(auth::servicetoken::Info{1, "t", {r.Header.Get("X-Test-Token")}});
      (void)service_->Serve(env, w, r);
    });
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    base_ = "http://" + server_->Address();
  }
  // The production makers of the task endpoint only: the others need
  // services these tests do not build.
  virtual Result<std::shared_ptr<ApiService>> makeService(const RouteServices& services) {
    // A function-local static, so the filtering of the endpoint list runs once per process and the
    // vector outlives every service built from it.
    static const std::vector<EndpointMaker> tasksOnly = [] {
      std::vector<EndpointMaker> out;
      for (const EndpointMaker& m : EndpointList()) {
        if (m.package == "api/tasks/v1") out.push_back(m);
      }
      return out;
    }();
    return NewApiServiceWithEndpoints(services, tasksOnly, nullptr);
  }
  void TearDown() override {
    // The deadline gives requests in progress up to five seconds to finish, so a hanging one
    // cannot be waited for without limit.
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  // Status line, the headers that matter here, and the body, as curl shows them.
  std::string request(const std::string& args) {
    // The arguments go through a shell, so a URL with a query is put in single quotes by the
    // cases. The -i option prints the status line and headers before the body, which the loop
    // below depends on.
    std::string out = run("curl -s -i " + args);
    std::string kept;
    size_t pos = 0;
    bool inBody = false;
    while (pos < out.size()) {
      // The last line may lack a newline; npos then takes the rest of the text and moves pos to
      // the end, which stops the loop.
      size_t eol = out.find('\n', pos);
      std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      pos = eol == std::string::npos ? out.size() : eol + 1;
      // HTTP header lines end in CR LF. Without this the blank separator line would hold a lone CR
      // and the body would never be recognised.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Body lines are joined without their newlines, so a file holding "a,b" and "1,2" on two
      // lines is compared as "a,b1,2".
      if (inBody) {
        kept += line;
        continue;
      }
      // The first empty line ends the headers and is kept as one newline. A reply without a body
      // therefore ends in an empty line, as the HEAD, 304 and preflight expectations do.
      if (line.empty()) {
        inBody = true;
        kept += "\n";
        continue;
      }
      // Matches by case-sensitive prefix, so "Access-Control" covers the whole family of those
      // headers. Headers that vary between runs, such as Date, are dropped. Nothing is sorted:
      // expected texts must list the headers in the order they are sent, which is alphabetical.
      for (std::string_view h : {"HTTP/", "Cache-Control", "Pragma", "Expires", "Content-Type", "X-Deprecated",
                                 "Access-Control", "Vary", "Content-Range", "Content-Disposition"}) {
        if (line.starts_with(h)) kept += line + "\n";
      }
    }
    return kept;
  }

  // Members are destroyed in reverse order, so the server goes before the service, the task
  // manager and the runtime it works with. Keep this order when adding members.
  std::shared_ptr<http::Runtime> runtime_ = http::NewRuntime(2);
  std::shared_ptr<::halyard::tasks::Manager> manager_ = ::halyard::tasks::NewManager();
  std::shared_ptr<ApiService> service_;
  std::shared_ptr<http::Server> server_;
  std::string base_;
};

// Error replies and results alike.
constexpr std::string_view kNoCache =
    "Cache-Control: no-cache, no-store, must-revalidate\nContent-Type: application/json; charset=utf-8\n"
    "Expires: 0\nPragma: no-cache\n";

TEST_F(ApiServiceTest, RequestsOverLoopback) {
  // The task belongs to user 7; the cases poll it as 7 and as 8 to see both the result and the
  // ownership refusal.
  auto task = *manager_->NewTask(7);
  const std::string notFound = "HTTP/1.1 404 Not Found\nContent-Type: text/plain; charset=utf-8\n\n404 page not found";
  const std::string unauthenticated =
      "HTTP/1.1 401 Unauthorized\n" + std::string(kNoCache) +
      "\n{\"code\":24,\"error\":\"The requested operation requires authentication.\",\"payload\":null}";
  // Task "x" does not exist, yet an anonymous poll gets 401, because the user check comes before
  // the lookup. A method the path lacks gives 404 and not 405. The own-task URL ends in
  // "/?first=0", which shows that the slash is removed while the query survives. For the wait
  // parameter 20 is the largest value allowed, so 21 is the first one refused.
  const struct {
    std::string name, args, want;
  } cases[] = {
      {"anonymous poll", base_ + "/__api__/v1/tasks/x", unauthenticated},
      {"trailing slashes", base_ + "/__api__/v1/tasks/x//", unauthenticated},
      {"unknown API path", base_ + "/__api__/v1/nothing-here", notFound},
      {"method the path lacks", "-X POST " + base_ + "/__api__/v1/tasks/x", notFound},
      {"HEAD not listed", "-I " + base_ + "/__api__/v1/tasks/x", notFound.substr(0, notFound.find("\n\n") + 1) + "\n"},
      {"switched-off route", base_ + "/__api__/v1/content/6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab/share", notFound},
      {"inactive route", base_ + "/__api__/v1/content", notFound},
      {"not the API's", base_ + "/__api__", "HTTP/1.1 401 Unauthorized\nContent-Type: text/plain; charset=utf-8\n\nnot the API's"},
      {"XSRF mismatch", "-H 'X-Test-User: 7' -H 'X-Test-XSRF-Failure: 1' " + base_ + "/__api__/v1/tasks/" + task->Id,
       "HTTP/1.1 403 Forbidden\n" + std::string(kNoCache) +
           "\n{\"code\":92,\"error\":\"XSRF token mismatch\",\"payload\":null}"},
      {"someone else's task", "-H 'X-Test-User: 8' " + base_ + "/__api__/v1/tasks/" + task->Id,
       "HTTP/1.1 403 Forbidden\n" + std::string(kNoCache) +
           "\n{\"code\":10,\"error\":\"The requested object doesn't belong to you.\",\"payload\":null}"},
      {"own task", "-H 'X-Test-User: 7' '" + base_ + "/__api__/v1/tasks/" + task->Id + "/?first=0'",
       "HTTP/1.1 200 OK\n" + std::string(kNoCache) + "\n{\"id\":\"" + task->Id +
           "\",\"output\":[],\"result\":null,\"finished\":false,\"code\":0,\"error\":\"\",\"last\":0}"},
      {"bound refused", "-H 'X-Test-User: 7' '" + base_ + "/__api__/v1/tasks/" + task->Id + "?wait=21'",
       "HTTP/1.1 400 Bad Request\n" + std::string(kNoCache) +
           "\n{\"code\":25,\"error\":\"The parameter wait=21 is greater than the allowed maximum 20\",\"payload\":null}"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the trace puts the case name into
  // the failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(c.args), c.want);
  }
}

// An endpoint whose behaviour the query chooses: fail=<code> fails its path
// check with that API error, cc=<value> sets Cache-Control on its result.
class probeEndpoint final : public invoker::BasicLayeredEndpoint {
 public:
  // Fails for an anonymous request, which the deprecated-failure case sees as code 24. On a route
  // with a scope, a token holding that scope gets past this check without a user.
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  // Reads the query into members that Handle uses later, so it has to run first. "fail" is tested
  // before the others and wins over them; its value must be a number, because std::stoi throws
  // otherwise.
  Status CheckPath(const Context& ctx) override {
    if (auto f = apicontext::StringQueryVal(ctx, "fail")) return std::unexpected(NewApiUserError(std::stoi(*f)));
    if (auto cc = apicontext::StringQueryVal(ctx, "cc")) cacheControl_ = *cc;
    if (auto file = apicontext::StringQueryVal(ctx, "file")) file_ = *file;
    return {};
  }
  ApiResult Handle() override {
    // A file result returns at once, so "cc" has no effect when "file" is given too.
    if (!file_.empty()) return FileResult(file_, "");
    ApiResult r;
    r.Json = Value(ValueMap{{"ok", true}});
    if (!cacheControl_.empty()) r.AddHeader("Cache-Control", cacheControl_);
    return r;
  }

 private:
  apicontext::DemandsUser user_;
  std::string cacheControl_;
  std::string file_;
};

// Setup and Authorize accept everything, so a refusal seen on this route would have to come from
// the router around it.
class probeRaw final : public invoker::RawInvoker {
 public:
  Status Setup(const Context&) override { return {}; }
  Status Authorize() override { return {}; }
  // Writes the reply itself instead of returning a result. The body uses the value of the last
  // path parameter, so a request for ".../jobs/k9/tail" gives "raw k9"; the route must have at
  // least one parameter, as back() on an empty list is undefined.
  void Handle(RouterContext& rc) override {
    rc.Writer->SetHeader("Content-Type", "text/plain");
    rc.Writer->WriteHeader(200);
    (void)rc.Writer->Write("raw " + rc.Params.back().second);
  }
};

// Hands over the bare layered factory, leaving it to the route table to turn it into an invoker.
Result<AnyFactory> layeredProbe(const RouteServices&, SharedObjects&) {
  return AnyFactory(invoker::LayeredEndpointFactory([] { return std::make_unique<probeEndpoint>(); }));
}
// Wraps the same probe into an invoker factory beforehand, for a row that expects an invoker and
// not a layered endpoint.
Result<AnyFactory> invokerProbe(const RouteServices&, SharedObjects&) {
  return AnyFactory(invoker::NewLayeredEndpointFactory([] { return std::make_unique<probeEndpoint>(); }));
}
Result<AnyFactory> rawProbe(const RouteServices&, SharedObjects&) {
  return AnyFactory(invoker::RawInvokerFactory([] { return std::make_unique<probeRaw>(); }));
}

// Package and endpoint name together pick the route table row that a probe serves, so both must
// match the table's spelling. Rows not listed stay inactive and answer 404, which the inactive
// legacy route case checks.
const EndpointMaker kProbes[] = {
    {"api/examples", "listExamplesEndpoint", layeredProbe},             // V layered, deprecated
    {"api/apps/v1", "getEndpoint", layeredProbe},                       // V layered
    {"api/parameters", "getControlsEndpoint", layeredProbe},            // L plain, layered adapter
    {"api/apps/v0", "getImageEndpoint", invokerProbe},                  // L forgeable auth-cached
    {"api/jobs/v1", "tailEndpoint", rawProbe},                          // V forgeable raw
    {"api/nameservice/users/v1", "getEndpoint", layeredProbe},          // V layered, scope
    {"api/bundles/v1", "downloadEndpoint", layeredProbe},               // V forgeable, HEAD and GET
};

class RouteKindsTest : public ApiServiceTest {
 protected:
  Result<std::shared_ptr<ApiService>> makeService(const RouteServices& services) override {
    return NewApiServiceWithEndpoints(services, kProbes, nullptr);
  }
};

// The endpoints are the same few probes throughout, so differences between the replies come from
// the route's kind, its wrappers and its group.
TEST_F(RouteKindsTest, KindsWrappersAndGroups) {
  const std::string guid = "6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab";
  const std::string user = "-H 'X-Test-User: 7' ";
  const std::string xsrf = "-H 'X-Test-XSRF-Failure: 1' ";
  const std::string okNoCache = "HTTP/1.1 200 OK\n" + std::string(kNoCache) + "\n{\"ok\":true}";
  // The same fail=19 gives 403 with code 19 under /v1/ but 404 with code 4 on the older path,
  // which hides that the object exists. An XSRF failure stops the layered route with code 92,
  // while the forgeable and auth-cached ones answer 200. A token lacking the scope gets code 22;
  // one holding it succeeds although no user is sent.
  const struct {
    std::string name, args, want;
  } cases[] = {
      {"deprecated without replacement", user + base_ + "/__api__/v1/examples",
       "HTTP/1.1 200 OK\n" + std::string(kNoCache) + "X-Deprecated-Endpoint: n/a\n\n{\"ok\":true}"},
      {"deprecated failure carries the header too", base_ + "/__api__/v1/examples",
       "HTTP/1.1 401 Unauthorized\n" + std::string(kNoCache) +
           "X-Deprecated-Endpoint: n/a\n\n"
           "{\"code\":24,\"error\":\"The requested operation requires authentication.\",\"payload\":null}"},
      {"layered route tests XSRF", user + xsrf + base_ + "/__api__/v1/content/" + guid,
       "HTTP/1.1 403 Forbidden\n" + std::string(kNoCache) +
           "\n{\"code\":92,\"error\":\"XSRF token mismatch\",\"payload\":null}"},
      {"versioned 19 stays 19", user + "'" + base_ + "/__api__/v1/content/" + guid + "?fail=19'",
       "HTTP/1.1 403 Forbidden\n" + std::string(kNoCache) +
           "\n{\"code\":19,\"error\":\"You don't have permission to access this item.\",\"payload\":null}"},
      {"legacy 19 answers as 4", user + "'" + base_ + "/__api__/content/" + guid + "/controls?fail=19'",
       "HTTP/1.1 404 Not Found\n" + std::string(kNoCache) +
           "\n{\"code\":4,\"error\":\"The requested object does not exist.\",\"payload\":null}"},
      {"inactive legacy route", user + base_ + "/__api__/content/failed",
       "HTTP/1.1 404 Not Found\nContent-Type: text/plain; charset=utf-8\n\n404 page not found"},
      {"auth-cached", user + xsrf + base_ + "/__api__/applications/3/image",
       "HTTP/1.1 200 OK\nCache-Control: private, must-revalidate, no-cache, max-age=0\n"
       "Content-Type: application/json; charset=utf-8\nX-Deprecated-Endpoint: /content/{guid}/__thumbnail__\n\n{\"ok\":true}"},
      {"result's Cache-Control wins", user + "'" + base_ + "/__api__/v1/content/" + guid + "?cc=max-age=5'",
       "HTTP/1.1 200 OK\nCache-Control: max-age=5\nContent-Type: application/json; charset=utf-8\nExpires: 0\n"
       "Pragma: no-cache\n\n{\"ok\":true}"},
      {"forgeable raw ignores XSRF", xsrf + base_ + "/__api__/v1/content/" + guid + "/jobs/k9/tail",
       "HTTP/1.1 200 OK\nCache-Control: no-cache, no-store, must-revalidate\nContent-Type: text/plain\nExpires: 0\n"
       "Pragma: no-cache\n\nraw k9"},
      {"forgeable HEAD where listed", "-I " + user + xsrf + base_ + "/__api__/v1/content/" + guid + "/bundles/1/download",
       "HTTP/1.1 200 OK\n" + std::string(kNoCache) + "\n"},
      {"token without the scope", "-H 'X-Test-Token: other' " + base_ + "/__api__/v1/nameservice/users",
       "HTTP/1.1 403 Forbidden\n" + std::string(kNoCache) +
           "\n{\"code\":22,\"error\":\"You don't have permission to perform this operation.\",\"payload\":null}"},
      {"token with the scope skips the user check", "-H 'X-Test-Token: nameservice:read' " + base_ +
       "/__api__/v1/nameservice/users", okNoCache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(c.args), c.want);
  }
}

TEST_F(RouteKindsTest, FileResultsAnswerRangesAndConditionalRequests) {
  // A writable array and not a string literal, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/api-file-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/report.csv";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the first request. The content is 8 bytes long, the total that the Content-Range
  // headers show.
  std::ofstream(path) << "a,b\n1,2\n";
  // Opens a single quote that every case closes after appending the file path, so the shell sees
  // the whole URL as one word.
  const std::string url = "'" + base_ + "/__api__/v1/content/6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab/bundles/1/download?file=";
  const std::string user = "-H 'X-Test-User: 7' ";
  const std::string head = "Cache-Control: no-cache, no-store, must-revalidate\nContent-Disposition: attachment; "
                           "filename=\"report.csv\"\n";
  const struct {
    std::string name, args, want;
  } cases[] = {
      {"whole file", user + url + path + "'",
       "HTTP/1.1 200 OK\n" + head + "Content-Type: text/csv; charset=utf-8\nExpires: 0\nPragma: no-cache\n\na,b1,2"},
      {"one range", user + "-H 'Range: bytes=4-6' " + url + path + "'",
       "HTTP/1.1 206 Partial Content\n" + head +
           "Content-Range: bytes 4-6/8\nContent-Type: text/csv; charset=utf-8\nExpires: 0\nPragma: no-cache\n\n1,2"},
      {"range past the end", user + "-H 'Range: bytes=99-' " + url + path + "'",
       "HTTP/1.1 416 Range Not Satisfiable\n" + head +
           "Content-Range: bytes */8\nContent-Type: text/plain; charset=utf-8\nExpires: 0\nPragma: no-cache\n\n"
           "invalid range: failed to overlap"},
      {"not modified", user + "-H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT' " + url + path + "'",
       "HTTP/1.1 304 Not Modified\n" + head + "Expires: 0\nPragma: no-cache\n\n"},
      {"missing file", user + url + dir + "/gone.csv'",
       "HTTP/1.1 404 Not Found\nCache-Control: no-cache, no-store, must-revalidate\nContent-Disposition: attachment; "
       "filename=\"gone.csv\"\nContent-Type: text/plain; charset=utf-8\nExpires: 0\nPragma: no-cache\n\n"
       "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(c.args), c.want);
  }
  // Reached even after failed cases, since the loop uses EXPECT and does not leave the test.
  std::filesystem::remove_all(dir);
}

class CorsTest : public ApiServiceTest {
 protected:
  Result<std::shared_ptr<ApiService>> makeService(const RouteServices& services) override {
    // Copies the services because the parameter is const, adds a policy with one allowed origin,
    // then calls the base version by its qualified name to keep the task endpoints.
    RouteServices withCors = services;
    withCors.cors = services::cors::NewCORSHelper(nullptr, "", "", "", "", {"https://app.example"});
    return ApiServiceTest::makeService(withCors);
  }
};

TEST_F(CorsTest, PreflightsAllowedOriginsAndRefusals) {
  const std::string poll = base_ + "/__api__/v1/tasks/x";
  // Leaves out the status line, so that the allowed-origin case can put its Access-Control headers
  // in front and insert Vary after the caching headers; substr cuts off the caching part already
  // written.
  const std::string unauthenticated =
      std::string(kNoCache) + "\n{\"code\":24,\"error\":\"The requested operation requires authentication.\","
      "\"payload\":null}";
  // An allowed origin gets its headers even on a 401, so a browser script can read the error. A
  // refused origin gets a bare 403 before the user check. The server's own origin passes without
  // being on the list and gets no Access-Control headers. The preflight is answered with 204 and
  // needs no user.
  const struct {
    std::string name, args, want;
  } cases[] = {
      {"no origin", poll, "HTTP/1.1 401 Unauthorized\n" + unauthenticated},
      {"allowed origin", "-H 'Origin: https://app.example' " + poll,
       "HTTP/1.1 401 Unauthorized\nAccess-Control-Allow-Credentials: true\n"
       "Access-Control-Allow-Origin: https://app.example\n" + std::string(kNoCache) + "Vary: Origin\n" +
           unauthenticated.substr(kNoCache.size())},
      {"refused origin", "-H 'Origin: https://evil.example' " + poll, "HTTP/1.1 403 Forbidden\n\n"},
      {"same origin", "-H 'Origin: " + base_ + "' " + poll, "HTTP/1.1 401 Unauthorized\n" + unauthenticated},
      {"preflight", "-X OPTIONS -H 'Origin: https://app.example' -H 'Access-Control-Request-Method: POST' " + poll,
       "HTTP/1.1 204 No Content\nAccess-Control-Allow-Credentials: true\n"
       "Access-Control-Allow-Headers: Origin,Content-Length,Content-Type,Authorization\n"
       "Access-Control-Allow-Methods: GET,POST,PUT,PATCH,DELETE,HEAD\nAccess-Control-Allow-Origin: https://app.example\n"
       "Access-Control-Max-Age: 43200\nVary: Origin\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(c.args), c.want);
  }
}

TEST(ApiService, PathHandlingAndRewrites) {
  // The prefix includes its final slash: "/__api__" alone is not handled, and "/__api__x/" does
  // not pass as a similar name.
  EXPECT_FALSE(ApiService::CanHandle("/__api__"));
  EXPECT_TRUE(ApiService::CanHandle("/__api__/"));
  EXPECT_FALSE(ApiService::CanHandle("/__api__x/"));
  // Slashes are removed before matching, so "/v1/groups/remote//" below the prefix still becomes
  // "/v1/search/groups". The whole path must match: an extra "/x" or a capital "Users" leaves it
  // as it is.
  const struct {
    std::string in, want;
  } cases[] = {
      {"/__api__/users/current", "/__api__/me/ide"},
      {"/__api__/users/current/", "/__api__/me/ide"},
      {"/__api__/users/current/x", "/__api__/users/current/x"},
      {"/__api__/v1/users/remote", "/__api__/v1/search/users"},
      {"/__api__/v1/groups/remote//", "/__api__/v1/search/groups"},
      {"/__api__/v1/Users/remote", "/__api__/v1/Users/remote"},
      {"/__api__/v1/tasks/x///", "/__api__/v1/tasks/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlRewrite(c.in), c.want) << c.in;
}

// With every service missing, construction returns an error instead of a service that fails later
// on a request. The message names the missing service and the endpoint that needs it.
TEST(ApiService, ActiveRouteWithoutItsServiceIsAStartUpError) {
  auto svc = NewApiService(RouteServices{}, nullptr);
  // Must be an ASSERT, because calling error() on a result that holds a value is undefined.
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().Message(),
            "API route setup: the store is needed by api/apps/v1 listEndpoint but was not given");
}

}  // namespace
}  // namespace halyard::api::router
