#include "cmd/halyard-engine/workers.h"

#include <string>
#include <vector>

#include "worker/jobprocess/r_creator.h"

namespace halyard::cmd::engine {

void AssembleWorkerProcessCreators(worker::ProcessCreators& creators, const ProcessCreatorInputs& in,
                                   zqlog::Logger& logger) {
  creators.SetFallback(worker::NewBriscaNativeProcessCreator(nullptr, in.owners, in.environments, in.rprocf,
                                                             in.keyProvisioner, in.metadata, in.preflight));
  const std::vector<std::string> missing = {"R web API", "Python"};
  for (const std::string& kind : missing) logger.Infof("Not built yet: process creator for %s content", kind);
}

}  // namespace halyard::cmd::engine
