// The API service alone behind the HTTP layer, for bench/api-vs-nginx.sh:
// every request is anonymous (no filter chain in front), so GET
// /__api__/v1/tasks/x runs the router, the route kind, the endpoint's user
// check and the error reply. Usage: api_server ADDRESS (127.0.0.1:PORT).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/router/endpoints.h"
#include "api/router/service.h"
#include "http/server.h"
#include "tasks/manager.h"

int main(int argc, char** argv) {
  using namespace halyard;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  api::router::RouteServices services;
  services.taskManager = tasks::NewManager();
  // Only the task endpoint: the others need services the benchmark lacks.
  std::vector<api::router::EndpointMaker> tasksOnly;
  for (const auto& m : api::router::EndpointList()) {
    if (m.package == "api/tasks/v1") tasksOnly.push_back(m);
  }
  auto service = api::router::NewApiServiceWithEndpoints(services, tasksOnly, nullptr);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().Message().c_str());
    return 1;
  }
  auto runtime = http::NewRuntime();
  auto listener = http::ListenTCP(argv[1]);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  auto svc = *service;
  // API_BENCH_FIXED=1 answers a fixed body without the service: the HTTP
  // layer's own share of the time.
  const bool fixed = std::getenv("API_BENCH_FIXED") != nullptr;
  auto server = http::Serve(runtime, std::move(*listener), [svc, fixed](http::ResponseWriter& w, http::Request& r) {
    if (fixed) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(401);
      (void)w.Write(R"({"code":24,"error":"The requested operation requires authentication.","payload":null})");
      return;
    }
    if (!api::router::ApiService::CanHandle(r.URL.Path)) {
      w.WriteHeader(404);
      return;
    }
    (void)svc->Serve(services::RequestEnv{}, w, r);
  });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", (*server)->Address().c_str());
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return 0;
}
