// The exact git command line of every git operation the server performs,
// the parsing of their output, the credentials for a repository and the
// checks a repository URL passes before a publisher may use it and before
// git may reach it. A context serves one task at a time (its runner holds
// the working directory and credentials).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "git/runner.h"
#include "util/errors.h"

namespace halyard::config {
class Configuration;
struct GitCredentialConfig;
}  // namespace halyard::config

namespace halyard::git {

// One line of a remote's head list.
struct RefBranch {
  std::string Ref;     // commit id
  std::string Branch;  // full reference name, "refs/heads/..."
  friend bool operator==(const RefBranch&, const RefBranch&) = default;
};

// The lines of output trimmed at both ends, empty ones dropped.
std::vector<std::string> parseLines(const std::string& output);
// Tab-separated pairs; "expected 2 entries in line but found %d: %s".
[[nodiscard]] Result<std::vector<RefBranch>> parseLsRemote(const std::string& output);

// The tree argument of an archive: branch, or branch:subdir for a subdir
// other than "." after trimming plain spaces.
std::string archiveTree(const std::string& branch, const std::string& subdir);

class GitContext {
 public:
  GitContext(std::string path, std::shared_ptr<Runner> runner) : path_(std::move(path)), runner_(std::move(runner)) {}

  [[nodiscard]] Status BareInit(const std::string& repositoryDir);
  // Fetches branch of the named remote, whose URL is remoteURL: the URL's
  // host is checked (CheckRemoteAddress) and git is pinned to the checked
  // address.
  [[nodiscard]] Status Fetch(const std::string& repositoryDir, const std::string& remote,
                             const std::string& remoteURL, const std::string& branch,
                             const GitCredentials& credentials);
  [[nodiscard]] Result<std::vector<RefBranch>> LsRemote(const std::string& uri, const GitCredentials& credentials);
  // ref "" lists HEAD.
  [[nodiscard]] Result<std::vector<std::string>> LsTreeNames(const std::string& repositoryDir, const std::string& ref);
  [[nodiscard]] Result<std::vector<std::string>> ListRemotes(const std::string& repositoryDir);
  [[nodiscard]] Status AddRemote(const std::string& repositoryDir, const std::string& name, const std::string& uri);
  // The URL the named remote fetches from.
  [[nodiscard]] Result<std::string> RemoteURL(const std::string& repositoryDir, const std::string& name);
  // The remote's own answer for exactly refs/heads/<branch>; "failed to
  // find ref for 'refs/heads/%s'" when it has none.
  [[nodiscard]] Result<std::string> CommitAtBranchHead(const std::string& uri, const std::string& branch,
                                                       const GitCredentials& credentials);
  // The commit the clone holds for ref (a full commit id).
  [[nodiscard]] Result<std::string> ResolveCommit(const std::string& repositoryDir, const std::string& ref);
  // Whether subdir differs between lastCommit and commit: exit status 0 is
  // unchanged, 1 changed; anything else is logged and returned.
  [[nodiscard]] Result<bool> ContentChanged(const std::string& repositoryDir, const std::string& commit,
                                            const std::string& subdir, const std::string& lastCommit);
  // A gzip tar of the tree (archiveTree) written by git to archive.
  [[nodiscard]] Status Archive(const std::string& repositoryDir, const std::string& branch, const std::string& subdir,
                               const std::string& archive);

 private:
  Result<std::string> run(std::vector<std::string> args);

  std::string path_;
  std::shared_ptr<Runner> runner_;
};

std::unique_ptr<GitContext> NewGitContext(std::string path, std::shared_ptr<Runner> runner);

// Empty when the credential has no user name; the password decrypted with
// the server key (falling back to the stored text).
GitCredentials NewGitCredentials(const config::Configuration& cfg, const config::GitCredentialConfig& credential);

// The normalised URL (host in small letters) or an ApiError: 25 for empty
// text, no URL or no host; 164 for a scheme other than http and https; 146
// for user information, a query or a fragment; 232 for a host that is a
// literal address this server refuses (CheckRemoteAddress).
[[nodiscard]] Result<std::string> ValidateRepository(const std::string& repository);

// Resolves the URL's host once and refuses it unless every address may be
// reached or lies in Git.AllowedNetworks (util::OutboundRefusal); returns
// the "host:port:address" pin for git. Through a proxy of the URL's scheme
// only a literal address is checked, and there is no pin.
[[nodiscard]] Result<std::string> CheckRemoteAddress(const config::Configuration& cfg, const std::string& url);

}  // namespace halyard::git
