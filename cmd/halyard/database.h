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

// The identity and content records and the POSIX account lookups take
// their settings from the published configuration.
void UseConfigurationForIdentity();

// Opens the core database at the program's schema version (creating or
// upgrading it) and checks (or makes) the server key's signature. A failure
// carries the fatal text of its step ("Error: Unable to initialize the
// database: ..." for the key check, say).
Result<std::shared_ptr<store::Store>> OpenCoreDatabase(const store::StoreOptions& options);

// Starts the core schema watch, which ends with ctx (PostgreSQL only).
[[nodiscard]] Status WatchCoreSchema(const Context& ctx, const store::StoreOptions& options);

// Opens the instrumentation database and starts its schema watch; null
// when instrumentation is off.
Result<std::shared_ptr<store::InstrumentationStore>> OpenInstrumentation(const Context& ctx,
                                                                        const store::StoreOptions& options);

}  // namespace halyard::cmd
