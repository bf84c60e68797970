/*
 * Answers list, get, delete and download requests for the bundles of one content item. Each
 * endpoint passes the privilege and item role it requires to the shared permission base. Those
 * that name a bundle load it in CheckPath, after the base has dealt with the item, and Handle then
 * works on the stored record. Failures come back either as a Status from CheckPath or inside the
 * ApiResult from Handle. The factories at the end keep the store and the checker and build a new
 * endpoint on each call.
 */
#include "api/bundles/v1/bundles.h"

#include <sys/stat.h>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/api_result.h"
#include "api/bundles/v1/bundle_dto.h"
#include "api/bundles/v1/internal/common.h"
#include "api/permissions/content_endpoint.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "store/apps.h"
#include "store/bundles.h"

namespace halyard::api::bundles::v1 {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;
using ::halyard::bundles::ExtendedBundle;

// Looks at the user's own role, not at the permission on the item, so a viewer account gets
// scrubbed versions whatever its rights on the content.
bool belowPublisher(const auth::authroles::AuthRole& role) {
  return role.LessThan(auth::authroles::AuthRolePublisher);
}

// The content of the path and the caller's permission on it.
class contentEndpoint : public permissions::ContentEndpoint {
 public:
  using permissions::ContentEndpoint::ContentEndpoint;

 protected:
  // The path's bundle, which must belong to the path's content.
  Status loadBundle(const Context& ctx) {
    // Each step returns its error at once, so bundle_ is not read unless the id was parsed and the
    // record found.
    HY_TRY(id_.Setup(ctx));
    HY_TRY_ASSIGN(bundle_, store::GetBundle(*store_, store::storetypes::BundleId(id_.Id)));
    // Another item's bundle gets the same code as one that does not exist. The comparison needs
    // app_, so subclasses run the base CheckPath before this method.
    if (bundle_.AppId != app_.Id) return Unexpected(NewApiUserError(4));
    return Ok();
  }

  // Both are filled by loadBundle and mean nothing before it has succeeded.
  apicontext::DemandsTargetId id_;
  store::BundleRecord bundle_;
};

// Works on the item alone: the path names no bundle, so the base CheckPath is enough and
// loadBundle is not called.
class listEndpoint final : public contentEndpoint {
 public:
  listEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : contentEndpoint(std::move(s), std::move(pc), AuthPrivilege::ListBundles, AppRole::Viewer, 19, false) {}

  ApiResult Handle() override {
    auto records = store::GetAllAppBundles(*store_, app_.Id);
    if (!records) return internal::ErrorResult(records.error());
    auto list = ::halyard::bundles::NewExtendedBundleFactory(store_)->NewExtendedBundleList(*records);
    if (!list) return internal::ErrorResult(list.error());
    // Scrubs the list in place, so it has to come before the loop that writes the JSON.
    if (belowPublisher(user_.Role)) ::halyard::bundles::ScrubVersions(*list);
    std::string json = "[";
    for (const ExtendedBundle& e : *list) {
      if (json.size() > 1) json += ',';
      json += BundleOutputJSON(e);
    }
    return internal::JSONResult(json + "]");
  }
};

class getEndpoint final : public contentEndpoint {
 public:
  getEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : contentEndpoint(std::move(s), std::move(pc), AuthPrivilege::ManageBundles, AppRole::Viewer, 19, false) {}

  Status CheckPath(const Context& ctx) override {
    HY_TRY(contentEndpoint::CheckPath(ctx));
    return loadBundle(ctx);
  }
  ApiResult Handle() override {
    auto e = ::halyard::bundles::NewExtendedBundleFactory(store_)->NewExtendedBundle(bundle_);
    if (!e) return internal::ErrorResult(e.error());
    // ScrubVersion returns the scrubbed record instead of changing e, so its result is what must
    // be written.
    return internal::JSONResult(BundleOutputJSON(belowPublisher(user_.Role) ? ::halyard::bundles::ScrubVersion(*e) : *e));
  }
};

class deleteEndpoint final : public contentEndpoint {
 public:
  deleteEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : contentEndpoint(std::move(s), std::move(pc), AuthPrivilege::ManageBundles, AppRole::Editor, 20, true) {}

