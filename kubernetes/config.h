// Where the cluster's API server is and how to prove who we are: from a
// kubeconfig file or, inside a pod, from the pod's service-account files.
#pragma once

#include <string>

#include "httpclient/httpclient.h"
#include "util/errors.h"

namespace halyard::kubernetes {

// Where a pod finds its service-account token, CA and namespace.
inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

struct ClientConfig {
  // "https://host:port", without a trailing "/".
  std::string Host;
  // A fixed bearer token, or a file read afresh for every request (the
  // pod's token is rotated while the server runs).
  std::string BearerToken;
  std::string BearerTokenFile;
  httpclient::TLSConfig TLS;
};

// The current context's cluster and user of a kubeconfig file. Relative
// file names are taken from the file's directory; "-data" fields are
// base64 PEM. Refused: exec and auth-provider plug-ins ("kubeconfig user %q
// uses an exec credential plug-in, which is not supported"), and skipping
// TLS verification.
[[nodiscard]] Result<ClientConfig> LoadKubeconfig(const std::string& path);

// The in-cluster configuration: the API server from KUBERNETES_SERVICE_HOST
// and KUBERNETES_SERVICE_PORT, the token and CA from dir. Errors: "unable
// to load in-cluster configuration, KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT must be defined", an unreadable token file.
[[nodiscard]] Result<ClientConfig> InClusterConfig(std::string_view dir = kServiceAccountDir);

}  // namespace halyard::kubernetes
