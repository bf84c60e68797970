// A content process the engine starts directly as its own child: no
// sandbox, session helper, job row or job directory. It runs as the
// engine's user and dies with the engine. Wait is called by one task while
// others may signal or close the job.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "job/jobtag/jobtag.h"
#include "job/native_job.h"
#include "launcher/job.h"
#include "store/storetypes/ids.h"
#include "util/errors.h"
#include "util/io.h"

namespace halyard::engine {

class RawJob : public job::Job {
 public:
  // The engine hands its children no job secret.
  std::string Secret() const { return ""; }
};

// Starts the description's command (looked up on the PATH without a slash)
// in its working directory with its environment (the engine's own when it
// holds none) and standard input, the output copied to the two writers.
// Every launcher field beyond those is ignored. The start error is returned
// as it is, with nothing left running.
[[nodiscard]] Result<std::shared_ptr<RawJob>> launchRawJob(
    const store::storetypes::JobKey& key, int64_t appId, store::storetypes::VariantId variantId,
    store::storetypes::BundleId bundleId, const job::jobtag::Tag& tag, const std::optional<nlohmann::json>& attachment,
    const launcher::Job& description, std::shared_ptr<io::Writer> stdout, std::shared_ptr<io::Writer> stderr);

}  // namespace halyard::engine
