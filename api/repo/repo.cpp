/*
 * Tells which configured credential fits a repository URL, and lists a repository's branches or
 * manifest directories. The account endpoint answers from configuration alone. The listing
 * endpoints share a base that checks the request, creates a task and replies with its client view,
 * while start() hands the git work to detached code. That code owns copies of all it needs, sets
 * the task's result and then reports the outcome.
 */
#include "api/repo/repo.h"

#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include "api/api_error.h"
#include "api/api_result.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "config/git_settings.h"
#include "git/git.h"
#include "job/jogger/jogger.h"
#include "logger/debug/regions.h"
#include "store/git_records.h"
#include "tasks/task_error.h"
#include "util/detached.h"
#include "util/json.h"
#include "util/url.h"
#include "zqlog/debug_logger.h"

namespace halyard::api::repo {
namespace {

using auth::authroles::AuthRolePublisher;
using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;
using TaskPtr = std::shared_ptr<::halyard::tasks::Task>;

// Anchored at the end only and with the slash optional, so "docs/old-manifest.json" matches as
// well as "docs/manifest.json", while "manifest.json.bak" does not. Compiled once, on first use.
const std::regex& manifestPathRE() {
  static const std::regex re("/?manifest\\.json$");
  return re;
}


// The credential of the URL's host whatever its protocol: only its name and
// address are shown, so an https credential may be suggested for an http URL.
std::pair<config::GitCredential, bool> credentialOfHost(const config::Configuration& cfg, const std::string& url) {
  auto u = util::ParseURL(url);
  if (!u) return {config::GitCredential{}, false};
  // The first entry with the same host wins when several are configured for it.
  for (const auto& [name, cred] : cfg.GitCredential) {
    if (cred.Host == u->Host) return {cred, true};
  }
  return {config::GitCredential{}, false};
}

class accountEndpoint final : public BasicLayeredEndpoint {
 public:
  Status CheckUser(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    // Asks for a privilege, whereas the listings compare role rank.
    if (!auth::RoleHasPrivilege(caller_.Role, auth::AuthPrivilege::PublishApps)) {
      return Unexpected(NewApiUserError(22));
    }
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override {
    HY_TRY_ASSIGN(std::string url, apicontext::StringQueryVal(ctx, "url"));
    // Validation also yields the cleaned URL, and both credential lookups work on that form.
    HY_TRY_ASSIGN(repoURL_, git::ValidateRepository(url));
    return Ok();
  }
  ApiResult Handle() override {
    auto cfg = config::Config();
    if (!cfg) return ErrorResult(errors::New("no configuration"));
    std::string username, suggestedURL, suggestedUsername;
    if (auto [cred, found] = config::GetGitCredential(*cfg, repoURL_); found) {
      username = cred.Username;
    } else if (auto [near, nearFound] = credentialOfHost(*cfg, repoURL_); nearFound) {
      suggestedURL = near.Protocol.String() + "://" + near.Host;
      suggestedUsername = near.Username;
    }
    using util::JSONQuote;
    ApiResult r;
    // "any" tells whether any credential is configured at all, even when none concerns this URL.
    r.Json = RawJSONValue(std::string("{\"any\":") + (cfg->GitCredential.empty() ? "false" : "true") +
                          ",\"username\":" + JSONQuote(username) + ",\"suggested_url\":" + JSONQuote(suggestedURL) +
                          ",\"suggested_username\":" + JSONQuote(suggestedUsername) + "}");
    return r;
  }

 private:
  apicontext::DemandsUser caller_;
  std::string repoURL_;
};

// What a listing's background work holds: it outlives the request.
struct listing {
  std::shared_ptr<const gitbundles::GitBundler> bundler;
  std::shared_ptr<zqlog::Logger> logger;  // the request's correlation logger
  std::string correlationID;
  TaskPtr task;
  std::shared_ptr<job::jogger::Logger> jobLog;

  // Carries the request's correlation id, so that git's debug lines can be matched to the request
  // that caused them.
  std::shared_ptr<zqlog::DebugLogger> debugLogger() const {
    return zqlog::NewDebugLogger(logger::debug::GitProc)->WithFields({{"correlation_id", correlationID}});
  }
  // Builds a new runner on each call. The job log is passed in so that git's output reaches the
  // listeners that Handle attached.
  std::unique_ptr<git::GitContext> gitContext() const {
    std::shared_ptr<git::Runner> runner = bundler->gitprocf->NewGitRunner(logger, debugLogger(), jobLog);
    return git::NewGitContext(bundler->gitExe, std::move(runner));
  }
  // Ends the task one way or the other, so it must be the last step, after any SetResult.
  void report(const Status& s) const {
    if (s) {
      task->ReportSucceeded();
    } else {
      task->ReportFailed(s.error());
    }
  }
};

// The listings: publishers and administrators, a required url, and a task
// answered at once with its client view.
class listingEndpoint : public BasicLayeredEndpoint {
 public:
  listingEndpoint(std::shared_ptr<::halyard::tasks::Manager> taskManager,
                  std::shared_ptr<const gitbundles::GitBundler> bundler)
      : taskManager_(std::move(taskManager)), bundler_(std::move(bundler)) {}

