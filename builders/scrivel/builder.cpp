/*
 * Offers a builder whose build step only checks that a compatible Scrivel was found and logs the
 * requested and chosen versions; nothing is installed.
 */
#include "builders/scrivel/builder.h"

#include "util/fmt.h"

namespace halyard::builders::scrivel {

namespace {

class defaultBuilder final : public Builder {
 public:
  Status Build(JobLog lgr, const cruntime::CompatibleEnvironment& compatible, const BuildMetadata&,
               store::BundleRecord, const manifest::Manifest& m, bool, const std::vector<std::string>&) override {
    // This has to come first, as the log line below dereferences the pointer.
    if (compatible.Scrivel == nullptr) return Unexpected(errors::New("Unexpected; require compatible Scrivel"));
    // The requirement was parsed once already, on the way to this build.
    const versioning::VersionConstraint requested =
        versioning::NewVersionConstraint(m.Scrivel.Version, m.Environment.Scrivel.Requires).constraint;
    lgr->Infof("Bundle requested Scrivel version %s; using %s which has version %s", requested.String(),
               compatible.Scrivel->Executable(), compatible.Scrivel->Version().String());
    return {};
  }
  bool Buildable(const Requirements& req) const override { return AcceptsScrivel(req); }
};

}  // namespace

std::shared_ptr<Builder> NewBuilder() {
  // Initialised once, even with concurrent first calls; all callers share the one object, which
  // has no fields of its own.
  static const std::shared_ptr<Builder> shared = std::make_shared<defaultBuilder>();
  return shared;
}

}  // namespace halyard::builders::scrivel
