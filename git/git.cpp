/*
 * Each GitContext operation prepares the shared runner, runs one git command and turns its output
 * or exit status into a result. What is set on the runner outlives the command, so the pin and the
 * shared path are cleared after use, while directory and credentials stay until they are set
 * again. Fetch and LsRemote first pass the URL through CheckRemoteAddress, whose pin ties git to
 * the address that was checked. ValidateRepository uses the same host check, but for literal
 * addresses alone.
 */
#include "git/git.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "api/api_error.h"
#include "config/configuration.h"
#include "config/git_settings.h"
#include "keysmith/crypt/crypter.h"
#include "util/exit_status.h"
#include "util/fmt.h"
#include "util/outbound_guard.h"
#include "util/text_helpers.h"
#include "util/url.h"
#include "zqlog/logger.h"

namespace halyard::git {

std::vector<std::string> parseLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound is inclusive: after "a\n" start equals the size and one more pass sees an empty
  // line, which is dropped. For "a" the end is 1 and start becomes 2, which stops the loop.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line = util::TrimSpace(std::string_view(output).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

Result<std::vector<RefBranch>> parseLsRemote(const std::string& output) {
  std::vector<RefBranch> out;
  for (const std::string& line : parseLines(output)) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      parts.push_back(line.substr(start, tab - start));
    }
    // The text after the last tab counts as a part too, so a line with no tab gives 1 and one with
    // two tabs gives 3. Either fails the whole list, not just that line.
    parts.push_back(line.substr(start));
    if (parts.size() != 2) {
      return Unexpected(Errorf("expected 2 entries in line but found %d: %s", parts.size(), line));
    }
    out.push_back({parts[0], parts[1]});
  }
  return out;
}

std::string archiveTree(const std::string& branch, const std::string& subdir) {
  size_t first = subdir.find_first_not_of(' ');
  // In "  docs " the first other character is at 2 and the last at 5, so 4 characters are kept.
  // Text of spaces alone becomes empty and means the whole tree.
  std::string trimmed = first == std::string::npos ? "" : subdir.substr(first, subdir.find_last_not_of(' ') - first + 1);
  if (trimmed.empty() || trimmed == ".") return branch;
  return branch + ":" + trimmed;
}

Result<std::string> GitContext::run(std::vector<std::string> args) { return runner_->Run(path_, args); }

Status GitContext::BareInit(const std::string& repositoryDir) {
  runner_->SetWorkingDirectory(repositoryDir);
  HY_TRY(run({"init", "--bare"}));
  return Ok();
}

Status GitContext::Fetch(const std::string& repositoryDir, const std::string& remote, const std::string& remoteURL,
                         const std::string& branch, const GitCredentials& credentials) {
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  // This comes before the runner is touched: a refused URL starts no git process and leaves the
  // runner's state as it was.
  HY_TRY_ASSIGN(std::string pin, CheckRemoteAddress(*cfg, remoteURL));
  runner_->SetWorkingDirectory(repositoryDir);
  runner_->SetCredentials(credentials);
  runner_->SetAddressPin(pin);
  // For branch dev of origin the refspec is refs/heads/dev:remotes/origin/dev, so the fetched head
  // can later be named as remotes/origin/dev.
  auto fetched = run({"fetch", "--prune", "--force", remote, Sprintf("refs/heads/%s:remotes/%s/%s", branch, remote, branch)});
  // Cleared before the result is looked at, so that a failed fetch does not leave its pin to the
  // next command.
  runner_->SetAddressPin("");
  if (!fetched) return Unexpected(fetched.error());
  return Ok();
}

Result<std::vector<RefBranch>> GitContext::LsRemote(const std::string& uri, const GitCredentials& credentials) {
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  HY_TRY_ASSIGN(std::string pin, CheckRemoteAddress(*cfg, uri));
  runner_->SetCredentials(credentials);
  runner_->SetAddressPin(pin);
  // No working directory is set, since listing a remote by URL needs no clone.
  auto out = run({"ls-remote", "--quiet", "--refs", "--heads", uri});
  runner_->SetAddressPin("");
  if (!out) return Unexpected(out.error());
  return parseLsRemote(*out);
}

