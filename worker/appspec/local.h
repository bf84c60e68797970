// The records the engine runner serves its one content directory under,
// built from the directory, the command line and fixed values where the
// server reads the database and the bundle's manifest.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/record_gen.h"
#include "versioning/installation.h"
#include "worker/appspec/app_spec.h"
#include "worker/appspec/metadata.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::worker::appspec {

// entryPoint, "app" when empty; the requested versions are the version texts
// of the installations given (empty for none), the "requires" texts empty and
// the sticky worker cookie on.
AppMetadata NewEngineAppMetadata(std::string_view entryPoint, const versioning::InstallationPtr& r,
                                 const versioning::InstallationPtr& python);

// A provider answering a copy of md for whatever directory it is asked about.
std::shared_ptr<AppMetadataProvider> NewEngineAppMetadataProvider(AppMetadata md);

// The app spec of stored-nothing content in dir: ids 0, run as
// Applications.RunAs of the process-wide configuration, open to everyone as
// a viewer, built, unlocked, no package management; the short name is dir's
// last element ("/" for the root). Runtime versions are left empty.
AppSpec CreateLocalAppSpec(std::string_view dir, apptypes::AppMode mode, const config::SchedulerConfig& sched,
                           bool processLogEnabled);

}  // namespace halyard::worker::appspec
