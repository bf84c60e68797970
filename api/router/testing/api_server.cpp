/*
 * Runs the API service on a loopback port and sends it requests through the curl command line.
 * Start fills in services the caller left empty, builds the API service over them, listens, and
 * installs a handler that turns X-Test headers into a request environment before passing the
 * request on. Do writes the body to a scratch file, runs one curl command and parses the printed
 * text into a Reply, whose error code APICodeOf reads. The destructor stops the server before it
 * removes the scratch directory that these steps share.
 */
#include "api/router/testing/api_server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/permissions/permission_checker.h"
#include "apps/runas/owners.h"
#include "config/configuration.h"
#include "job/manager.h"
#include "reports/execution.h"
#include "store/users.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/testing/shell.h"
#include "util/text_helpers.h"

namespace halyard::api::router::testing {

// Text that is no JSON, a body that is no object and a "code" that is missing or no integer all
// give 0: {"code":4} gives 4, {"code":"4"} gives 0. A 0 alone therefore does not prove success;
// compare the status as well.
int APICodeOf(const Reply& r) {
  auto j = util::ParseJSON(r.body);
  if (!j || !j->is_object()) return 0;
  auto code = j->find("code");
  return code != j->end() && code->is_number_integer() ? code->get<int>() : 0;
}
namespace {

// The stand-in of a test that renders nothing: every render fails at once.
class failingRender final : public reports::RebuildingReportRunner {
 public:
  Status Run(const Context&, const std::vector<jobopt::Option>&) override {
    return Unexpected(errors::New("this test server renders no reports"));
  }
};
// The two methods fail at different moments: NewReportRunner refuses at once, while
// NewRebuildingReportRunner hands out a runner whose error comes from Run.
class failingRenders final : public reports::RunnerFactory {
 public:
  std::shared_ptr<reports::RebuildingReportRunner> NewRebuildingReportRunner(std::shared_ptr<job::jogger::Logger>,
                                                                             const reports::ExecutionControl&) override {
    return std::make_shared<failingRender>();
  }
  Result<std::shared_ptr<reports::ReportRunner>> NewReportRunner(const worker::AppSpec&,
                                                                 std::shared_ptr<job::jogger::Logger>,
                                                                 const reports::ExecutionControl&) override {
    return Unexpected(errors::New("this test server renders no reports"));
  }
};

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The server goes first, since its handler holds a bare pointer to this object. When Start fails
// early, server_ is still null and just the directory is removed. The error_code overload keeps a
// failed removal from throwing out of the destructor.
ApiServer::~ApiServer() {
  if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!scratch_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
}

Result<std::unique_ptr<ApiServer>> ApiServer::Start(const RouteServices& services,
                                                    std::shared_ptr<store::Store> store) {
  return Start(services, std::move(store), EndpointList());
}

Result<std::unique_ptr<ApiServer>> ApiServer::Start(const RouteServices& services, std::shared_ptr<store::Store> store,
                                                    std::span<const EndpointMaker> endpoints) {
  // The constructor is private, so std::make_unique cannot reach it. Owning the object from here
  // on means that a later failing step runs the destructor, which removes the directory made so
  // far.
  std::unique_ptr<ApiServer> s(new ApiServer());
  s->store_ = std::move(store);
  s->runtime_ = http::NewRuntime(2);
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal. scratch_ is set after success; a failure leaves it empty and nothing is
  // removed.
  char tmpl[] = "/tmp/halyard-api-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::unexpected(errors::New("mkdtemp failed"));
  s->scratch_ = tmpl;
  // Real stand-ins for the services a test leaves out, so that every
  // active route can be built.
  RouteServices filled = services;
  // The defaults go into a copy, so the caller's services stay as they were. The checker needs a
  // store and is left empty without one.
  if (!filled.permissions && s->store_) {
    filled.permissions =
        permissions::NewPermissionChecker(permissions::NewPermissionStore(s->store_), filled.provider);
  }
  if (!filled.jobManager) filled.jobManager = job::NewManager(s->store_, nullptr, s->scratch_ + "/jobs");
  if (!filled.owners) filled.owners = ::halyard::apps::runas::NewOwnersService([] { return config::Config(); });
  if (!filled.reportRunnerFactory) filled.reportRunnerFactory = std::make_shared<failingRenders>();
  // service_ must be set before http::Serve, because the handler uses it from the first request
  // on.
  HY_TRY_ASSIGN(s->service_, NewApiServiceWithEndpoints(filled, endpoints, nullptr));
  // Port 0 lets the system pick a free port, so several servers can run side by side; the real one
  // is read back from Address() for base_.
  HY_TRY_ASSIGN(auto listener, http::ListenTCP("127.0.0.1:0"));
  // The handler keeps this raw pointer. It stays valid when the unique_ptr is returned and moved,
  // as the object itself stays in place on the heap.
  ApiServer* self = s.get();
  HY_TRY_ASSIGN(s->server_, http::Serve(s->runtime_, std::move(listener), [self](http::ResponseWriter& w, http::Request& r) {
    services::RequestEnv env;
    // When the lookup fails, the environment gets no user and the request still goes on to the
    // service. The id has to be a decimal number, because std::stoll throws on other text.
    auto signIn = [&](const std::string& id, bool cookie) {
      auto u = store::GetUserRecord(*self->store_, std::stoll(id));
      if (!u) return;
      env.SetUser(*u);
      env.AuthProvidedBy = cookie ? "password" : "key";
      env.RequestHasAuthCookie = cookie;
    };
    // With both user headers present the cookie sign-in wins and the key header is ignored.
    if (std::string id = r.Header.Get("X-Test-User"); !id.empty()) {
      signIn(id, true);
      std::string created = r.Header.Get("X-Test-Cookie-Created");
      env.CookieCreationTime =
          created.empty() ? std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()
                          : std::stoll(created);
    } else if (std::string key = r.Header.Get("X-Test-Key-User"); !key.empty()) {
      signIn(key, false);
    }
    // Has, not Get: a header that is present but empty still sets a token, one without scopes,
    // while an absent header sets none.
    if (r.Header.Has("X-Test-Service-Token-Scopes")) {
      auth::servicetoken::Info token;
      token.Name = "test";
      std::string scopes = r.Header.Get("X-Test-Service-Token-Scopes");
      // Empty parts are skipped. For "a,,b" (size 4) the commas are found at 1 and 2, then none,
      // which min turns into 4; the scopes are "a" and "b", and at = 5 ends the loop.
      for (size_t at = 0; at < scopes.size();) {
        size_t comma = std::min(scopes.find(',', at), scopes.size());
        if (comma > at) token.Scopes.push_back(scopes.substr(at, comma - at));
        at = comma + 1;
      }
      env.SetServiceToken(std::move(token));
    }
    env.XSRFFailure = r.Header.Get("X-Test-XSRF-Failure") == "1";
    (void)self->service_->Serve(env, w, r);
  }));
  s->base_ = "http://" + s->server_->Address();
  return s;
}

Reply ApiServer::Do(const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers) const {
  // Tests call from several threads at once: each request its own file.
  static std::atomic<int> counter{0};
  std::string bodyFile = scratch_ + "/body-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  // A bound, so that a request the server never answers fails the test.
  std::string cmd = "curl -s -i --max-time 30 -X " + util::testing::ShellQuote(method);
  // The body travels in a file, so its size and quoting do not touch the command line, and
  // --data-binary keeps its newlines. An empty body sends neither data nor a Content-Type.
  if (!body.empty()) {
    std::ofstream(bodyFile, std::ios::binary) << body;
    cmd += " --data-binary @" + util::testing::ShellQuote(bodyFile) + " -H 'Content-Type: application/json'";
  }
  for (const std::string& h : headers) cmd += " -H " + util::testing::ShellQuote(h);
  cmd += " " + util::testing::ShellQuote(base_ + path);
  std::string out = util::testing::RunShell(cmd).output;
  std::error_code ec;
  std::filesystem::remove(bodyFile, ec);

  Reply reply;
  // curl's -i prints the headers before the body, and the first blank line parts them, so blank
  // lines inside the body survive. Empty output leaves head empty and the status 0.
  size_t split = out.find("\r\n\r\n");
  std::string head = out.substr(0, split);
  reply.body = split == std::string::npos ? "" : out.substr(split + 4);
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? head.size() : eol + 2;
    if (first) {
      first = false;
      // In "HTTP/1.1 200 OK" the version and a space fill positions 0 to 8, so the status is the
      // three characters from 9 on, and a line under 12 characters cannot hold it.
      if (line.size() >= 12) reply.status = std::atoi(line.substr(9, 3).c_str());
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    reply.headers[lower(line.substr(0, colon))] = std::string(util::TrimSpace(line.substr(colon + 1)));
  }
  return reply;
}

}  // namespace halyard::api::router::testing
