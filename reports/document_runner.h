// The report runners: a literate R document rendered by "R/build_report.R",
// a notebook by "python/build_report.py", a site by "R/build_site.R" and a
// publishing-system project by the driver, each as a sandboxed job whose
// output the post-render action publishes.
// The runner factory builds one for each render.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "job/jogger/jogger.h"
// The runner context, not a forward declaration: a declared-only class
// of that name would hide the program-wide Context from the runner
// interfaces included after it.
#include "job/runners/context.h"
#include "reports/execution.h"
#include "reports/process_runner.h"
#include "worker/appspec/app_spec.h"

namespace halyard {
namespace apps::apikey {
class Provisioner;
}
namespace auth::jwt {
class ContentSessionTokenCreator;
}
namespace cruntime {
class Environments;
}
namespace job::mounts {
class OwnersService;
}
namespace job::session {
class Encrypter;
}
namespace store {
class Store;
}
namespace util::crypt {
class SessionTLSProvider;
}
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::reports {

// What a document runner is built with; the factory fills every field.
struct documentRunnerDeps {
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<job::mounts::OwnersService> ownersService;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner;
  // Null when the server has no session payload key: Run then fails.
  std::shared_ptr<job::session::Encrypter> encrypter;
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> contentSessionTokenCreator;
  std::shared_ptr<reports::processRunner> processRunner;
  std::shared_ptr<job::runners::Context> runnerCtx;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider;
  std::shared_ptr<job::jogger::Logger> logger;
  std::shared_ptr<zqlog::DebugLogger> debugLogger;
  ExecutionControl control;
  std::shared_ptr<postRenderAction> action;
  worker::AppSpec appSpec;
};

// The R document runner ("report.type" "prosedown", tag "build_report").
std::shared_ptr<ReportRunner> newProsedownRunner(documentRunnerDeps deps);
// The notebook runner ("report.type" "jupyter", tag "build_jupyter").
std::shared_ptr<ReportRunner> newJupyterRunner(documentRunnerDeps deps);
// The site runner ("report.type" "prosedown_site", tag "build_site"): the
// site renders in the working copy, which becomes the rendering.
std::shared_ptr<ReportRunner> newProsedownSiteRunner(documentRunnerDeps deps);
// The project runner ("report.type" "scrivel", tag "build_report"): the
// driver renders in the working copy and copies the project's output into
// the output directory, which becomes the rendering.
std::shared_ptr<ReportRunner> newScrivelProjectRunner(documentRunnerDeps deps);

}  // namespace halyard::reports
