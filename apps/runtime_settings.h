// The run-time settings propagation: brings the worker registry in line with
// the stored content records, so running content follows setting changes
// made through any server. Also the list of content preloaded at start-up.
#pragma once

#include <chrono>
#include <vector>

#include "store/app_record.h"
#include "store/store.h"
#include "util/channel.h"
#include "util/errors.h"
#include "worker/appspec/factory.h"
#include "worker/registry.h"

namespace halyard::apps {

// The content to preload: built, unlocked items with an active bundle and a
// process minimum above 0 (store::GetPreloadAppRecords), in their order,
// keeping only modes that run workers.
[[nodiscard]] Result<std::vector<store::AppRecord>> GetPreloadWorkerAppRecords(store::StatementRunner& cstore);

// One pass over the running content: workers of deleted or locked items
// stop; the others get their process settings, and pools whose settings no
// longer fit are stopped and preloaded again; then the preload list is
// preloaded. Failures are logged and the pass goes on.
void PropagateAppRunTimeSettingsOnce(worker::Registry& registry, store::Store& cstore,
                                     worker::appspec::Factory& asFactory);

// A pass on every tick (none before the first) until ticker is closed.
void PropagateAppRunTimeSettings(worker::Registry& registry, store::Store& cstore, worker::appspec::Factory& asFactory,
                                 util::Channel<std::chrono::system_clock::time_point>& ticker);

}  // namespace halyard::apps
