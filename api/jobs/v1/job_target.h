// The job target of every endpoint under /content/:guid/jobs/:key: each step
// fills its part, and each endpoint calls the steps in its own order, which
// decides the error a faulty request receives. Package-internal.
#pragma once

#include <functional>
#include <memory>

#include "api/apicontext/apicontext.h"
#include "api/permissions/permission_checker.h"
#include "job/manager.h"
#include "store/apps.h"
#include "store/jobs.h"
#include "store/store.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::api::jobs::v1 {

class JobTarget {
 public:
  // jobManager: for the endpoints that read the job's files.
  JobTarget(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
            std::shared_ptr<job::Manager> jobManager = nullptr)
      : store_(std::move(store)), checker_(std::move(checker)), jobManager_(std::move(jobManager)) {}

 protected:
  Status stepUser(const Context& ctx) { return user_.Setup(ctx); }
  Status stepGuid(const Context& ctx) { return guid_.Setup(ctx); }
  Status stepApp();
  Status stepPermission();
  Status stepKey(const Context& ctx) { return key_.Setup(ctx); }
  Status stepJob();
  Status stepCorrelation(const Context& ctx) { return correlation_.Setup(ctx); }
  // G, A, P, K, J.
  Status resolveJob(const Context& ctx);
  // G, A, K, J: the raw endpoints authorise last.
  Status resolveJobBeforePermission(const Context& ctx);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> checker_;
  std::shared_ptr<job::Manager> jobManager_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  apicontext::DemandsKey key_;
  apicontext::DemandsCorrelationID correlation_;
  store::AppRecord app_;
  store::JobRecord job_;
};

// A factory of endpoint E, seen as Base, over the services every job
// endpoint takes and any further arguments E's constructor wants.
template <class E, class Base, class... Extra>
std::function<std::unique_ptr<Base>()> JobEndpointFactory(std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<permissions::PermissionChecker> checker,
                                                          std::shared_ptr<job::Manager> jobManager, Extra... extra) {
  return [store = std::move(store), checker = std::move(checker), jobManager = std::move(jobManager),
          extra...]() -> std::unique_ptr<Base> { return std::make_unique<E>(store, checker, jobManager, extra...); };
}

}  // namespace halyard::api::jobs::v1