  // Handle takes both the logger and the id from here for the background work.
  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    // A rank comparison: publishers and every role above them pass.
    if (!caller_.Role.MoreThanOrEqual(AuthRolePublisher)) return Unexpected(NewApiUserError(22));
    return Ok();
  }
  // Only loads the URL. Checking waits for CheckInputValid, so a derived class can load its own
  // parameters first, and a missing one is reported ahead of a malformed URL.
  Status CheckInputLoads(const Context& ctx) override {
    HY_TRY_ASSIGN(originalRepositoryURL_, apicontext::StringQueryVal(ctx, "url"));
    return Ok();
  }
  Status CheckInputValid() override {
    HY_TRY_ASSIGN(cleanedRepositoryURL_, git::ValidateRepository(originalRepositoryURL_));
    return Ok();
  }

  ApiResult Handle() override {
    auto task = taskManager_->NewTask(caller_.User->Id);
    if (!task) return ErrorResult(task.error());
    // Server messages reach the log and the client; git's output only the
    // client.
    auto jobLog = job::jogger::NewLogger();
    // The request's log gets the "system" stream only.
    jobLog->AddListener(
        job::jogger::NewListener(job::jogger::NewWrappedLogger(correlation_.CorrelationIDLogger), {"system"}));
    jobLog->AddListener(job::jogger::NewListener(*task, {"system", "stdout", "stderr"}));
    // The listeners are attached before the work starts, so no early message is lost. An error
    // returned after this point does not stop the work.
    start(listing{bundler_, correlation_.CorrelationIDLogger, correlation_.CorrelationID, *task, std::move(jobLog)});
    auto client = (*task)->AsClientTask(0);
    if (!client) return ErrorResult(client.error());
    auto json = client->MarshalJSON();
    if (!json) return ErrorResult(json.error());
    ApiResult r;
    r.Json = RawJSONValue(std::move(*json));
    return r;
  }

 protected:
  // Must return without waiting for git, because the reply is built only after it returns.
  // Implementations copy the members they need, since the work may outlive the endpoint.
  virtual void start(listing l) = 0;

  std::shared_ptr<::halyard::tasks::Manager> taskManager_;
  std::shared_ptr<const gitbundles::GitBundler> bundler_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsUser caller_;
  std::string originalRepositoryURL_;
  std::string cleanedRepositoryURL_;
};

Status listBranches(const listing& l, const std::string& url) {
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  auto [cred, found] = config::GetGitCredential(*cfg, url);
  // Without a fitting credential the remote is asked with empty credentials instead of failing
  // here.
  const git::GitCredentials creds = found ? git::NewGitCredentials(*cfg, cred) : git::GitCredentials{};
  auto refs = l.gitContext()->LsRemote(url, creds);
  if (!refs) {
    // Wraps the cause in a task error with a code and a message of its own.
    return Unexpected(::halyard::tasks::NewError(
        refs.error(), "ls-remote-error", "An error occurred attempting to get a list of branches from the repository"));
  }
  std::string out = "[";
  for (const git::RefBranch& rb : *refs) {
    std::string branch = rb.Branch;
    // 11 is the length of "refs/heads/": "refs/heads/feature/x" becomes "feature/x". A name
    // without that text stays as it is.
    if (auto at = branch.find("refs/heads/"); at != std::string::npos) branch.erase(at, 11);
    // A size above 1 means an entry already follows the bracket. With no branches the result is
    // "[]".
    if (out.size() > 1) out += ',';
    out += "{\"ref\":" + util::JSONQuote(rb.Ref) + ",\"branch\":" + util::JSONQuote(branch) + "}";
  }
  out += ']';
  l.task->SetResult({"git-repo-ref-branch-array", RawJSONValue(std::move(out))});
  return Ok();
}

class branchesEndpoint final : public listingEndpoint {
 public:
  using listingEndpoint::listingEndpoint;

