/*
 * Turns a kubeconfig file, or a pod's environment and mounted files, into a ClientConfig.
 * LoadKubeconfig parses the YAML, follows current-context to a context entry, and uses the two
 * names found there to reach the cluster and user entries whose fields fill the result.
 * InClusterConfig builds the host from two environment variables and records the paths of the
 * token and CA files. Neither function contacts the API server; errors in the input are returned
 * as soon as they are met.
 */
#include "kubernetes/config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::kubernetes {

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(errors::New(Sprintf("open %s: %s", path, std::strerror(errno))));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entry of a named list ("clusters", "users", "contexts") whose name is name.
YAML::Node namedEntry(const YAML::Node& root, const char* list, const char* field, const std::string& name) {
  // A list that is absent or not a sequence gives the same undefined node as an unmatched name, so
  // callers need only test the returned node. When entries share a name, the first one wins.
  const YAML::Node entries = root[list];
  if (entries && entries.IsSequence()) {
    for (const YAML::Node& e : entries) {
      if (e["name"] && e["name"].as<std::string>() == name) return e[field];
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// A missing key, a null and a nested map or list all come back as "", so callers see a field of
// the wrong type as unset, and the conversion is reached only for a scalar.
std::string text(const YAML::Node& n, const char* key) {
  if (!n || !n.IsMap() || !n[key] || !n[key].IsScalar()) return "";
  return n[key].as<std::string>();
}

Result<std::string> decoded(const std::string& b64, const std::string& what) {
  auto d = util::Base64Decode(b64);
  if (!d) return Unexpected(Errorf("cannot decode %s: %w", what, d.error()));
  return *d;
}

}  // namespace

Result<ClientConfig> LoadKubeconfig(const std::string& path) {
  HY_TRY_ASSIGN(const std::string body, readFile(path));
  YAML::Node root;
  try {
    root = YAML::Load(body);
  } catch (const YAML::Exception& e) {
    return Unexpected(errors::New(Sprintf("error loading config file %q: %s", path, e.what())));
  }
  if (!root.IsMap()) return Unexpected(errors::New(Sprintf("error loading config file %q: not a kubeconfig", path)));
  const std::string current = text(root, "current-context");
  if (current.empty()) return Unexpected(errors::New("invalid configuration: no current context is set"));
  const YAML::Node ctx = namedEntry(root, "contexts", "context", current);
  if (!ctx) return Unexpected(errors::New(Sprintf("invalid configuration: context was not found for specified context: %s", current)));
  const std::string clusterName = text(ctx, "cluster");
  const std::string userName = text(ctx, "user");
  const YAML::Node cluster = namedEntry(root, "clusters", "cluster", clusterName);
  if (!cluster) return Unexpected(errors::New(Sprintf("invalid configuration: cluster %q was not found", clusterName)));
  const YAML::Node user = namedEntry(root, "users", "user", userName);

  // With the kubeconfig at /etc/k/config, "ca.crt" becomes /etc/k/ca.crt while "/pki/ca.crt" stays
  // as it is. An empty name must stay empty, since joining it to dir would make an unset field
  // look like a file.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  auto resolve = [&](const std::string& f) { return f.empty() || f[0] == '/' ? f : (dir / f).string(); };

  ClientConfig cfg;
  // Slashes are stripped before the emptiness check, so a server of "/" counts as none.
  cfg.Host = text(cluster, "server");
  while (cfg.Host.ends_with('/')) cfg.Host.pop_back();
  if (cfg.Host.empty()) return Unexpected(errors::New(Sprintf("invalid configuration: cluster %q has no server", clusterName)));
  if (text(cluster, "insecure-skip-tls-verify") == "true") {
    return Unexpected(errors::New(Sprintf("kubeconfig cluster %q skips TLS verification, which is not supported", clusterName)));
  }
  cfg.TLS.CAFile = resolve(text(cluster, "certificate-authority"));
  // Inline data goes into its own field and leaves the file name set, so both can reach the TLS
  // settings; no precedence is decided here.
  if (const std::string d = text(cluster, "certificate-authority-data"); !d.empty()) {
    HY_TRY_ASSIGN(cfg.TLS.CAPEM, decoded(d, "certificate-authority-data"));
  }
  // The user entry is optional, unlike the cluster: without one the load succeeds and the
  // credential fields stay empty.
  if (user) {
    if (user["exec"]) {
      return Unexpected(errors::New(Sprintf("kubeconfig user %q uses an exec credential plug-in, which is not supported", userName)));
    }
    if (user["auth-provider"]) {
      return Unexpected(errors::New(Sprintf("kubeconfig user %q uses an auth-provider plug-in, which is not supported", userName)));
    }
    cfg.BearerToken = text(user, "token");
    cfg.BearerTokenFile = resolve(text(user, "tokenFile"));
    cfg.TLS.CertFile = resolve(text(user, "client-certificate"));
    cfg.TLS.KeyFile = resolve(text(user, "client-key"));
    if (const std::string d = text(user, "client-certificate-data"); !d.empty()) {
      HY_TRY_ASSIGN(cfg.TLS.CertPEM, decoded(d, "client-certificate-data"));
    }
    if (const std::string d = text(user, "client-key-data"); !d.empty()) {
      HY_TRY_ASSIGN(cfg.TLS.KeyPEM, decoded(d, "client-key-data"));
    }
  }
  return cfg;
}

Result<ClientConfig> InClusterConfig(std::string_view dir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    return Unexpected(errors::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));
  }
  ClientConfig cfg;
  const std::string h(host);
  cfg.Host = "https://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
  cfg.BearerTokenFile = std::string(dir) + "/token";
  // The token must be readable now; it is read again for every request.
  HY_TRY(readFile(cfg.BearerTokenFile));
  cfg.TLS.CAFile = std::string(dir) + "/ca.crt";
  return cfg;
}

}  // namespace halyard::kubernetes
