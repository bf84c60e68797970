#include "cmd/halyard-engine/workers.h"

#include <string>
#include <vector>

#include "worker/jobprocess/python_native_creator.h"
#include "worker/jobprocess/r_creator.h"

namespace halyard::cmd::engine {

void AssembleWorkerProcessCreators(worker::ProcessCreators& creators, const ProcessCreatorInputs& in,
                                   zqlog::Logger& logger) {
  creators.SetFallback(worker::NewBriscaNativeProcessCreator(nullptr, in.owners, in.environments, in.rprocf,
                                                             in.keyProvisioner, in.metadata, in.preflight));
  creators.Register(worker::NewPythonAppNativeProcessCreator(nullptr, in.owners, in.environments, in.pyprocf,
                                                             in.keyProvisioner, in.metadata));
  logger.Infof("Not built yet: process creator for R web API content");
}

}  // namespace halyard::cmd::engine
