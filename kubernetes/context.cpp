/*
 * Assembles the cluster context and runs its background work. NewContextIn picks the configuration
 * and namespace, then builds the client, manifest reader and service-account manager around them.
 * Run starts the refresher thread and the informers under one cancelable child context, waits for
 * the first sync, and only then publishes the informer factory through ready_. Stop cancels that
 * child, joins the thread and stops the informers; the destructor calls it too.
 */
#include "kubernetes/context.h"

#include <fstream>
#include <sstream>

#include "kubernetes/service_accounts.h"
#include "util/fmt.h"
#include "util/http_header.h"
#include "zqlog/debug_logger.h"

namespace halyard::kubernetes {

namespace {

constexpr std::chrono::seconds kServiceAccountRefresh{60};

// Three outcomes are kept apart: an empty path is a success holding nullopt, an empty file is a
// success holding "", and a file that cannot be opened or read is an error.
Result<std::optional<std::string>> readBase(const std::string& path) {
  if (path.empty()) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(errors::New(Sprintf("open %s: %s", path, std::strerror(errno))));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Unexpected(errors::New(Sprintf("read %s: %s", path, std::strerror(errno))));
  return std::optional<std::string>(s.str());
}

}  // namespace

Result<std::optional<std::string>> FileResourceReader::ReadJobResource() const { return readBase(jobPath_); }
Result<std::optional<std::string>> FileResourceReader::ReadServiceResource() const { return readBase(servicePath_); }

Context::Context(ClientConfig cfg, std::shared_ptr<KubernetesClient> client, std::string ns,
                 std::shared_ptr<kubernetes::ResourceReader> reader,
                 std::shared_ptr<launcher::ServiceAccountManager> serviceAccounts,
                 std::shared_ptr<const zqlog::DebugLogger> logger, Duration informerResync)
    : Config(std::move(cfg)),
      Client(std::move(client)),
      Namespace(std::move(ns)),
      ResourceReader(std::move(reader)),
      ServiceAccountManager(std::move(serviceAccounts)),
      Logger(std::move(logger)),
      informerResync_(informerResync) {}

Context::~Context() { Stop(); }

void Context::Stop() {
  std::lock_guard lock(stopMu_);
  // Canceling has to come before the join, because the refresher runs on the context that stop_
  // ends. stop_ is empty if Run was never called, and after a failed start the thread is already
  // joined and the factory gone, hence the three checks.
  if (stop_) stop_();
  if (refresher_.joinable()) refresher_.join();
  // The factory stays until destruction: a late wait finds its informer
  // stopped rather than gone.
  if (informerFactory_) informerFactory_->Stop();
}

// The acquire load pairs with the release store at the end of start, so a caller that gets a
// non-null pointer also sees the fully built factory. Stop does not reset the pointer.
SharedInformerFactory* Context::InformerFactory() const { return ready_.load(std::memory_order_acquire); }

Status Context::Run(const halyard::Context& ctx, const halyard::Context& lifetime) {
  // Concurrent callers block here until the first start has finished, then read the same stored
  // result. The contexts passed by later calls are ignored.
  std::call_once(init_, [&] { initErr_ = start(ctx, lifetime); });
  return initErr_;
}

Status Context::start(const halyard::Context& ctx, const halyard::Context& lifetime) {
  // The background work hangs off lifetime, not ctx, so it outlives a ctx that only bounds the
  // first sync. Stop ends it through the saved cancel function.
  auto [child, cancel] = WithCancel(lifetime);
  stop_ = cancel;
  if (ServiceAccountManager) {
    refresher_ = std::thread([m = ServiceAccountManager, c = child] { m->Run(c, kServiceAccountRefresh); });
  }
  informerFactory_ = std::make_unique<SharedInformerFactory>(
      std::make_shared<Clientset>(Client->GetClientset().Config()), Namespace, informerResync_, Logger);
  for (const ResourceType* t : {&kJobs, &kPods, &kServices, &kEndpointSlices}) informerFactory_->For(*t);
  informerFactory_->Start(child);
  Logger->Debugf("Waiting for Kubernetes informer caches to sync (namespace: %s)", Namespace);
  // The wait ends with either context.
  auto [syncCtx, endSync] = WithCancel(ctx);
  // Ending child also ends the wait, so a finished lifetime is noticed even while ctx is still
  // live. The callback is removed once the wait is over.
  const uint64_t stopped = child.OnDone(endSync);
  auto syncs = informerFactory_->WaitForCacheSync(syncCtx);
  child.RemoveOnDone(stopped);
  endSync();
  for (const auto& [type, synced] : syncs) {
    if (!synced) {
      // Nothing keeps retrying behind a start that failed.
      stop_();
      if (refresher_.joinable()) refresher_.join();
      informerFactory_.reset();
      return Unexpected(errors::New(Sprintf("failed to sync cache for %v", type.TypeName)));
    }
    Logger->Debugf("Cache synced for resource: %v", type.TypeName);
  }
  Logger->Debugf("Kubernetes informer caches synced");
  const auto jobs = informerFactory_->Lookup(kJobs)->List(LabelSelector());
  Logger->Debugf("Informer cache populated with %d jobs in namespace %s", jobs.size(), Namespace);
  // Published last, so InformerFactory yields nullptr until all four caches have synced, and
  // remains nullptr after a failed start.
  ready_.store(informerFactory_.get(), std::memory_order_release);
  return Ok();
}

Result<std::shared_ptr<Context>> NewContext(std::shared_ptr<const zqlog::DebugLogger> debugLogger, const std::string& kubeconfig,
                                            const std::string& ns, const std::string& jobBasePath, Duration informerResync,
                                            const std::string& serviceBasePath) {
  return NewContextIn(std::move(debugLogger), kubeconfig, ns, jobBasePath, informerResync, serviceBasePath,
                      kServiceAccountDir);
}

Result<std::shared_ptr<Context>> NewContextIn(std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                              const std::string& kubeconfig, const std::string& ns,
                                              const std::string& jobBasePath, Duration informerResync,
                                              const std::string& serviceBasePath, std::string_view serviceAccountDir) {
  ClientConfig cfg;
  std::string fallback;
  if (!kubeconfig.empty()) {
    HY_TRY_ASSIGN(cfg, LoadKubeconfig(kubeconfig));
    fallback = "default";
  } else {
    HY_TRY_ASSIGN(cfg, InClusterConfig(serviceAccountDir));
    // The namespace file is read even when ns is given, so in a cluster its absence is an error in
    // either case.
    const std::string path = std::string(serviceAccountDir) + "/namespace";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return Unexpected(Errorf("failed to read in-cluster namespace: %w",
                               errors::New(Sprintf("open %s: %s", path, std::strerror(errno)))));
    }
    std::ostringstream s;
    s << in.rdbuf();
    // The file may end in a line break, which no request path can carry.
    fallback = std::string(util::TrimASCIISpace(s.str()));
  }
  const std::string effective = ns.empty() ? fallback : ns;
  // The client is built from cfg before cfg is moved into the Context below; swapping the two
  // would hand the client a moved-from configuration.
  auto client = NewKubernetesClient(effective, cfg);
  auto reader = std::make_shared<FileResourceReader>(jobBasePath, serviceBasePath);
  auto accounts = std::make_shared<ServiceAccountManager>(zqlog::NewDebugLogger(debugLogger->Region()), client,
                                                          std::make_shared<std::shared_mutex>());
  return std::make_shared<Context>(std::move(cfg), std::move(client), effective, std::move(reader), std::move(accounts),
                                   std::move(debugLogger), informerResync);
}

}  // namespace halyard::kubernetes