Result<std::vector<std::string>> GitContext::LsTreeNames(const std::string& repositoryDir, const std::string& ref) {
  runner_->SetWorkingDirectory(repositoryDir);
  HY_TRY_ASSIGN(std::string out, run({"ls-tree", "--full-tree", "--name-only", "-r", ref.empty() ? "HEAD" : ref}));
  return parseLines(out);
}

Result<std::vector<std::string>> GitContext::ListRemotes(const std::string& repositoryDir) {
  runner_->SetWorkingDirectory(repositoryDir);
  HY_TRY_ASSIGN(std::string out, run({"remote"}));
  return parseLines(out);
}

Status GitContext::AddRemote(const std::string& repositoryDir, const std::string& name, const std::string& uri) {
  runner_->SetWorkingDirectory(repositoryDir);
  HY_TRY(run({"remote", "add", name, uri}));
  return Ok();
}

Result<std::string> GitContext::RemoteURL(const std::string& repositoryDir, const std::string& name) {
  runner_->SetWorkingDirectory(repositoryDir);
  HY_TRY_ASSIGN(std::string out, run({"remote", "get-url", name}));
  return std::string(util::TrimSpace(out));
}

Result<std::string> GitContext::CommitAtBranchHead(const std::string& uri, const std::string& branch,
                                                   const GitCredentials& credentials) {
  HY_TRY_ASSIGN(std::vector<RefBranch> heads, LsRemote(uri, credentials));
  // The full name is compared, so asking for "main" cannot pick up refs/heads/main2 or
  // refs/tags/main.
  const std::string want = "refs/heads/" + branch;
  for (const RefBranch& h : heads) {
    if (h.Branch == want) return h.Ref;
  }
  return Unexpected(Errorf("failed to find ref for 'refs/heads/%s'", branch));
}

Result<std::string> GitContext::ResolveCommit(const std::string& repositoryDir, const std::string& ref) {
  runner_->SetWorkingDirectory(repositoryDir);
  // The suffix makes git follow an annotated tag to its commit, and fail when ref names something
  // that is no commit.
  HY_TRY_ASSIGN(std::string out, run({"rev-parse", "--verify", "--quiet", ref + "^{commit}"}));
  return std::string(util::TrimSpace(out));
}

Result<bool> GitContext::ContentChanged(const std::string& repositoryDir, const std::string& commit,
                                        const std::string& subdir, const std::string& lastCommit) {
  runner_->SetWorkingDirectory(repositoryDir);
  // The "--" makes git take subdir as a path, never as a revision or an option.
  const std::vector<std::string> args = {"diff", "--quiet", "--exit-code", lastCommit, commit, "--", subdir};
  RunOutput out;
  // Status 1 is an ordinary answer here, so the command bypasses run and failures are logged by
  // hand below, once that answer has been ruled out.
  Status st = runner_->RunSilent(path_, args, out);
  if (st) return false;
  if (auto [code, ok] = util::ExitCodeFromError(st.error()); ok && code == 1) return true;
  runner_->LogError(path_, args, st.error(), out.Stdout, out.Stderr);
  return Unexpected(st.error());
}

Status GitContext::Archive(const std::string& repositoryDir, const std::string& branch, const std::string& subdir,
                           const std::string& archive) {
  runner_->SetWorkingDirectory(repositoryDir);
  // The runner has to know the output path while git writes to it; like the pin, it is withdrawn
  // before the result is looked at.
  runner_->SetSharedPath(archive);
  auto archived = run({"archive", "--format=tar.gz", "--output=" + archive, archiveTree(branch, subdir)});
  runner_->SetSharedPath("");
  if (!archived) return Unexpected(archived.error());
  return Ok();
}

std::unique_ptr<GitContext> NewGitContext(std::string path, std::shared_ptr<Runner> runner) {
  return std::make_unique<GitContext>(std::move(path), std::move(runner));
}

