/*
 * Supplies a stateless build manager whose methods ignore their arguments and answer at once,
 * without touching the job log or the bundle record.
 */
#include "builders/erring.h"

namespace halyard::builders {

const Error ErrRebuildingNotSupported = errors::New("rebuilding not supported");

namespace {

class erringBuildManager final : public BuildManager {
 public:
  Status AsyncRebuild(const BuildMetadata&, const manifest::Manifest&) override {
    return Unexpected(ErrRebuildingNotSupported);
  }
  Status AsyncRebuildForRegistry(int64_t) override { return Unexpected(ErrRebuildingNotSupported); }
  Status Build(JobLog, const BuildMetadata&, const manifest::Manifest&, store::BundleRecord&) override {
    return Unexpected(ErrRebuildingNotSupported);
  }
  // A plain false rather than an error, so a caller that asks first gets a negative answer and not
  // a failure to handle.
  Result<bool> Buildable(JobLog, const BuildMetadata&, const manifest::Manifest&) override { return false; }
  Status Rebuild(JobLog, const BuildMetadata&, const manifest::Manifest&) override {
    return Unexpected(ErrRebuildingNotSupported);
  }
};

}  // namespace

std::shared_ptr<BuildManager> NewErringBuildManager() { return std::make_shared<erringBuildManager>(); }

}  // namespace halyard::builders
