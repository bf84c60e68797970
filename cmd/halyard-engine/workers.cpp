/*
 * Fills the set of process creators that the worker registry draws on, with one creator as the
 * fallback and two registered beside it. Each gets a null first argument. The fallback and the API
 * creator share in.rprocf, the Python one takes in.pyprocf, and only the fallback receives
 * in.preflight.
 */
#include "cmd/halyard-engine/workers.h"

#include "worker/jobprocess/python_native_creator.h"
#include "worker/jobprocess/r_api_native_creator.h"
#include "worker/jobprocess/r_creator.h"

namespace halyard::cmd::engine {

void AssembleWorkerProcessCreators(worker::ProcessCreators& creators, const ProcessCreatorInputs& in) {
  creators.SetFallback(worker::NewBriscaNativeProcessCreator(nullptr, in.owners, in.environments, in.rprocf,
                                                             in.keyProvisioner, in.metadata, in.preflight));
  creators.Register(worker::NewPipewrightAPINativeProcessCreator(nullptr, in.owners, in.environments, in.rprocf,
                                                                 in.keyProvisioner, in.metadata));
  creators.Register(worker::NewPythonAppNativeProcessCreator(nullptr, in.owners, in.environments, in.pyprocf,
                                                             in.keyProvisioner, in.metadata));
}

}  // namespace halyard::cmd::engine
