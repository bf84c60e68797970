// How pod waits on the shared watch caches scale: 200 concurrent
// WaitForJobPodCondition calls released by one phase change at the fake API
// server, beside one such call alone, in alternating rounds of one run.
// Prints both release-latency p50 and p99 (from the change's request to each
// wait's return) and the lists and watches the server saw per type; fails
// when the crowd's p99 is more than 50 ms above the single call's, or when
// any type was listed or watched more than once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "kubernetes/context.h"
#include "kubernetes/testing/fake_cluster.h"
#include "kubernetes/waits.h"
#include "logger/debug/regions.h"
#include "zqlog/debug_logger.h"

namespace {

using namespace halyard;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kCrowd = 200;
constexpr int kRounds = 15;

json pod(const std::string& job, const std::string& phase) {
  return json{{"metadata", {{"labels", {{"batch.kubernetes.io/job-name", job}}}}}, {"status", {{"phase", phase}}}};
}

// Starts waiters on one job's pod, changes its phase once they all wait,
// and returns each waiter's release latency in milliseconds.
std::vector<double> round(kubernetes::testing::FakeCluster& fake, const kubernetes::Context& k8s, const std::string& name,
                          int waiters) {
  fake.Put("pods", "bench", name + "-pod", pod(name, "Pending"));
  const kubernetes::Object job = json{{"metadata", {{"name", name}}}};
  std::vector<Clock::time_point> released(waiters);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; i++) {
    threads.emplace_back([&, i] {
      auto r = kubernetes::WaitForJobPodCondition(halyard::Context::Background(), k8s, job, {"Running"});
      released[i] = Clock::now();
      if (!r) failures++;
    });
  }
  // Every waiter has registered and read the cache once it sleeps here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto changed = Clock::now();
  fake.Put("pods", "bench", name + "-pod", pod(name, "Running"));
  for (auto& t : threads) t.join();
  std::vector<double> ms;
  for (const auto& t : released) ms.push_back(std::chrono::duration<double, std::milli>(t - changed).count());
  if (failures > 0) std::fprintf(stderr, "%d waits failed\n", failures.load());
  return ms;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("kubernetes-wait-bench-" + std::to_string(::getpid()));
  int rc = 0;
  {
    kubernetes::testing::FakeCluster fake(dir);
    auto k = kubernetes::NewContext(zqlog::NewDebugLogger(logger::debug::Kubernetes), fake.WriteKubeconfig(), "bench", "",
                                    std::chrono::minutes(3), "");
    if (!k || !(*k)->Run(halyard::Context::Background())) {
      std::fprintf(stderr, "cannot start the context\n");
      return 2;
    }
    std::vector<double> single, crowd;
    for (int r = 0; r < kRounds; r++) {
      auto one = round(fake, **k, "single-" + std::to_string(r), 1);
      single.insert(single.end(), one.begin(), one.end());
      auto many = round(fake, **k, "crowd-" + std::to_string(r), kCrowd);
      crowd.insert(crowd.end(), many.begin(), many.end());
    }
    const double sp50 = percentile(single, 0.5), sp99 = percentile(single, 0.99);
    const double cp50 = percentile(crowd, 0.5), cp99 = percentile(crowd, 0.99);
    std::printf("release latency, one wait:    p50 %.2f ms  p99 %.2f ms  (%zu waits)\n", sp50, sp99, single.size());
    std::printf("release latency, %d waits:   p50 %.2f ms  p99 %.2f ms  (%zu waits)\n", kCrowd, cp50, cp99, crowd.size());
    std::printf("goal: crowd p99 at most 50 ms above the single p99: %+.2f ms %s\n", cp99 - sp99,
                cp99 - sp99 <= 50 ? "ok" : "MISSED");
    if (cp99 - sp99 > 50) rc = 1;
    for (const std::string plural : {"jobs", "pods", "services", "endpointslices"}) {
      const int lists = fake.Requests("list " + plural), watches = fake.Requests("watch " + plural);
      std::printf("%-15s lists %d  watches %d\n", plural.c_str(), lists, watches);
      if (lists != 1 || watches != 1) rc = 1;
    }
    k->reset();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