GitCredentials NewGitCredentials(const config::Configuration& cfg, const config::GitCredentialConfig& credential) {
  if (credential.Username.empty()) return {};
  return {credential.Username, credential.Password.TryDecrypt(*cfg.Logger(), cfg.Crypter().get())};
}

namespace {

// A literal address (brackets allowed) and whether the text was one.
bool isLiteral(std::string_view host) {
  std::string h(host);
  // inet_pton takes no brackets, so "[::1]" has to become "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // 16 bytes hold an IPv6 address, the longer of the two kinds.
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET, h.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf.data()) == 1;
}

// A refusal names the setting that lifts it: the address alone leaves the
// administrator guessing.
Result<std::vector<std::string>> checkHost(const config::Configuration& cfg, const std::string& host) {
  const std::vector<std::string>& allowed = cfg.Git.AllowedNetworks;
  auto addresses =
      util::CheckOutboundHost(host, [&](std::string_view address) { return util::InNetworks(allowed, address); });
  // Only a refusal gets the hint, as listing a network would not cure another error. Wrapping with
  // %w keeps the refusal within reach of errors::As.
  if (!addresses && errors::As<util::OutboundRefusal>(addresses.error()) != nullptr) {
    return Unexpected(Errorf("%w (list its network in Git.AllowedNetworks to allow it)", addresses.error()));
  }
  return addresses;
}

}  // namespace

Result<std::string> CheckRemoteAddress(const config::Configuration& cfg, const std::string& url) {
  HY_TRY_ASSIGN(util::URL u, util::ParseURL(url));
  const std::string host = u.Hostname();
  const std::string& proxy = u.Scheme == "https" ? cfg.Packages.HTTPSProxy : cfg.Packages.HTTPProxy;
  if (!proxy.empty()) {
    // The proxy resolves names itself; only a written address can be judged.
    if (isLiteral(host)) HY_TRY(checkHost(cfg, host));
    return std::string();
  }
  // All of the host's addresses are judged here, and the first one becomes the pin; front() relies
  // on a successful check giving at least one.
  HY_TRY_ASSIGN(std::vector<std::string> addresses, checkHost(cfg, host));
  std::string port = u.Port();
  // The pin has to name the port git will connect to, which is the scheme's default when the URL
  // has none.
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  const std::string& first = addresses.front();
  // Brackets keep the colons of an IPv6 address apart from those of the pin: host h over https at
  // 2001:db8::1 gives "h:443:[2001:db8::1]".
  const std::string pinned = first.find(':') != std::string::npos ? "[" + first + "]" : first;
  return Sprintf("%s:%s:%s", host, port, pinned);
}

Result<std::string> ValidateRepository(const std::string& repository) {
  if (repository.empty()) return Unexpected(api::NewApiUserError(25));
  auto u = util::ParseURL(repository);
  if (!u || u->Host.empty()) return Unexpected(api::NewApiUserError(25));
  // The scheme is judged before the other parts, so an ftp URL with a user and a query gives 164,
  // not 146.
  if (u->Scheme != "http" && u->Scheme != "https") return Unexpected(api::NewApiUserError(164));
  // The search for '#' in the text as given also refuses a URL ending in a bare "#", whose
  // fragment is empty.
  if (u->User || !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() || !u->RawFragment.empty() ||
      repository.find('#') != std::string::npos) {
    return Unexpected(api::NewApiUserError(146));
  }
  // Only the host is lowered; the path keeps its letters, since a server may tell them apart.
  for (char& c : u->Host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A written address is judged now; names are judged at every fetch, since
  // what they resolve to may change.
  if (isLiteral(u->Hostname())) {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    if (auto checked = checkHost(*cfg, u->Hostname()); !checked) {
      return Unexpected(api::NewApiUserErrorWithCustomMessage(232, checked.error().Message()));
    }
  }
  return u->String();
}

}  // namespace halyard::git
