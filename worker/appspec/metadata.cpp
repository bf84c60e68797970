/*
 * Maps a bundle's manifest.json onto the metadata needed to start a process. The file is read
 * again on each call and nothing is kept between calls.
 */
#include "worker/appspec/metadata.h"

#include "manifest/manifest.h"
#include "util/filepath.h"

namespace halyard::worker::appspec {
namespace {

class appMetadataOnPremisesProvider final : public AppMetadataProvider {
 public:
  Result<AppMetadata> GetMetadata(std::string_view appDir) override {
    auto m = manifest::ReadManifest(util::JoinPath(appDir, "manifest.json"));
    if (!m) return Unexpected(m.error());
    AppMetadata md;
    md.EntryPoint = m->Metadata.EntryPoint;
    md.RequestedPythonVersion = m->Python.Version;
    md.RequestedPythonRequires = m->Environment.Python.Requires;
    // Platform is the manifest's field for the R version, hence the different name.
    md.RequestedRVersion = m->Platform;
    md.RequestedRRequires = m->Environment.R.Requires;
    // The fallback of true agrees with the default in AppMetadata.
    md.StickyWorkerCookie = m->Environment.StickyWorkerCookie.AsBool(true);
    return md;
  }
};

}  // namespace

std::shared_ptr<AppMetadataProvider> NewAppMetadataProvider() {
  return std::make_shared<appMetadataOnPremisesProvider>();
}

}  // namespace halyard::worker::appspec
