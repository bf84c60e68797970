// burnin: runs the host statistics pollers from a fast ticker into a bus of
// their own and counts the bus's events until interrupted, to judge the
// pollers' and the bus's event rate.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flag/flag.h"
#include "logger/legacy_logger.h"
#include "metrics/host_pollers.h"
#include "metrics/system/system.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/fmt.h"
#include "util/signals.h"

namespace halyard::burnin {
namespace {

using Clock = std::chrono::system_clock;

class durationValue final : public flag::Value {
 public:
  explicit durationValue(Duration* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d) return Unexpected(d.error());
    *p_ = *d;
    return {};
  }
  std::string String() const override { return DurationString(*p_); }
  std::string TypeName() const override { return "duration"; }

 private:
  Duration* p_;
};

// Ticks every period until stop receives, each tick handed to the three
// pollers in turn; ticks due while a poller is still busy are dropped.
void tick(Duration period, const std::shared_ptr<util::Channel<int>>& stop, const metrics::SystemTickers& tickers,
          const std::shared_ptr<util::Channel<bool>>& stopped, logger::LegacyLogger& log) {
  auto next = std::chrono::steady_clock::now() + period.chrono();
  while (true) {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - std::chrono::steady_clock::now());
    auto r = stop->ReceiveFor(Duration(std::max(wait, std::chrono::nanoseconds(0))));
    if (r.status != util::RecvStatus::kTimeout) break;
    const auto at = Clock::now();
    for (const metrics::TickChannel& ch : {tickers.CPU, tickers.RAM, tickers.Swap}) ch->Send(at);
    next += period.chrono();
    if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + period.chrono();
  }
  log.Infof("Stopping system tickers ...");
  for (const metrics::TickChannel& ch : {tickers.CPU, tickers.RAM, tickers.Swap}) ch->Close();
  stopped->Close();
}

int run(int argc, char** argv) {
  // Only the interrupt goes to the signal thread; every other signal keeps
  // its default effect. Blocked before any thread starts, so all inherit it.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  Duration frequency(std::chrono::milliseconds(1));
  int64_t interval = 1000;
  flag::FlagSet set(argv[0], flag::ErrorHandling::kContinueOnError);
  set.Var(std::make_shared<durationValue>(&frequency), "frequency", "system poller tick frequency");
  set.Int64Var(&interval, "interval", 1000, "report processing each time this many events are observed");
  if (Status st = set.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    return errors::Is(st.error(), flag::ErrHelp) ? 0 : 2;
  }
  // Neither is a usable setting: no tick would ever fall due, or every
  // count would divide by zero.
  for (const auto& [bad, name, text] : {std::tuple{frequency.ns <= 0, "frequency", DurationString(frequency)},
                                        std::tuple{interval == 0, "interval", std::to_string(interval)}}) {
    if (!bad) continue;
    std::fprintf(stderr, "%s\n",
                 Sprintf("invalid value %q for flag -%s: must be positive", text, name).c_str());
    std::fprintf(stderr, "%s", set.UsageText().c_str());
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto [root, cancel] = WithCancel(Context::Background());
  std::shared_ptr<metrics::system::System> source = metrics::system::New(root);
  metrics::SystemTickers tickers{std::make_shared<util::Channel<Clock::time_point>>(),
                                 std::make_shared<util::Channel<Clock::time_point>>(),
                                 std::make_shared<util::Channel<Clock::time_point>>()};
  std::shared_ptr<logger::LegacyLogger> log = logger::NewLegacyLogger();
  auto bus = metrics::AttachSystem(log, source, tickers);
  auto subscription = bus->Subscribe();

  auto processed = std::make_shared<util::Channel<int64_t>>(1);
  const int64_t every = interval < 0 ? -interval : interval;
  std::thread counter([subscription, processed, every, log] {
    int64_t count = 0;
    while (subscription->Receive()) {
      count++;
      if (count % every == 0) log->Infof("Processed %d events ...", count);
    }
    processed->Send(count);
  });

  auto stop = std::make_shared<util::Channel<int>>(1);
  auto stopped = std::make_shared<util::Channel<bool>>();
  std::thread ticker([frequency, stop, tickers, stopped, log] { tick(frequency, stop, tickers, stopped, *log); });
  util::signals::Notify(stop, {SIGINT});
  if (Status st = util::signals::StartSignalThread(); !st) log->Fatalf("Unable to handle signals: %s", st.error());

  stopped->Receive();
  log->Infof("Stopping after %s", DurationString(Duration(std::chrono::steady_clock::now() - start)));
  log->Infof("Stopping the multiplexer...");
  bus->Stop();
  int64_t total = processed->Receive().value_or(0);
  log->Infof("The multiplexer processed %d events", total);
  ticker.join();
  counter.join();
  cancel();
  return 0;
}

}  // namespace
}  // namespace halyard::burnin

int main(int argc, char** argv) { return halyard::burnin::run(argc, argv); }
