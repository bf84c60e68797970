// The engine runner's process creators: every one starts its content
// directly as a child of the engine.
#pragma once

#include <memory>

#include "worker/appspec/metadata.h"
#include "worker/preflight.h"
#include "worker/process.h"

namespace halyard {
namespace apps::apikey {
class Provisioner;
}
namespace auth::passcache {
class PassGetter;
}
namespace cruntime {
class Environments;
}
namespace job::mounts {
class OwnersService;
}
namespace job::pyproc {
class PyProcFactory;
}
namespace job::rproc {
class RProcFactory;
}
namespace job::runners {
class Context;
}
namespace util::crypt {
class SessionTLSProvider;
}
}  // namespace halyard

namespace halyard::cmd::engine {

struct ProcessCreatorInputs {
  std::shared_ptr<job::mounts::OwnersService> owners;
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<auth::passcache::PassGetter> passGetter;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner;
  std::shared_ptr<job::runners::Context> runnerCtx;
  std::shared_ptr<job::rproc::RProcFactory> rprocf;
  std::shared_ptr<job::pyproc::PyProcFactory> pyprocf;
  std::shared_ptr<worker::PreflightFactory> preflight;
  std::shared_ptr<worker::appspec::AppMetadataProvider> metadata;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLS;
};

// Interactive R as the fallback, then the R web API and Python creators,
// all without a store.
void AssembleWorkerProcessCreators(worker::ProcessCreators& creators, const ProcessCreatorInputs& in);

}  // namespace halyard::cmd::engine
