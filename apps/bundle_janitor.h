// The bundle janitor: removes the oldest unused bundles of each content
// item beyond a retention limit. Several servers of one database may sweep
// at once, so each removal re-checks the bundle and takes a bundle another
// server removed first as removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "bundles/bundle_service.h"
#include "store/store.h"
#include "util/channel.h"
#include "util/errors.h"

namespace halyard::apps {

// One sweep: for each item in id order, of its n unused bundles (neither
// active nor used by a variant) the n - maxBundlesPerApp oldest go, each
// with a remove_bundle entry by "Obsolete bundle remover". A bundle in use
// again by the time of its removal is kept. A failed removal is logged and
// the sweep goes on; a failed store read ends it. maxBundlesPerApp <= 0
// keeps everything.
[[nodiscard]] Status SweepBundles(store::Store& store, bundles::BundleService& bs, int64_t maxBundlesPerApp);

// One sweep, logging a failure ("Failed to run periodic bundle sweep: %s").
void BundleJanitorPass(store::Store& store, bundles::BundleService& bs, int64_t maxBundlesPerApp);

// BundleJanitorPass at once and after every tick until tick is closed.
void BundleJanitor(store::Store& store, bundles::BundleService& bs, int64_t maxBundlesPerApp,
                   util::Channel<std::chrono::system_clock::time_point>& tick);

}  // namespace halyard::apps
