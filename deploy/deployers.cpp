#include "deploy/deployers.h"

#include <chrono>
#include <map>

#include "store/bundles.h"
#include "util/tree_modes.h"

namespace halyard::deploy {

using worker::apptypes::AppMode;

const std::vector<DeployerRow>& DeployerRows() {
  static const std::vector<DeployerRow> rows = {
      {AppMode::Brisca, DeployerKind::Brisca},
      {AppMode::XdmBrisca, DeployerKind::BriscaDocument},
      {AppMode::XdmStatic, DeployerKind::RenderedContent},
      {AppMode::Static, DeployerKind::Static},
      {AppMode::API, DeployerKind::PipewrightAPI},
      {AppMode::TensorFlowSavedModel, DeployerKind::TensorFlow},
      {AppMode::JupyterStatic, DeployerKind::RenderedContent},
      {AppMode::PythonAPI, DeployerKind::PythonAPI},
      {AppMode::PythonDash, DeployerKind::PythonApp},
      {AppMode::PythonStreamlit, DeployerKind::PythonApp},
      {AppMode::PythonBokeh, DeployerKind::PythonApp},
      {AppMode::PythonFastAPI, DeployerKind::PythonAPI},
      {AppMode::ScrivelBrisca, DeployerKind::BriscaDocument},
      {AppMode::ScrivelStatic, DeployerKind::RenderedContent},
      {AppMode::PythonBrisca, DeployerKind::Brisca},
      {AppMode::JupyterVoila, DeployerKind::PythonApp},
      {AppMode::PythonGradio, DeployerKind::PythonApp},
      {AppMode::Proxied, DeployerKind::Proxied},
      {AppMode::PythonPanel, DeployerKind::PythonApp},
  };
  return rows;
}

namespace {

class staticBuilder {
 public:
  explicit staticBuilder(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}

  Status Build(store::BundleRecord& bundle) {
    const auto now = std::chrono::system_clock::now();
    HY_TRY(util::TouchTree(bundle.DirPath(), now, now));
    store::BuildResult result;
    result.BuildStatus = store::BuildStatus::BuildStatusComplete;
    bundle.BuildStatus = result.BuildStatus;
    bundle.ClusterName = {};
    bundle.EnvironmentGuid = {};
    bundle.ImageName = {};
    bundle.IsContainer = {};
    bundle.RVersion = {};
    bundle.PyVersion = {};
    bundle.ScrivelVersion = {};
    bundle.REnvironmentManagement = {};
    bundle.PyEnvironmentManagement = {};
    return store::MarkBundleBuildComplete(*db_, bundle.Id, result);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

class staticDeployer final : public Deployer {
 public:
  explicit staticDeployer(std::shared_ptr<store::Store> db) : builder_(std::move(db)) {}
  Status Build(const builders::JobLog&, const builders::BuildMetadata&, const manifest::Manifest&,
               store::BundleRecord& bundle) override {
    return builder_.Build(bundle);
  }
  Status Launch(const builders::JobLog&, int64_t, const store::AppRecord&, const store::BundleRecord&, bool) override {
    return {};
  }

 private:
  staticBuilder builder_;
};

class defaultDeployers final : public Deployers {
 public:
  explicit defaultDeployers(std::map<AppMode, std::shared_ptr<Deployer>> deployers)
      : deployers_(std::move(deployers)) {}
  std::shared_ptr<Deployer> Get(AppMode mode) const override {
    auto it = deployers_.find(mode);
    return it == deployers_.end() ? nullptr : it->second;
  }

 private:
  std::map<AppMode, std::shared_ptr<Deployer>> deployers_;
};

}  // namespace

std::shared_ptr<Deployer> NewStaticDeployer(std::shared_ptr<store::Store> db) {
  return std::make_shared<staticDeployer>(std::move(db));
}

std::shared_ptr<Deployers> NewDeployers(std::shared_ptr<store::Store> db, zqlog::Logger& logger) {
  auto staticSites = NewStaticDeployer(db);
  std::map<AppMode, std::shared_ptr<Deployer>> table;
  for (const DeployerRow& row : DeployerRows()) {
    std::shared_ptr<Deployer> d;
    if (row.kind == DeployerKind::Static) d = staticSites;
    if (d) {
      table[row.mode] = std::move(d);
    } else {
      logger.Infof("Not built yet: deployer for %s content", worker::apptypes::AppModeToString(row.mode));
    }
  }
  return std::make_shared<defaultDeployers>(std::move(table));
}

}  // namespace halyard::deploy
