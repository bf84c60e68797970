// The server's database phase: the store options from the configuration,
// opening the core and instrumentation databases (creating or upgrading
// their schemas), the server key check and the schema watch.
#pragma once

#include <memory>

#include "store/options.h"
#include "store/store.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::cmd {

// The store's settings taken from a resolved configuration (secrets
// decrypted with its crypter).
store::StoreOptions StoreOptionsFrom(const config::Configuration& cfg);

struct Databases {
  std::shared_ptr<store::Store> core;
  std::shared_ptr<store::InstrumentationStore> instrumentation;  // null when off
};

// The identity and content records and the POSIX account lookups take
// their settings from the published configuration.
void UseConfigurationForIdentity();

// Opens both databases at the program's schema version, checks (or makes)
// the server key's signature and starts the schema watch of each, which
// ends with ctx. A failure carries the fatal text of its step ("Error:
// Unable to initialize the database: ..." for the key check, say).
Result<Databases> OpenDatabases(const Context& ctx, const config::Configuration& cfg);

}  // namespace halyard::cmd
