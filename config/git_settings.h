// Git support: the program-running seam through which the git executable is
// found and asked its version, host checks, and the lookup of the credential
// for a repository URL used by git deployments and repository browsing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/record_gen.h"
#include "util/errors.h"

namespace halyard::config {

class Configuration;

// A prepared child process.
class outputter {
 public:
  virtual ~outputter() = default;
  // Runs it and returns its standard output; a non-zero exit is the error
  // "exit status N".
  [[nodiscard]] virtual Result<std::string> Output() = 0;
};

// Runs programs; replaced as a whole in tests.
class execer {
 public:
  virtual ~execer() = default;
  // The program with its arguments, no shell. A name without '/' is looked
  // up on PATH when run.
  virtual std::unique_ptr<outputter> Command(std::string program, std::vector<std::string> args) const = 0;
  // The path of an executable named program in a directory of PATH; a name
  // holding '/' is checked as it stands.
  [[nodiscard]] virtual Result<std::string> LookPath(std::string_view program) const = 0;
};

// Real processes, PATH from the environment.
std::shared_ptr<execer> NewSysExecer();

using GitCredential = GitCredentialConfig;

// A host name (dot-separated labels of letters, digits and hyphens) with an
// optional ":port" of 1 to 65535.
[[nodiscard]] Status validateHostPort(std::string_view hostPort);

// The credential whose host (port included) and protocol equal the URL's
// host and scheme exactly; ({}, false) when none matches or the URL does
// not parse.
std::pair<GitCredential, bool> GetGitCredential(const Configuration& c, std::string_view repositoryURL);
// The same on the host alone, except that a credential for "https" is never
// handed out for a URL that is not https: it would travel in the clear. Only
// http and https URLs get a credential.
std::pair<GitCredential, bool> GetGitCredentialMatchingHost(const Configuration& c, std::string_view repositoryURL);

}  // namespace halyard::config
