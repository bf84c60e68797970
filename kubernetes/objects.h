// Cluster objects are JSON trees, so that the fields we do not know survive
// a round trip; the few fields the back end reads have accessors here. The
// resource types name where each kind lives in the API.
#pragma once

#include <string>
#include <string_view>

#include "util/nlohmann_json.h"

namespace halyard::kubernetes {

using Object = nlohmann::json;

struct ResourceType {
  // The API path of its group and version: "api/v1", "apis/batch/v1".
  std::string_view Path;
  std::string_view Plural;
  // The Go type name, as "%T" prints it in messages.
  std::string_view TypeName;
  bool Namespaced = true;
};

inline constexpr ResourceType kJobs{"apis/batch/v1", "jobs", "*v1.Job"};
inline constexpr ResourceType kPods{"api/v1", "pods", "*v1.Pod"};
inline constexpr ResourceType kServices{"api/v1", "services", "*v1.Service"};
inline constexpr ResourceType kEndpointSlices{"apis/discovery.k8s.io/v1", "endpointslices", "*v1.EndpointSlice"};
inline constexpr ResourceType kServiceAccounts{"api/v1", "serviceaccounts", "*v1.ServiceAccount"};
inline constexpr ResourceType kNodes{"api/v1", "nodes", "*v1.Node", false};

// The text at a path of nested objects, "" when any step is missing or the
// leaf is not a string.
std::string StringAt(const Object& obj, std::initializer_list<std::string_view> path);
inline std::string Name(const Object& obj) { return StringAt(obj, {"metadata", "name"}); }
inline std::string ResourceVersion(const Object& obj) { return StringAt(obj, {"metadata", "resourceVersion"}); }
// metadata.labels, or null.
const Object& Labels(const Object& obj);
// Whether obj has an object under "metadata".
bool HasMetadata(const Object& obj);

}  // namespace halyard::kubernetes
