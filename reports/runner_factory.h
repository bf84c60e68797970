// The one report runner factory, made at start-up and shared by everything
// that renders: it picks the runner of a content kind, and its rebuilding
// runner restores a stale environment once and renders again.
#pragma once

#include <memory>

// The runner context, not a forward declaration: a declared-only class
// of that name would hide the program-wide Context from the runner
// interfaces included after it.
#include "job/runners/context.h"
#include "reports/execution.h"

namespace halyard {
namespace apps::apikey {
class Provisioner;
}
namespace branding {
class Service;
}
namespace builders {
class BuildManager;
}
namespace cruntime {
class Environments;
}
namespace job::mounts {
class OwnersService;
}
namespace mailsender {
class MailSenderFactory;
}
namespace reports::recipients {
class Service;
}
namespace store {
class Store;
}
namespace util::crypt {
class CA;
class SessionTLSProvider;
}  // namespace util::crypt
namespace worker::appspec {
class Factory;
}
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::reports {

// The factory's dependencies, all given at start-up. keyProvisioner issues
// no key unless Applications.DefaultAPIKeyEnv is on.
struct RunnerFactoryDeps {
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<const branding::Service> branding;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const util::crypt::CA> ca;
  std::shared_ptr<job::mounts::OwnersService> ownersService;
  std::shared_ptr<const mailsender::MailSenderFactory> msf;
  std::shared_ptr<recipients::Service> recipientsService;
  std::shared_ptr<builders::BuildManager> buildman;
  std::shared_ptr<worker::appspec::Factory> asFactory;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner;
  std::shared_ptr<zqlog::DebugLogger> launcherJobsDebugLgr;
  std::shared_ptr<job::runners::Context> runnerCtx;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider;
  std::shared_ptr<zqlog::DebugLogger> rprocDebugLogger;
};

// NewReportRunner gives the R document runner for "xdm-static", the notebook
// runner for "jupyter-static"; sites and projects fail "Rendering %s is not
// included in this build"; a notebook site fails "Content type does not
// support sites: %s", any other mode "Content type does not support
// rendering: %s".
std::shared_ptr<RunnerFactory> NewRunnerFactory(RunnerFactoryDeps deps);

}  // namespace halyard::reports
