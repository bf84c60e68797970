// Turning a launcher Job into the cluster Job (one pod, content container
// "halyard-content") and the Service in front of it, each overlaid on the
// site's optional resource base, and creating both.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kubernetes/context.h"
#include "kubernetes/objects.h"
#include "launcher/job.h"
#include "launcher/service_accounts.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::kubernetes {

inline constexpr std::string_view kContentContainerName = "halyard-content";
inline constexpr std::string_view kVolumeNamePattern = "halyard-mount%d";
inline constexpr std::string_view kServicePortNamePattern = "port%d";
inline constexpr std::string_view kServiceNamePattern = "%s-service";
inline constexpr std::string_view kJobNameLabel = "batch.kubernetes.io/job-name";

// The label an account needs to be usable by content: the product's label
// prefix followed by "service-account".
std::string ServiceAccountLabelKey();

// Host users and groups by name, for the pod's security context.
class UserGroupProvider {
 public:
  struct User {
    std::string Uid, Gid;
    // Every group the user belongs to, primary group included, as the user
    // database lists them.
    std::vector<std::string> GroupIds;
  };
  virtual ~UserGroupProvider() = default;
  [[nodiscard]] virtual Result<User> LookupUser(const std::string& name) const = 0;
  // The group's ID.
  [[nodiscard]] virtual Result<std::string> LookupGroup(const std::string& name) const = 0;
};

// This host's user and group database.
std::shared_ptr<const UserGroupProvider> SystemUserGroupProvider();

struct CreatedJobAndService {
  Object Job;
  Object Service;
};

// Creates the Job, then its Service, in k8s's namespace. Errors are
// returned as they come (the API server's unwrapped); a Job whose Service
// cannot be made is deleted before the error returns.
[[nodiscard]] Result<CreatedJobAndService> CreateJobAndService(const halyard::Context& ctx, const Context& k8s,
                                                               const std::string& sharedGroup, const launcher::Job& job);

// A base read as JSON or YAML (its first document); an empty object
// without one. what names it in errors: "failed to parse job resource
// base: %w".
[[nodiscard]] Result<Object> LoadResource(const std::optional<std::string>& text, std::string_view what);

struct ResourceMaps {
  Object Limits = Object::object();
  Object Requests = Object::object();
};
// Limits and requests by type. A bare number for "memory" or "Memory
// Request" is megabytes ("2" is "2M"); other values are read as written.
// "invalid resource value %q for %s: %w" for a value that is no quantity,
// of whatever type.
[[nodiscard]] Result<ResourceMaps> ConfigureResources(const std::optional<std::vector<launcher::ResourceLimit>>& limits);

// runAsUser, runAsGroup and supplementalGroups (the user's groups but the
// shared group) for the pod.
[[nodiscard]] Result<Object> ConfigureSecurityContext(const std::string& user, const std::string& sharedGroup,
                                                      const UserGroupProvider& provider);

struct VolumesAndMounts {
  Object Volumes = Object::array();
  Object Mounts = Object::array();
};
// One volume per distinct claim, host path or NFS server and path, named
// "halyard-mount%d" from 0; "cannot create Kubernetes volume mount:
// unsupported type: %+v" for any other source.
[[nodiscard]] Result<VolumesAndMounts> ConfigureVolumesAndMounts(const std::optional<std::vector<launcher::Mount>>& mounts);

// The content's valid account, else the base's valid account, else "".
std::string ConfigureServiceAccount(const zqlog::DebugLogger& logger, const launcher::ServiceAccountManager* manager,
                                    const std::string& baseAccount, const launcher::Job& job);

// Overlays job on base (see the header comment of the .cpp for the fields).
[[nodiscard]] Status MergeJobRequest(const zqlog::DebugLogger& logger, Object& base, const std::string& ns,
                                     const std::string& sharedGroup, const UserGroupProvider& provider,
                                     const launcher::Job& job, const launcher::ServiceAccountManager* manager);
// Overlays the created Job and job on base.
void MergeServiceRequest(const zqlog::DebugLogger& logger, Object& base, const std::string& ns, const Object& createdJob,
                         const launcher::Job& job);

}  // namespace halyard::kubernetes
