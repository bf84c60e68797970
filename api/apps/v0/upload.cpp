/*
 * Takes a bundle archive for an existing item and turns it into a finished bundle. Setup finds the
 * item and keeps the body unread, Authorize checks the role, and Handle creates the bundle row,
 * since the files are stored under its id. keep then writes the archive, unpacks it, sets the
 * owners and completes the row. If any step of keep fails, Handle removes the bundle again and
 * returns the error of that step. The new bundle is not activated here.
 */
#include "api/apps/v0/upload.h"

#include <sys/stat.h>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/v0/record_json.h"
#include "api/permissions/permission_checker.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "bundles/bundle_service.h"
#include "config/configuration.h"
#include "store/bundles.h"
#include "store/git_records.h"
#include "store/identity_config.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::api::apps::v0 {
namespace {

using ::halyard::bundles::ExtractError;

ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

class uploadEndpoint final : public router::invoker::Invoker {
 public:
  uploadEndpoint(std::shared_ptr<const AppsApi> api, std::shared_ptr<::halyard::apps::runas::OwnersService> owners,
                 std::shared_ptr<::halyard::bundles::ArchivistFactory> archivists)
      : api_(std::move(api)), owners_(std::move(owners)), archivists_(std::move(archivists)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(correlation_.Setup(ctx));
    // creds_ works through this pointer, so it is set before Setup is called.
    creds_.Api = api_.get();
    HY_TRY(creds_.Setup(ctx));
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(app_, ResolveToApp(*api_->store, target_));
    // A failed lookup lets the upload go on: only a found source refuses.
    if (store::GetGitRecordByAppId(*api_->store, app_.Id)) return Unexpected(NewApiUserError(144));
    // Only the reader is taken here. The body is consumed by WriteBundle in keep, after the access
    // and lock checks, so a refused upload stores nothing.
    HY_TRY_ASSIGN(bundleReader_, apicontext::RequestBody(ctx));
    // A request without a checksum is no error at this point; the value is handed to WriteBundle,
    // which reports a mismatch.
    md5sum_ = apicontext::RequestContentChecksum(ctx).value_or("");
    return Ok();
  }

  Status Authorize() override {
    const apicontext::DemandsUser& u = creds_.DemandsUser;
    // The role itself is not needed later, only that the caller reaches editor; otherwise the
    // error is 21.
    auto role = api_->pc->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), u.User, u.Role,
                                              auth::AuthPrivilege::UploadBundles, auth::authroles::AppRole::Editor, 21);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

  ApiResult Handle() override {
    // The lock and the owners are settled before the row is created, so a failure here leaves
    // nothing to clean up.
    if (app_.Locked) return failed(NewApiUserError(222));
    auto owners = owners_->NewOwnersForSetup(app_.Id, app_.RunAs.Valid ? app_.RunAs.String : "", app_.AppMode);
    if (!owners) return failed(owners.error());
    store::BundleRecord bundle;
    bundle.AppId = app_.Id;
    bundle.CreatedTime = store::IdentityNow();
    // Fills in bundle.Id, which the archivist, the clean-up and the audit entry all use.
    if (Status s = store::CreateBundleRecord(*api_->store, bundle); !s) return failed(s.error());
    int64_t size = 0;
    Status stored = keep(bundle, *owners, size);
    if (!stored) {
      // What was written goes with the row, so a later deploy without a
      // bundle id never picks the broken upload.
      if (Status removed = ::halyard::bundles::NewBundleRemover(api_->store)->RemoveBundle(bundle.Id); !removed) {
        // A failed clean-up is only logged, so the client still gets the error that broke the
        // upload.
        correlation_.CorrelationIDLogger->Errorf("Cannot remove failed upload of bundle %d: %s", bundle.Id.Int64(),
                                                 removed.error().Message());
      }
      return failed(stored.error());
    }
    // Reached only after keep has succeeded, so a failed upload leaves no upload entry. size is
    // the archive's size that keep read from the file.
    auditing::AuditByUser(*api_->store, creds_.DemandsUser.User, store::AuditAction::UploadBundle,
                          {{"subject", &app_}, {"object", &bundle}}, bundle.Id.Int64(), app_.Guid.String(),
                          app_.AuditIdentifier(), size);
    auto extended = ::halyard::bundles::NewExtendedBundleFactory(api_->store)->NewExtendedBundle(bundle);
    if (!extended) return failed(extended.error());
    ApiResult r;
    r.Json = RawJSONValue(ExtendedBundleJSON(*extended));
    return r;
  }

