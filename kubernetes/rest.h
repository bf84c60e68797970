// The typed REST calls of the cluster's API, over the one outbound client:
// get, list, create, delete, watch, streamed reads and websocket upgrades.
// Every failure the server answers with is an APIStatus error (errors.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "httpclient/httpclient.h"
#include "httpclient/websocket.h"
#include "kubernetes/config.h"
#include "kubernetes/objects.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::kubernetes {

struct ListOptions {
  std::string LabelSelector;
  std::string FieldSelector;
};

struct WatchEvent {
  // "ADDED", "MODIFIED", "DELETED" or "BOOKMARK".
  std::string Type;
  kubernetes::Object Item;
};

// One watch stream. Next returns io::ErrEOF when the server ends the watch,
// and the APIStatus of an "ERROR" event (410 Gone among them) as an error.
class Watcher {
 public:
  virtual ~Watcher() = default;
  [[nodiscard]] virtual Result<WatchEvent> Next() = 0;
};

class Clientset {
 public:
  explicit Clientset(ClientConfig cfg) : cfg_(std::move(cfg)) {}

  const ClientConfig& Config() const { return cfg_; }

  // ns is ignored for types that are not namespaced.
  [[nodiscard]] Result<Object> Get(const halyard::Context& ctx, const ResourceType& type, const std::string& ns,
                                   const std::string& name) const;
  // The list object: {metadata: {resourceVersion}, items: [...]}.
  [[nodiscard]] Result<Object> List(const halyard::Context& ctx, const ResourceType& type, const std::string& ns,
                                    const ListOptions& opts) const;
  [[nodiscard]] Result<Object> Create(const halyard::Context& ctx, const ResourceType& type, const std::string& ns,
                                      const Object& obj) const;
  // propagation is "Background", "Foreground" or "Orphan"; empty leaves the
  // server's default.
  [[nodiscard]] Status Delete(const halyard::Context& ctx, const ResourceType& type, const std::string& ns, const std::string& name,
                              const std::string& propagation) const;
  // Changes after resourceVersion, ending after timeoutSeconds at most.
  [[nodiscard]] Result<std::unique_ptr<Watcher>> Watch(const halyard::Context& ctx, const ResourceType& type, const std::string& ns,
                                                       const ListOptions& opts, const std::string& resourceVersion,
                                                       int timeoutSeconds) const;
  // A GET of a sub-resource path (below the namespace) whose body streams,
  // such as a pod's log; query is already encoded.
  [[nodiscard]] Result<std::unique_ptr<httpclient::Response>> Stream(const halyard::Context& ctx, const std::string& ns,
                                                                     const std::string& path,
                                                                     const std::string& query) const;
  // A websocket upgrade of a sub-resource path (attach, exec).
  [[nodiscard]] Result<std::unique_ptr<httpclient::WebSocket>> Upgrade(const halyard::Context& ctx, const std::string& ns,
                                                                       const std::string& path, const std::string& query,
                                                                       const std::vector<std::string>& subprotocols) const;

 private:
  [[nodiscard]] Result<httpclient::Request> request(const halyard::Context& ctx, std::string method, std::string url) const;
  std::string url(const ResourceType& type, const std::string& ns, const std::string& name) const;

  ClientConfig cfg_;
};

// The APIStatus error of a refused response: the Status object's message,
// reason and code, or the status and body when the body is no Status.
Error StatusError(int status, const std::string& body);

}  // namespace halyard::kubernetes