  Status CheckPath(const Context& ctx) override {
    HY_TRY(contentEndpoint::CheckPath(ctx));
    HY_TRY(loadBundle(ctx));
    // Being part of CheckPath, this refuses the active bundle before Handle can remove anything.
    HY_TRY_ASSIGN(bool active, store::IsActiveBundle(*store_, app_.Id, bundle_.Id));
    if (active) return Unexpected(NewApiUserError(75));
    return Ok();
  }
  ApiResult Handle() override {
    // Returns before the audit call, so a failed removal is not recorded as done.
    if (Status s = ::halyard::bundles::NewBundleRemover(store_)->RemoveBundle(bundle_.Id); !s) {
      return internal::ErrorResult(s.error());
    }
    // bundle_ is the copy read in CheckPath, so the entry can still describe the bundle after its
    // removal.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveBundle,
                          {{"subject", &app_}, {"object", &bundle_}}, bundle_.Id.Int64(), app_.Guid.String(),
                          app_.AuditIdentifier());
    ApiResult r;
    r.Response = 204;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }
};

class downloadEndpoint final : public contentEndpoint {
 public:
  downloadEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : contentEndpoint(std::move(s), std::move(pc), AuthPrivilege::DownloadBundles, AppRole::Editor, 19, true) {}

  Status CheckPath(const Context& ctx) override {
    HY_TRY(contentEndpoint::CheckPath(ctx));
    return loadBundle(ctx);
  }
  ApiResult Handle() override {
    const std::string path = bundle_.TarPath();
    // errno is read only after stat has failed, the one case in which it describes this call.
    struct stat st {};
    // An upload that did not finish has no updated time (store::GetUnfinishedBundles):
    // its archive is partial or unverified and is not served.
    if (bundle_.UpdatedTime == store::TimePoint{} || (::stat(path.c_str(), &st) != 0 && errno == ENOENT)) {
      // An unfinished upload and a missing file get the same answer, whose text speaks of the file
      // because the bundle record itself was found.
      return internal::ErrorResult(NewApiUserErrorWithCustomMessage(4, "The requested file does not exist."));
    }
    // Written before the file is handed over, so the entry means that a download was granted, not
    // that it was completed.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::DownloadBundle,
                          {{"subject", &app_}, {"object", &bundle_}}, bundle_.Id.Int64(), app_.Guid.String(),
                          app_.AuditIdentifier());
    // The second argument is the name offered to the client: bundle 17 becomes bundle-17.tar.gz,
    // whatever the file is called on disk.
    return FileResult(path, "bundle-" + std::to_string(bundle_.Id.Int64()) + ".tar.gz");
  }
};

template <class E>
LayeredEndpointFactory factoryOf(std::shared_ptr<store::Store> cstore,
                                 std::shared_ptr<permissions::PermissionChecker> pc) {
  // The pointers are copied into each endpoint rather than moved, because the factory can be
  // called many times and must keep its own.
  return [cstore = std::move(cstore), pc = std::move(pc)] { return std::make_unique<E>(cstore, pc); };
}

}  // namespace

namespace internal {

// Takes finished JSON text, which must be valid as it stands because it is wrapped as a raw value.
ApiResult JSONResult(std::string json) {
  ApiResult r;
  r.Json = RawJSONValue(std::move(json));
  return r;
}

// Lets Handle, which returns an ApiResult, pass on an error from a store or bundle call.
ApiResult ErrorResult(const Error& err) {
  ApiResult r;
  r.Err = err;
  return r;
}

}  // namespace internal

LayeredEndpointFactory NewListEndpointFactory(std::shared_ptr<store::Store> cstore,
                                              std::shared_ptr<permissions::PermissionChecker> pc) {
  return factoryOf<listEndpoint>(std::move(cstore), std::move(pc));
}
LayeredEndpointFactory NewGetEndpointFactory(std::shared_ptr<store::Store> cstore,
                                             std::shared_ptr<permissions::PermissionChecker> pc) {
  return factoryOf<getEndpoint>(std::move(cstore), std::move(pc));
}
LayeredEndpointFactory NewDeleteEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                std::shared_ptr<permissions::PermissionChecker> pc) {
  return factoryOf<deleteEndpoint>(std::move(cstore), std::move(pc));
}
LayeredEndpointFactory NewDownloadEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                  std::shared_ptr<permissions::PermissionChecker> pc) {
  return factoryOf<downloadEndpoint>(std::move(cstore), std::move(pc));
}

}  // namespace halyard::api::bundles::v1
