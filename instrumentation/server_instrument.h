// The record of this server process's run on its node in the
// instrumentation database: its start, its heartbeats and its exit, and
// the closing of a run that ended without recording its exit.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "instrumentation/batcher.h"
#include "store/instrumentation.h"
#include "util/context.h"
#include "zqlog/logger.h"

namespace halyard::instrumentation {

class ServerInstrument {
 public:
  // heartbeat may be null: no heartbeats, the exit is still recorded.
  ServerInstrument(Context ctx, std::shared_ptr<zqlog::Logger> logger,
                   std::shared_ptr<store::InstrumentationStore> istore, TickChannel heartbeat, std::string hostkey)
      : ctx_(std::move(ctx)),
        logger_(std::move(logger)),
        istore_(std::move(istore)),
        heartbeat_(std::move(heartbeat)),
        hostkey_(std::move(hostkey)) {}
  ~ServerInstrument();

  // Closes the node's previous run when it is still active (its open
  // sessions end at its last heartbeat), records this run and starts the
  // heartbeat task, which records the exit when ctx ends. Store failures,
  // more than one active run among them, are returned.
  [[nodiscard]] Status Startup();
  // Waits for the heartbeat task to record the exit (ctx must be ending);
  // before the database closes, or the next start takes the run for a
  // crash.
  void Join();

 private:
  void heartbeatWorker(int64_t id);
  [[nodiscard]] Status shutdown(int64_t id);

  Context ctx_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<store::InstrumentationStore> istore_;
  TickChannel heartbeat_;
  std::string hostkey_;
  std::thread task_;
};

}  // namespace halyard::instrumentation