 private:
  // Steps 5 to 9 of an upload: the archive, its tree, its owners and the
  // finished row with the digests.
  Status keep(store::BundleRecord& bundle, const ::halyard::apps::runas::Owners& owners, int64_t& size) {
    auto archivist = archivists_->NewArchivistWithLogger(correlation_.CorrelationIDLogger, app_, bundle.Id);
    auto digests = archivist->WriteBundle(*bundleReader_, md5sum_);
    if (!digests) {
      // A mismatch is the client's to correct and gets its own code 104; other write errors pass
      // through unchanged.
      if (errors::Is(digests.error(), ::halyard::bundles::ErrChecksumMismatch)) {
        return Unexpected(NewApiUserError(104));
      }
      return Unexpected(digests.error());
    }
    if (Status s = archivist->ExtractBundle(); !s) {
      // An ExtractError describes a problem with the archive, so its message reaches the user
      // under code 135. Any other failure is returned as it is.
      if (const auto* e = errors::As<ExtractError>(s.error())) {
        return Unexpected(NewApiUserErrorWithCustomMessage(135, e->Message()));
      }
      return s;
    }
    // Comes after unpacking, because the files must exist, and before the row is completed, so a
    // finished bundle already has its owners.
    HY_TRY(archivist->FixupPermissions(owners));
    const std::string tar = bundle.TarPath();
    struct stat st {};
    // The stored archive is the source of both the updated time and the size.
    if (::stat(tar.c_str(), &st) != 0) return Unexpected(util::NewPathError("stat", tar, errno));
    // Seconds and nanoseconds are added separately, and the cast drops what is finer than the
    // store's tick: with a microsecond tick, 123456789 ns become 123456 µs.
    bundle.UpdatedTime =
        store::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
        std::chrono::duration_cast<store::TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    size = st.st_size;
    // The updated time marks the upload as finished (start-up removes the
    // bundles without one), so it lands with the digests.
    return store::InTransaction(*api_->store, [&](store::Store& tx) -> Status {
      // The time and both digests are written together or not at all. If one write fails, the row
      // stays unfinished and Handle removes the bundle.
      HY_TRY(store::UpdateBundleRecord(tx, bundle));
      if (Status s = store::SetBundleMetadata(tx, bundle.Id, "BundleArchiveMD5", digests->MD5); !s) {
        return Unexpected(Errorf("failed to set bundle archive md5: %w", s.error()));
      }
      if (Status s = store::SetBundleMetadata(tx, bundle.Id, "BundleArchiveSHA1", digests->SHA1); !s) {
        return Unexpected(Errorf("failed to set bundle archive sha1: %w", s.error()));
      }
      return Ok();
    });
  }

  std::shared_ptr<const AppsApi> api_;
  std::shared_ptr<::halyard::apps::runas::OwnersService> owners_;
  std::shared_ptr<::halyard::bundles::ArchivistFactory> archivists_;
  AppDemandsCredentials creds_;
  apicontext::DemandsTargetIdOrGUID target_;
  apicontext::DemandsCorrelationID correlation_;
  store::AppRecord app_;
  std::string md5sum_;
  // A stream that is read once, by WriteBundle, so later steps work from the stored file.
  std::shared_ptr<io::Reader> bundleReader_;
};

}  // namespace

router::invoker::InvokerFactory NewUploadEndpointFactory(
    std::shared_ptr<const AppsApi> api, std::shared_ptr<::halyard::apps::runas::OwnersService> owners,
    std::shared_ptr<::halyard::bundles::ArchivistFactory> archivists) {
  // The lambda copies the shared pointers, which keeps the services alive as long as the factory,
  // and each call makes a new endpoint for its own request state.
  return [=] { return std::make_unique<uploadEndpoint>(api, owners, archivists); };
}

}  // namespace halyard::api::apps::v0
