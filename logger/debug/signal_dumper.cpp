#include "logger/debug/signal_dumper.h"

#include <signal.h>

#include <mutex>
#include <thread>

#include "logger/debug/full_stack.h"
#include "util/signals.h"
#include "util/thread_name.h"

namespace halyard::logger::debug {

namespace {

struct dumperState {
  std::mutex mu;
  std::shared_ptr<signalDumper> defaultSignalDumper;
  std::thread task;
};

dumperState& state() {
  // Leaked: the dumper thread may outlive static destruction.
  static dumperState* s = new dumperState();
  return *s;
}

void stopLocked(dumperState& s) {
  if (!s.defaultSignalDumper) return;
  util::signals::Stop(s.defaultSignalDumper->Signals());
  s.defaultSignalDumper->Signals()->Close();
  if (s.task.joinable()) s.task.join();
  s.defaultSignalDumper.reset();
}

}  // namespace

void signalDumper::DumpOnSignal() {
  while (signals_->Receive()) {
    std::string stacks = FullStack();
    logger_->Infof("User requested a stack dump of all threads. Live threads: %d\n%s", LiveThreads(), stacks);
  }
}

std::shared_ptr<signalDumper> NewSignalDumper(std::shared_ptr<zqlog::Logger> logger) {
  auto ch = util::MakeChannel<int>(1);
  util::signals::Notify(ch, {SIGUSR1});
  return std::make_shared<signalDumper>(std::move(logger), std::move(ch));
}

void StartSignalDumper(std::shared_ptr<zqlog::Logger> logger) {
  dumperState& s = state();
  std::lock_guard lock(s.mu);
  stopLocked(s);
  s.defaultSignalDumper = NewSignalDumper(std::move(logger));
  s.task = std::thread([d = s.defaultSignalDumper] {
    util::NameThisThread("halyard-dump");
    d->DumpOnSignal();
  });
}

void StopSignalDumper() {
  dumperState& s = state();
  std::lock_guard lock(s.mu);
  stopLocked(s);
}

}  // namespace halyard::logger::debug
