/*
 * Fetches a git repository once and redeploys the content that follows the same repository and
 * branch. Run decodes the record from the payload, fetches through the bundler and passes the
 * resulting commit to updateApps, which picks the records whose content changed. updateApp
 * prepares each deployment and returns it as a running thread, and updateApps joins them all
 * before the job ends. Errors found before a deployment starts become the job's result, while a
 * failed deployment is written to the git record and its logs instead.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "deploy/deploy_process.h"
#include "gitbundles/bundler.h"
#include "job/jogger/jogger.h"
#include "queue/worker/workers.h"
#include "store/apps.h"
#include "store/git_records.h"
#include "store/store.h"
#include "store/guid.h"
#include "store/users.h"
#include "util/fmt.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::queue::worker {

namespace {

using job::jogger::Logger;

// One kept line of a fetch, written after the loop with one read of the
// content records.
struct objectToLog {
  // A copy, so later changes to the record in the loop do not affect it.
  store::GitRecord gitRecord;
  std::string message;
  bool isError = false;
};

// A job log whose "system" lines go to service, and whose process output
// goes to the content log with fields when one is configured.
std::shared_ptr<Logger> newJobLog(const std::shared_ptr<zqlog::Logger>& service, const zqlog::Fields& fields) {
  std::shared_ptr<Logger> log = job::jogger::NewLogger();
  log->AddListener(
      job::jogger::NewListener(job::jogger::NewWrappedLogger(service), {std::string(job::jogger::SourceSystem)}));
  if (auto cfg = config::Config()) {
    if (auto content = cfg->ContentLogger(service, fields)) log->AddListener(job::jogger::NewStreamListeners(content));
  }
  return log;
}

// Keeps nothing between runs: its members are set at construction, and a run's state lives in
// locals.
class gitFetchWorker final : public Worker {
 public:
  gitFetchWorker(GitFetchDeps deps, std::shared_ptr<zqlog::DebugLogger> dlog)
      : d_(std::move(deps)), dlog_(std::move(dlog)) {}

  Status Run(const Context&, const store::Bytes& payload, const std::vector<jobopt::Option>&) override {
    dlog_->Debugf("Received work: %s\n", payload.data);
    store::GitRecord record;
    // A payload that cannot be decoded ends the job here, before there is a record to note an
    // error on.
    HY_TRY(record.UnmarshalJSON(payload.data));
    // This check and the next come before the fetch, and their errors go only to the caller, not
    // to RecordFetchError.
    if (record.RepositoryURL.empty()) {
      return Unexpected(Errorf("Can't fetch git ID %d because RepositoryURL is missing", record.Id.Int64()));
    }
    if (record.Branch.empty()) {
      return Unexpected(Errorf("Can't fetch git ID %d because Branch is missing", record.Id.Int64()));
    }
    auto cfg = config::Config();
    const zqlog::Fields fields{{"repository_url", record.RepositoryURL}, {"branch", record.Branch}};
    // Collects the fetch's output in memory next to the normal job log, so that a failure can
    // quote the last thing the process said.
    std::shared_ptr<zqlog::CapturingLogger> captured = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    std::shared_ptr<Logger> jobLog = newJobLog(d_.logger, fields);
    jobLog->AddListener(job::jogger::NewListener(
        job::jogger::NewWrappedLogger(captured),
        {std::string(job::jogger::SourceSystem), std::string(job::jogger::SourceStdout),
         std::string(job::jogger::SourceStderr)}));
    // Without a configuration both names are passed as empty strings.
    const std::string runAs = cfg ? cfg->Applications.RunAs : std::string();
    const std::string group = cfg ? cfg->Applications.SharedRunAsUnixGroup : std::string();
    auto commit = d_.bundler->Fetch(jobLog, record, runAs, group);
    if (!commit) {
      std::vector<std::string> lines = captured->Messages();
      // The last captured line usually tells more than the error: "repository not found" and "exit
      // status 1" become "repository not found (exit status 1)". With no output the error stands
      // alone.
      std::string message = lines.empty() ? commit.error().Message()
                                          : Sprintf("%s (%s)", lines.back(), commit.error().Message());
      // Failing to store the message is only logged, so the caller still gets the fetch error
      // itself.
      if (Status st = d_.bundler->RecordFetchError(record, message); !st) {
        d_.logger->WithFields(fields)->Errorf("Error while recording a git fetch error: %s", message);
      }
      return Unexpected(commit.error());
    }
    // The fetch was made for one record, but its commit serves every record with this URL and
    // branch, so the list is read afresh here.
    HY_TRY_ASSIGN(std::vector<store::GitRecord> followers,
                  store::ListGitRecordsByRepositoryURLAndBranch(*d_.store, record.RepositoryURL, record.Branch));
    return updateApps(followers, *commit);
  }

 private:
  // One record's failure does not stop the others. If the first of three fails its check, the
  // second is disabled and the third has changed, the third is still deployed and the job returns
  // the first one's error.
  Status updateApps(std::vector<store::GitRecord>& records, const std::string& commit) {
    std::shared_ptr<Logger> jobLog = newJobLog(d_.logger, {});
    std::vector<objectToLog> kept;
    std::optional<Error> lastError;
    std::vector<std::thread> deployments;
    for (store::GitRecord& record : records) {
      // A record already at this commit is skipped without asking the bundler, which also keeps a
      // commit whose deployment failed from being tried again.
      if (!record.Enabled || record.LastKnownCommit == commit) continue;
      auto changed = d_.bundler->ContentChanged(jobLog, record, commit);
      if (!changed) {
        kept.push_back({record,
                        Sprintf("error checking for changes in %s for appId=%d: %s", record.RepositoryURL,
                                record.AppId, changed.error().Message()),
                        true});
        lastError = changed.error();
        continue;
      }
      // The commit is new but this record's content is the same, so nothing is deployed and the
      // record is left as it was.
      if (!*changed) continue;
      kept.push_back({record, "detected changes", false});
      // Set before updateApp, because the deployment works on copies of the record made there.
      record.LastKnownCommit = commit;
      record.LastFetchedTime = std::chrono::system_clock::now();
      record.LastError.clear();
      auto started = updateApp(record);
      if (!started) {
        kept.push_back({record, Sprintf("error updating appId=%d: %s", record.AppId, started.error().Message()), true});
        // Later errors replace earlier ones; the earlier ones survive only as kept lines.
        lastError = started.error();
      } else if (started->joinable()) {
        // Locked content comes back as an empty thread, which must stay out of the list because
        // joining it would throw.
        deployments.push_back(std::move(*started));
      }
    }
    // Written before the joins, so the lines do not wait for deployments that may take long.
    logDebugOrError(kept);
    // Destroying a thread that is still joinable ends the process, so nothing may return between
    // the first start and this loop.
    for (std::thread& t : deployments) t.join();
    if (lastError) return Unexpected(*lastError);
    return Ok();
  }

  // The started deployment, or an empty thread for locked content.
  Result<std::thread> updateApp(const store::GitRecord& record) {
    // Whatever can fail before the thread starts is returned from here; after that, errors can
    // only be logged and stored.
    auto app = store::GetAppRecord(*d_.store, record.AppId);
    if (!app) return Unexpected(Errorf("Error retrieving AppRecord from database: %w", app.error()));
    const zqlog::Fields fields{{"content_id", app->Id},
                               {"content_guid", app->Guid.String()},
                               {"repository_url", record.RepositoryURL},
                               {"branch", record.Branch}};
    std::shared_ptr<zqlog::Logger> log = d_.logger->WithFields(fields);
    if (app->Locked) {
      log->Infof("Discarding git repository changes for locked document");
      return std::thread();
    }
    deploy::DeployServices services;
    services.serviceLog = log;
    services.store = d_.store;
    services.deployers = d_.deployers;
    services.paramsExtractor = d_.extractor;
    services.packageMigrator = d_.packageMigrator;
    services.integrationAssociator = d_.integrationAssociator;
    services.gitBundler = d_.bundler;
    // Run has already fetched this commit, so the deployment need not fetch it again.
    services.needFetch = false;
    std::shared_ptr<deploy::DeployProcess> process = deploy::NewDeployProcess(services);
    HY_TRY(process->SetAppById(record.AppId));
    process->SetGitRecord(record);
    // The deployment runs in the name of the content's owner, found through the app's principal.
    HY_TRY_ASSIGN(store::UserRecord owner, store::GetUserRecordByPrincipalId(*d_.store, app->PrincipalId));
    std::shared_ptr<Logger> jobLog = newJobLog(log, fields);
    // Everything is captured by value and this is left out, so the thread depends on no local of
    // this function and on no member of the worker.
    return std::thread([process, jobLog, owner, record, store = d_.store, log] {
      Status st = process->Deploy(owner, jobLog);
      if (st) return;
      jobLog->Errorf("error updating app from git: %s", st.error());
      // The commit stays, so a broken commit is not rebuilt at every poll,
      // but the source no longer reads as deployed.
      auto stored = store::GetGitRecordById(*store, record.Id);
      if (!stored) return;
      stored->LastError = st.error().Message();
      if (Status saved = store::UpdateGitRecord(*store, *stored); !saved) {
        log->Errorf("Error while recording a git deployment error: %s", saved.error());
      }
    });
  }

  // Reads the app records for all lines in one query, then adds each app's id and GUID to its
  // lines.
  void logDebugOrError(const std::vector<objectToLog>& lines) {
    if (lines.empty()) return;
    std::vector<int64_t> ids;
    for (const objectToLog& line : lines) {
      // An app can have two lines, such as "detected changes" and a failed update, but is asked
      // for once.
      if (std::find(ids.begin(), ids.end(), line.gitRecord.AppId) == ids.end()) ids.push_back(line.gitRecord.AppId);
    }
    std::vector<store::AppRecord> apps;
    if (auto read = store::GetAppRecords(*d_.store, ids)) {
      apps = std::move(*read);
    } else {
      // The lines are still written after a failed read, with the placeholder values set below.
      d_.logger->Errorf("error retrieving app records from db");
    }
    for (const objectToLog& line : lines) {
      // An app that was not found is logged with id 0 and the GUID of a default-constructed value.
      int64_t id = 0;
      std::string guid = store::GUID().String();
      for (const store::AppRecord& app : apps) {
        if (app.Id != line.gitRecord.AppId) continue;
        id = app.Id;
        guid = app.Guid.String();
      }
      const zqlog::Fields fields{{"content_id", id},
                                 {"content_guid", guid},
                                 {"branch", line.gitRecord.Branch},
                                 {"repository_url", line.gitRecord.RepositoryURL}};
      // Errors go to the service log; detected changes appear only in the debug log.
      if (line.isError) {
        d_.logger->WithFields(fields)->Errorf("%s", line.message);
      } else {
        dlog_->WithFields(fields)->Debugf("%s", line.message);
      }
    }
  }

  GitFetchDeps d_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
};

}  // namespace

WorkerFactory NewGitFetchWorkerFactory(GitFetchDeps deps) {
  // Taken before deps is moved into the closure below; afterwards deps.debugLogger could no longer
  // be relied on.
  std::shared_ptr<zqlog::DebugLogger> dlog = deps.debugLogger->WithSubRegion("GitWorker");
  // Each call builds a new worker with its own copy of the dependencies; the debug logger is
  // shared by all of them.
  return [deps = std::move(deps), dlog]() -> std::unique_ptr<Worker> {
    return std::make_unique<gitFetchWorker>(deps, dlog);
  };
}

}  // namespace halyard::queue::worker
