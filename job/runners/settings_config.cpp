#include "job/runners/settings_config.h"

#include <map>
#include <string>

namespace halyard::job::runners {
namespace {

template <class Section>
class runnersConfig final : public Config {
 public:
  runnersConfig(const Section& s, std::string cluster) : s_(s), cluster_(std::move(cluster)) {}
  std::string Cluster() const override { return cluster_; }
  std::string GetDataDir() const override { return s_.DataDir; }
  std::string GetDataDirNFSHost() const override { return s_.DataDirNFSHost; }
  std::string GetDataDirPVCName() const override { return s_.DataDirPVCName; }
  std::map<std::string, std::string> InteractiveContentAnnotations() const override;
  std::map<std::string, std::string> RenderedContentAnnotations() const override;

 private:
  Section s_;
  std::string cluster_;
};

template <>
std::map<std::string, std::string> runnersConfig<config::LauncherConfig>::InteractiveContentAnnotations() const {
  return s_.kubernetesInteractiveContentAnnotationsMap.value_or(std::map<std::string, std::string>{});
}
template <>
std::map<std::string, std::string> runnersConfig<config::LauncherConfig>::RenderedContentAnnotations() const {
  return s_.kubernetesRenderedContentAnnotationsMap.value_or(std::map<std::string, std::string>{});
}
template <>
std::map<std::string, std::string> runnersConfig<config::KubernetesConfig>::InteractiveContentAnnotations() const {
  return s_.interactiveContentAnnotationsMap.value_or(std::map<std::string, std::string>{});
}
template <>
std::map<std::string, std::string> runnersConfig<config::KubernetesConfig>::RenderedContentAnnotations() const {
  return s_.renderedContentAnnotationsMap.value_or(std::map<std::string, std::string>{});
}

}  // namespace

std::shared_ptr<Config> NewRunnersConfig(const config::LauncherConfig& l) {
  return std::make_shared<runnersConfig<config::LauncherConfig>>(l, l.Kubernetes ? "Kubernetes" : "Local");
}
std::shared_ptr<Config> NewRunnersConfig(const config::KubernetesConfig& k) {
  return std::make_shared<runnersConfig<config::KubernetesConfig>>(k, "Kubernetes");
}

}  // namespace halyard::job::runners
