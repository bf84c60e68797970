// Watch caches of one resource type in one namespace (the informers): list,
// then watch from the list's resource version; list afresh after "410
// Gone", a watch the server ended past the resync time, and every resync
// period. Handlers hear every change; the cache is read by any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kubernetes/objects.h"
#include "kubernetes/rest.h"
#include "kubernetes/selector.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::kubernetes {

enum class EventKind { kAdded, kUpdated, kDeleted };

// Runs on the informer's thread after the cache holds the change (for a
// deletion: no longer holds it). Must not block: the informer's next
// notification waits for it.
using EventHandler = std::function<void(EventKind, const Object&)>;

class Informer {
 public:
  Informer(std::shared_ptr<const Clientset> clientset, ResourceType type, std::string ns, Duration resync,
           std::shared_ptr<const zqlog::DebugLogger> logger);
  // Stops the thread and waits for it.
  ~Informer();
  // The same, at once; later calls do nothing.
  void Stop();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  const ResourceType& Type() const { return type_; }
  // Starts listing and watching until ctx ends; later calls do nothing.
  void Start(const halyard::Context& ctx);
  // Done once the informer has stopped (ctx of Start ended, or destruction
  // began): its cache no longer follows the cluster. Never done before
  // Start.
  halyard::Context Lifetime() const;
  // Whether the first list has reached the cache.
  bool HasSynced() const;
  // Waits until synced, ctx ends, or the server refuses the list itself
  // (401, 403: the identity may not list this type, retrying cannot help).
  bool WaitForSync(const halyard::Context& ctx) const;

  // Returns an id for RemoveEventHandler.
  uint64_t AddEventHandler(EventHandler handler);
  // "handler %d is not registered" for an unknown id. A call already
  // running is not waited for.
  [[nodiscard]] Status RemoveEventHandler(uint64_t id);

  // The cached objects that match, in name order.
  std::vector<std::shared_ptr<const Object>> List(const LabelSelector& selector) const;
  // The cached object, or nullptr.
  std::shared_ptr<const Object> Get(const std::string& name) const;

 private:
  void run(const halyard::Context& ctx);
  [[nodiscard]] Status listOnce(const halyard::Context& ctx, std::string& resourceVersion);
  // Watches from resourceVersion until the server ends the watch or until;
  // true when the caller should list again.
  bool watchOnce(const halyard::Context& ctx, std::string& resourceVersion, std::chrono::steady_clock::time_point until);
  void store(EventKind kind, Object obj);
  void notify(EventKind kind, const Object& obj);

  std::shared_ptr<const Clientset> clientset_;
  ResourceType type_;
  std::string namespace_;
  Duration resync_;
  std::shared_ptr<const zqlog::DebugLogger> logger_;

  mutable std::shared_mutex cacheMu_;
  std::map<std::string, std::shared_ptr<const Object>> cache_;

  std::mutex handlersMu_;
  uint64_t nextHandler_ = 1;
  std::map<uint64_t, std::shared_ptr<const EventHandler>> handlers_;

  mutable std::mutex syncMu_;
  mutable std::condition_variable syncCv_;
  bool synced_ = false;
  bool refused_ = false;

  std::once_flag started_;
  mutable std::mutex lifetimeMu_;
  halyard::Context lifetime_;
  std::mutex stopMu_;
  CancelFunc stop_;
  std::thread thread_;
};

// The informers of one namespace, one per type, sharing a client set.
class SharedInformerFactory {
 public:
  SharedInformerFactory(std::shared_ptr<const Clientset> clientset, std::string ns, Duration resync,
                        std::shared_ptr<const zqlog::DebugLogger> logger)
      : clientset_(std::move(clientset)), namespace_(std::move(ns)), resync_(resync), logger_(std::move(logger)) {}

  // The informer of type, made on first use (before Start).
  Informer& For(const ResourceType& type);
  // The informer of type, or nullptr when none was made.
  Informer* Lookup(const ResourceType& type) const;
  void Start(const halyard::Context& ctx);
  // Stops every informer and waits for it; the informers stay to be read.
  void Stop();
  // Per type, in no fixed order: whether its cache synced before ctx ended.
  std::vector<std::pair<ResourceType, bool>> WaitForCacheSync(const halyard::Context& ctx);

 private:
  std::shared_ptr<const Clientset> clientset_;
  std::string namespace_;
  Duration resync_;
  std::shared_ptr<const zqlog::DebugLogger> logger_;
  std::vector<std::unique_ptr<Informer>> informers_;
};

}  // namespace halyard::kubernetes
