// What recording a span costs the thread that makes it: a span with four
// attributes started and ended from 8 threads at once, through the facade
// with nothing installed (the anchor), then through the real provider
// exporting to our local collector, then with that collector stopped (its
// exports fail and retry while the queue drops). Prints the three per-span
// times side by side; fails when the provider adds 2 us or more per span,
// or when a stopped collector makes spans slower.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "otel/api/tracer.h"
#include "otel/tracer/tracer.h"
#include "zqlog/logger.h"

namespace {

using namespace halyard;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kSpansPerThread = 200000;

// Nanoseconds per span as each thread sees it: the wall time of the run
// over the spans one thread made.
double perSpan() {
  auto tracer = otel::api::GetTracer("halyard/bench");
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread works under a context of its own, as each request does.
      auto [base, cancel] = WithCancel(Context::Background());
      while (!go.load()) std::this_thread::yield();
      otel::api::SpanStartOptions o;
      o.attributes = {otel::api::StringAttr("content.guid", "5b8efff7-9803-8103-d269-b633813fc60c"),
                      otel::api::Int64Attr("worker.id", t), otel::api::BoolAttr("cached", true),
                      otel::api::Float64Attr("load", 0.5)};
      for (int i = 0; i < kSpansPerThread; ++i) {
        auto [ctx, span] = tracer->Start(base, "queue.item.process", o);
        span->End();
      }
      cancel();
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kSpansPerThread;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main() {
  const double noop = perSpan();

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("span_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int receiver = freePort();
  const int health = freePort();
  const std::string config = (dir / "otelcol.yaml").string();
  std::ofstream(config) << "extensions:\n  health_check:\n    endpoint: \"127.0.0.1:" << health
                        << "\"\nreceivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: \"127.0.0.1:"
                        << receiver
                        << "\"\nprocessors:\n  batch:\n    timeout: 1s\nexporters:\n  nop:\nservice:\n  extensions: "
                           "[health_check]\n  pipelines:\n    traces:\n      receivers: [otlp]\n      processors: "
                           "[batch]\n      exporters: [nop]\n";
  const pid_t collector = ::fork();
  if (collector == 0) {
    ::execl(HALYARD_OTELCOL_BINARY, HALYARD_OTELCOL_BINARY, "--config", config.c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  otel::tracer::Options o;
  o.CollectorEndpoint = "http://127.0.0.1:" + std::to_string(receiver);
  o.NodeName = "bench";
  auto svc = otel::tracer::New(Context::Background(), zqlog::DefaultLogger(), o);
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().Message().c_str());
    return 1;
  }
  const double running = perSpan();
  ::kill(collector, SIGTERM);
  ::waitpid(collector, nullptr, 0);
  const double stopped = perSpan();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
  (void)(*svc)->Shutdown(ctx);
  cancel();
  std::filesystem::remove_all(dir);

  std::printf("span with 4 attributes, %d threads x %d spans, ns per span per thread\n", kThreads, kSpansPerThread);
  std::printf("  no-op facade                 %8.1f\n", noop);
  std::printf("  provider, collector running  %8.1f  (+%.1f)\n", running, running - noop);
  std::printf("  provider, collector stopped  %8.1f  (+%.1f)\n", stopped, stopped - noop);
  std::printf("goal: under 2000 ns added per span, and no slower with the collector stopped\n");
  const bool ok = running - noop < 2000 && stopped - noop < 2000 && stopped <= running * 1.25;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