 protected:
  void start(listing l) override {
    // Captures a copy of the URL and not the endpoint itself, which may be gone when the lambda
    // runs.
    util::Detach([l = std::move(l), url = cleanedRepositoryURL_] { l.report(listBranches(l, url)); });
  }
};

// What the manifest work owns: the shared listing state and copies of the endpoint's inputs.
struct manifestListing {
  listing l;
  std::string url;
  std::string branch;
  Duration fetchTimeout;
};

// The fetch runs in a thread of its own so that a hung one is left behind
// after fetchTimeout; its late result lands in a promise nobody reads.
Status ensureRepoDir(const manifestListing& m, const store::GitRecord& record, const std::string& repoDir) {
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  // A private copy, because the loggers set next belong to this request while the original is
  // shared and const.
  auto bundler = std::make_shared<gitbundles::GitBundler>(*m.l.bundler);
  bundler->debugLogger = m.l.debugLogger()->WithSubRegion("GitBundler");
  bundler->logger = m.l.logger;
  // Shared with the fetching thread, so the promise still exists when a late fetch sets it after
  // the waiter has left.
  auto fetched = std::make_shared<std::promise<Status>>();
  std::future<Status> result = fetched->get_future();
  // Captures no reference to m or cfg, since both may be gone once the wait times out.
  util::Detach([bundler, fetched, record, jobLog = m.l.jobLog, runAs = cfg->Applications.RunAs,
               group = cfg->Applications.SharedRunAsUnixGroup] {
    auto commit = bundler->Fetch(jobLog, record, runAs, group);
    // Error 18 counts as success here, so the listing goes on to read the repository directory.
    if (!commit && !IsApiErrorCode(commit.error(), 18)) {
      fetched->set_value(Unexpected(commit.error()));
    } else {
      fetched->set_value(Ok());
    }
  });
  if (result.wait_for(m.fetchTimeout.chrono()) != std::future_status::ready) {
    return Unexpected(Errorf("timeout fetching repo dir %v", repoDir));
  }
  return result.get();
}

// Fetches first and reads the tree afterwards, so the listing reflects what the fetch brought in.
// Nothing is set on the task unless both steps succeed.
Status listBranchManifestDirs(const manifestListing& m) {
  store::GitRecord record;
  record.RepositoryURL = m.url;
  record.Branch = m.branch;
  record.ContentPath = "/";
  auto repoDir = record.RepositoryDir();
  // A directory that cannot be worked out takes the same path as a failed fetch, so both end in
  // the one task error below.
  Status ensured = repoDir ? ensureRepoDir(m, record, *repoDir) : Status(Unexpected(repoDir.error()));
  if (!ensured) {
    return Unexpected(::halyard::tasks::NewError(
        ensured.error(), "ensure-repo-dir-error",
        "An error occurred while attempting to fetch the latest version of the repository"));
  }
  // Reads the remote-tracking ref, such as refs/remotes/origin/main for branch "main", so no local
  // branch is needed.
  auto names = m.l.gitContext()->LsTreeNames(*repoDir, "refs/remotes/origin/" + m.branch);
  if (!names) {
    return Unexpected(::halyard::tasks::NewError(
        names.error(), "ls-tree-names-error",
        "An error occurred trying to fetch a directory listing from the repository"));
  }
  m.l.task->SetResult({"git-repo-branch-manifest-dirs-array", Value(ManifestDirs(*names))});
  return Ok();
}

class manifestDirsEndpoint final : public listingEndpoint {
 public:
  manifestDirsEndpoint(std::shared_ptr<::halyard::tasks::Manager> taskManager,
                       std::shared_ptr<const gitbundles::GitBundler> bundler, Duration fetchTimeout)
      : listingEndpoint(std::move(taskManager), std::move(bundler)), fetchTimeout_(fetchTimeout) {}

  Status CheckInputLoads(const Context& ctx) override {
    // The base loads the URL first, so when both parameters are missing the URL is the one
    // reported.
    HY_TRY(listingEndpoint::CheckInputLoads(ctx));
    HY_TRY_ASSIGN(branch_, apicontext::StringQueryVal(ctx, "branch"));
    return Ok();
  }

 protected:
  void start(listing l) override {
    // The lambda owns the whole manifestListing, which keeps it valid for as long as the fetch and
    // the tree listing take.
    util::Detach([m = manifestListing{std::move(l), cleanedRepositoryURL_, branch_, fetchTimeout_}] {
      m.l.report(listBranchManifestDirs(m));
    });
  }

 private:
  Duration fetchTimeout_;
  std::string branch_;
};

}  // namespace

std::vector<std::string> ManifestDirs(const std::vector<std::string>& paths) {
  std::vector<std::string> dirs;
  for (const std::string& p : paths) {
    if (!std::regex_search(p, manifestPathRE())) continue;
    const size_t slash = p.rfind('/');
    // Cuts at the last slash: "apps/a/manifest.json" gives "apps/a", and "manifest.json", having
    // no slash, gives ".".
    dirs.push_back(slash == std::string::npos ? "." : p.substr(0, slash));
  }
  // Sorting does not remove repeats, so a directory with two matching files appears twice.
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

router::invoker::LayeredEndpointFactory NewAccountFactory() {
  return []() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<accountEndpoint>(); };
}

router::invoker::LayeredEndpointFactory NewBranchesFactory(std::shared_ptr<::halyard::tasks::Manager> taskManager,
                                                           std::shared_ptr<const gitbundles::GitBundler> bundler) {
  // The captured pointers keep the manager and the bundler alive as long as the factory, and each
  // call makes a fresh endpoint, as its members hold one request's state.
  return [taskManager, bundler]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<branchesEndpoint>(taskManager, bundler);
  };
}

router::invoker::LayeredEndpointFactory NewManifestDirsFactory(
    std::shared_ptr<::halyard::tasks::Manager> taskManager, std::shared_ptr<const gitbundles::GitBundler> bundler,
    Duration fetchTimeout) {
  // The timeout is fixed when the factory is made and is the same for all its endpoints.
  return [taskManager, bundler, fetchTimeout]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<manifestDirsEndpoint>(taskManager, bundler, fetchTimeout);
  };
}

}  // namespace halyard::api::repo
