#include "api/router/service.h"

#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "http/server.h"
#include "tasks/manager.h"

namespace halyard::api::router {
namespace {

// Runs a shell command; what it printed.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "";
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The API service behind a real listener. The authentication filters are
// not in front of it here: the test headers X-Test-User (a user id) and
// X-Test-XSRF-Failure stand in for what they would put in the environment.
class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteServices services;
    services.taskManager = manager_;
    auto svc = NewApiService(services, nullptr);
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    service_ = *svc;
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    auto s = http::Serve(runtime_, std::move(*l), [this](http::ResponseWriter& w, http::Request& r) {
      if (!ApiService::CanHandle(r.URL.Path)) {
        w.WriteHeader(401);
        (void)w.Write("not the API's");
        return;
      }
      auth::session::AuthEnv env;
      if (std::string id = r.Header.Get("X-Test-User"); !id.empty()) {
        store::UserRecord u;
        u.Id = std::stoll(id);
        u.Confirmed = true;
        u.UserRole = "viewer";
        env.User = u;
        env.AuthProvidedBy = "password";
      }
      env.XSRFFailure = r.Header.Get("X-Test-XSRF-Failure") == "1";
      service_->HandleRequest(env, w, r);
    });
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    base_ = "http://" + server_->Address();
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  // Status line, the headers that matter here, and the body, as curl shows them.
  std::string request(const std::string& args) {
    std::string out = run("curl -s -i " + args);
    std::string kept;
    size_t pos = 0;
    bool inBody = false;
    while (pos < out.size()) {
      size_t eol = out.find('\n', pos);
      std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      pos = eol == std::string::npos ? out.size() : eol + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (inBody) {
        kept += line;
        continue;
      }
      if (line.empty()) {
        inBody = true;
        kept += "\n";
        continue;
      }
      for (std::string_view h : {"HTTP/", "Cache-Control", "Pragma", "Expires", "Content-Type"}) {
        if (line.starts_with(h)) kept += line + "\n";
      }
    }
    return kept;
  }

  std::shared_ptr<http::Runtime> runtime_ = http::NewRuntime(2);
  std::shared_ptr<::halyard::tasks::Manager> manager_ = ::halyard::tasks::NewManager();
  std::shared_ptr<ApiService> service_;
  std::shared_ptr<http::Server> server_;
  std::string base_;
};

// Error replies are "application/json", results "application/json; charset=utf-8".
constexpr std::string_view kNoCache =
    "Cache-Control: no-cache, no-store, must-revalidate\nContent-Type: application/json\n"
    "Expires: 0\nPragma: no-cache\n";
constexpr std::string_view kNoCacheResult =
    "Cache-Control: no-cache, no-store, must-revalidate\nContent-Type: application/json; charset=utf-8\n"
    "Expires: 0\nPragma: no-cache\n";

TEST_F(ApiServiceTest, RequestsOverLoopback) {
  auto task = *manager_->NewTask(7);
  const std::string notFound = "HTTP/1.1 404 Not Found\nContent-Type: text/plain; charset=utf-8\n\n404 page not found";
  const std::string unauthenticated =
      "HTTP/1.1 401 Unauthorized\n" + std::string(kNoCache) +
      "\n{\"code\":24,\"error\":\"The requested operation requires authentication.\",\"payload\":null}";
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
       "HTTP/1.1 200 OK\n" + std::string(kNoCacheResult) + "\n{\"id\":\"" + task->Id +
           "\",\"output\":[],\"result\":null,\"finished\":false,\"code\":0,\"error\":\"\",\"last\":0}"},
      {"bound refused", "-H 'X-Test-User: 7' '" + base_ + "/__api__/v1/tasks/" + task->Id + "?wait=21'",
       "HTTP/1.1 400 Bad Request\n" + std::string(kNoCache) +
           "\n{\"code\":25,\"error\":\"The parameter wait=21 is greater than the allowed maximum 20\",\"payload\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(c.args), c.want);
  }
}

TEST(ApiService, PathHandlingAndRewrites) {
  EXPECT_FALSE(ApiService::CanHandle("/__api__"));
  EXPECT_TRUE(ApiService::CanHandle("/__api__/"));
  EXPECT_FALSE(ApiService::CanHandle("/__api__x/"));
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

TEST(ApiService, ActiveRouteWithoutItsServiceIsAStartUpError) {
  auto svc = NewApiService(RouteServices{}, nullptr);
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().Message(),
            "API route setup: the task manager is needed by api/tasks/v1 getEndpoint but was not given");
}

}  // namespace
}  // namespace halyard::api::router
