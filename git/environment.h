// The variables a git process gets beyond the job layer's base environment,
// split into the plain ones and the credentials, which the job layer seals
// into the in-session payload so they never sit in a job's plain
// environment, profile or log.
#pragma once

#include <string>
#include <vector>

#include "git/runner.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::git {

struct EnvVar {
  std::string Name;
  std::string Value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

class EnvironmentHelper {
 public:
  // Never fails. The credentials count only when both parts are non-empty;
  // pin is the "host:port:address" git must connect to, or empty.
  void Setup(const config::Configuration& cfg, const GitCredentials& credentials, const std::string& pin);

  // In order: GIT_CONFIG_NOSYSTEM, HOME, GIT_ASKPASS (with credentials),
  // HTTP_PROXY, HTTPS_PROXY (when set), then the transport guards:
  // GIT_TERMINAL_PROMPT, GIT_ALLOW_PROTOCOL and the GIT_CONFIG_COUNT pairs
  // (no redirects, the low-speed abort, the address pin).
  const std::vector<EnvVar>& Values() const { return values_; }
  // GIT_USERNAME and GIT_PASSWORD, or nothing.
  const std::vector<EnvVar>& Secrets() const { return secrets_; }

 private:
  std::vector<EnvVar> values_;
  std::vector<EnvVar> secrets_;
};

}  // namespace halyard::git
