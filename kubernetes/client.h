// The namespace-bound client through which the direct cluster back end makes
// every request: objects, logs, and the attach and exec streams. API errors
// come back unwrapped (IsNotFound works on them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "httpclient/httpclient.h"
#include "kubernetes/objects.h"
#include "kubernetes/rest.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/io.h"

namespace halyard::kubernetes {

// Subprotocols offered for attach and exec, preferred first.
inline const std::vector<std::string> kStreamProtocols = {"v5.channel.k8s.io", "v4.channel.k8s.io"};

// What a command run in a container wrote, and how it ended.
struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  Status Err;
};

struct LogOptions {
  std::string Container;
  bool Follow = false;
};

class KubernetesClient {
 public:
  virtual ~KubernetesClient() = default;
  // Copies in into the container's standard input until it is exhausted and
  // the stream has ended. "failed to attach to pod stream: %w" when the
  // stream cannot be set up; a failure of the stream itself as it is.
  [[nodiscard]] virtual Status AttachToPod(const halyard::Context& ctx, const std::string& pod, const std::string& container,
                                           io::Reader& in) const = 0;
  virtual const Clientset& GetClientset() const = 0;
  [[nodiscard]] virtual Result<Object> CreateJob(const halyard::Context& ctx, const Object& job) const = 0;
  [[nodiscard]] virtual Result<Object> CreateService(const halyard::Context& ctx, const Object& service) const = 0;
  // Deletes a Job; "Background" propagation removes its pods and Service too.
  [[nodiscard]] virtual Status DeleteJob(const halyard::Context& ctx, const std::string& name, const std::string& propagation) const = 0;
  // Runs command in the container and collects its two outputs. Errors:
  // "failed to upgrade pod exec request: %w" (empty outputs), "failed to
  // exec pod: %w" (the outputs so far), a non-zero exit ("command
  // terminated with exit code %d") among them.
  [[nodiscard]] virtual ExecResult ExecInPod(const halyard::Context& ctx, const std::string& pod, const std::string& container,
                                             const std::vector<std::string>& command) const = 0;
  [[nodiscard]] virtual Result<Object> GetJob(const halyard::Context& ctx, const std::string& name) const = 0;
  [[nodiscard]] virtual Result<Object> GetNode(const halyard::Context& ctx, const std::string& name) const = 0;
  [[nodiscard]] virtual Result<Object> GetPod(const halyard::Context& ctx, const std::string& name) const = 0;
  // Opens the log of a pod's container as a stream under ctx.
  [[nodiscard]] virtual Result<std::unique_ptr<httpclient::Response>> GetPodLogs(const halyard::Context& ctx, const std::string& pod,
                                                                                 const LogOptions& opts) const = 0;
  [[nodiscard]] virtual Result<Object> GetService(const halyard::Context& ctx, const std::string& name) const = 0;
  [[nodiscard]] virtual Result<Object> ListPods(const halyard::Context& ctx, const ListOptions& opts) const = 0;
  [[nodiscard]] virtual Result<Object> ListServiceAccounts(const halyard::Context& ctx, const ListOptions& opts) const = 0;
  virtual const std::string& Namespace() const = 0;
};

std::shared_ptr<KubernetesClient> NewKubernetesClient(std::string ns, ClientConfig cfg);

}  // namespace halyard::kubernetes
