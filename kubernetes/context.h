// The direct cluster back end's context, built once at start when
// Kubernetes.Enabled is set: the namespace-bound client, the resource bases,
// the service-account manager and the shared watch caches that job waits
// read. Run it once before handing it to job execution.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kubernetes/client.h"
#include "kubernetes/config.h"
#include "kubernetes/informer.h"
#include "launcher/service_accounts.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::kubernetes {

// The two optional manifests Jobs and Services are built on.
class ResourceReader {
 public:
  virtual ~ResourceReader() = default;
  // The base's text, read afresh on every call; nullopt when there is none.
  [[nodiscard]] virtual Result<std::optional<std::string>> ReadJobResource() const = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> ReadServiceResource() const = 0;
};

// Reads the bases from two files; an empty path means no base, a missing
// file is an error.
class FileResourceReader final : public ResourceReader {
 public:
  FileResourceReader(std::string jobPath, std::string servicePath)
      : jobPath_(std::move(jobPath)), servicePath_(std::move(servicePath)) {}
  Result<std::optional<std::string>> ReadJobResource() const override;
  Result<std::optional<std::string>> ReadServiceResource() const override;

 private:
  std::string jobPath_;
  std::string servicePath_;
};

class Context {
 public:
  ClientConfig Config;
  std::shared_ptr<KubernetesClient> Client;
  std::string Namespace;
  std::shared_ptr<kubernetes::ResourceReader> ResourceReader;
  std::shared_ptr<launcher::ServiceAccountManager> ServiceAccountManager;
  std::shared_ptr<const zqlog::DebugLogger> Logger;

  Context(ClientConfig cfg, std::shared_ptr<KubernetesClient> client, std::string ns,
          std::shared_ptr<kubernetes::ResourceReader> reader,
          std::shared_ptr<launcher::ServiceAccountManager> serviceAccounts, std::shared_ptr<const zqlog::DebugLogger> logger,
          Duration informerResync);
  // Ends the refresher and the informers and waits for them.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Starts the service-account refresher and the informers of Jobs, Pods,
  // Services and EndpointSlices, and returns once every cache has synced.
  // Done once: later calls return the first call's result. "failed to sync
  // cache for %v" names the first type whose cache did not sync.
  [[nodiscard]] Status Run(const halyard::Context& ctx) { return Run(ctx, ctx); }
  // As Run, with the refresher and the caches kept until lifetime ends or
  // Stop, while ctx bounds the wait for the first sync: a server stops its
  // jobs after its own context has ended, and their waits read the caches.
  [[nodiscard]] Status Run(const halyard::Context& ctx, const halyard::Context& lifetime);
  // Ends the refresher and the informers and waits for them; waits on the
  // caches end with an error wrapping ErrCanceled. Later calls do nothing.
  void Stop();
  // The watch caches; nullptr before Run.
  SharedInformerFactory* InformerFactory() const;

 private:
  [[nodiscard]] Status start(const halyard::Context& ctx, const halyard::Context& lifetime);

  Duration informerResync_;
  std::once_flag init_;
  Status initErr_;
  std::unique_ptr<SharedInformerFactory> informerFactory_;
  std::atomic<SharedInformerFactory*> ready_{nullptr};
  std::mutex stopMu_;
  CancelFunc stop_;
  std::thread refresher_;
};

// The context from a kubeconfig file, or the in-cluster settings when
// kubeconfig is empty. The namespace is ns, else "default" with a
// kubeconfig (whatever it names) and the pod's own namespace in a cluster
// ("failed to read in-cluster namespace: %w"). The configuration's errors
// are returned as they are.
[[nodiscard]] Result<std::shared_ptr<Context>> NewContext(std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                          const std::string& kubeconfig, const std::string& ns,
                                                          const std::string& jobBasePath, Duration informerResync,
                                                          const std::string& serviceBasePath);
// The same, with the pod's service-account files in serviceAccountDir.
[[nodiscard]] Result<std::shared_ptr<Context>> NewContextIn(std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                            const std::string& kubeconfig, const std::string& ns,
                                                            const std::string& jobBasePath, Duration informerResync,
                                                            const std::string& serviceBasePath,
                                                            std::string_view serviceAccountDir);

}  // namespace halyard::kubernetes
