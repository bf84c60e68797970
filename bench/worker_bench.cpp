// GetHTTPWorker plus Release on one running worker from 8 threads, beside
// the least work of choosing and counting: a std::mutex-guarded map lookup
// and counter. Prints the median and p99 of one pair for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "metrics/events/stall.h"
#include "worker/registry.h"
#include "worker/testing/child_creator.h"
#include "zqlog/logger.h"

using namespace halyard;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The two constants fix the sample size: 8 threads times 20,000 pairs gives 160,000 timings for
// one call of measure.
constexpr int kThreads = 8;
constexpr int kPairs = 20000;

struct Figures {
  double p50us, p99us;
};

// Runs pair(t) on all threads at once and times each call by itself. The outer vector has its full
// size before a thread starts and thread t appends only to per[t], so no lock disturbs the
// timings; the joins must come before the merge reads them. With 160,000 sorted samples the median
// is taken at index 80,000 and the p99 at index 158,400.
template <class F>
Figures measure(F pair) {
  std::vector<std::vector<double>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Reserving up front keeps reallocation out of the loop, where it would disturb the threads
      // still measuring.
      per[t].reserve(kPairs);
      for (int i = 0; i < kPairs; i++) {
        auto start = Clock::now();
        pair(t);
        per[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[all.size() * 99 / 100]};
}

}  // namespace

int main() {
  auto cfg = *config::NewDefaultConfiguration();
  config::SetConfig(cfg);
  zqlog::DefaultLogger()->SetLevel(zqlog::LogLevel("error"));

  auto creator = std::make_shared<worker::workertest::testCreator>(WORKER_TESTSERVER);
  auto creators = std::make_shared<worker::ProcessCreators>();
  creators->SetFallback(creator);
  auto emitterf = metrics::events::NewStallDetectingEmitter(zqlog::DefaultLogger(), Duration(5s), Duration(60s));
  auto registry = worker::NewRegistry(creators, nullptr, emitterf);

  worker::AppSpec as;
  as.Id = 1;
  as.AppGUID = "bench";
  as.Mode = worker::apptypes::AppMode::PythonAPI;
  as.BundleId = store::storetypes::BundleId(1);
  // Minimum and maximum of one process hold the app to a single worker, and the limit of 1000
  // connections lies far above the 8 that the threads can hold at one time.
  as.SchedOpts.MaxProcesses = 1;
  as.SchedOpts.MinProcesses = 1;
  as.SchedOpts.MaxConnsPerProcess = 1000;
  as.SchedOpts.LoadFactor = 0.5;
  as.SchedOpts.InitTimeout = config::Duration(Duration(10s));
  as.SchedOpts.IdleTimeout = config::Duration(Duration(60s));
  as.SchedOpts.TerminationTimeout = config::Duration(Duration(1s));
  if (auto st = registry->PreloadApp(as); !st) {
    std::fprintf(stderr, "preload: %s\n", st.error().Message().c_str());
    return 1;
  }

  // Warm-up, so both runs see a running worker and warm caches.
  measure([&](int t) {
    auto w = registry->GetHTTPWorker(as, "/", "client" + std::to_string(t), "");
    if (w) (*w)->Release(worker::conntypes::HTTP);
  });
  Figures reg = measure([&](int t) {
    auto w = registry->GetHTTPWorker(as, "/", "client" + std::to_string(t), "");
    if (w) (*w)->Release(worker::conntypes::HTTP);
  });

  std::mutex mu;
  std::map<std::string, int64_t> table{{"a", 0}, {"b", 0}, {"c", 0}};
  // The lock is taken twice, once to count up and once to count down, as getting and releasing a
  // worker are two separate calls. The key is in the table from the start, so find cannot return
  // end().
  Figures base = measure([&](int) {
    {
      std::lock_guard lock(mu);
      table.find("b")->second++;
    }
    std::lock_guard lock(mu);
    table.find("b")->second--;
  });

  std::printf("GetHTTPWorker+Release, 8 threads: p50 %.2f us, p99 %.2f us\n", reg.p50us, reg.p99us);
  std::printf("mutex map lookup+counter, 8 threads: p50 %.2f us, p99 %.2f us\n", base.p50us, base.p99us);
  std::printf("ratio of p99: %.1f\n", reg.p99us / base.p99us);
  registry->Close();
  // Only the p99 of the registry decides the status; the ratio is just printed. 2 marks a figure
  // of 50 us or more, apart from the 1 of a failed preload.
  return reg.p99us < 50 ? 0 : 2;
}
