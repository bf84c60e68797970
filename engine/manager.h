// The engine's job manager: content processes start directly as children of
// the engine, with no job rows, job directories or mounts, so job details
// and output files cannot be looked up afterwards.
#pragma once

#include <memory>

#include "job/manager.h"
#include "zqlog/logger.h"

namespace halyard::engine {

// Launch starts a RawJob from the description and its writers, ignoring
// the content GUID, the job secret, the directories and the options.
// GetAppJob fails with "app jobs are unsupported", GetAppJobFiles with "app
// job files are unsupported", GetAppJobDir with "app job directories are
// unsupported"; GetMounts answers the null mount list.
std::shared_ptr<job::Manager> NewEngineManager(std::shared_ptr<zqlog::Logger> logger);

}  // namespace halyard::engine
