/*
 * Serves an item's git record, and bundles from a git location, as endpoints built on one
 * permission-checked base. A request body is decoded onto an input struct, cleaned by
 * cleanLocation, and then used by Handle, so PUT, PATCH and the bundle call share the same
 * defaults and refusals. Each stage leaves its result in members for the next: CheckPath loads
 * records, CheckInputLoads fills originalInput_, CheckInputValid fills cleanedInput_, and Handle
 * must come last. Store writes are audited after they succeed. Bundling answers at once and does
 * its git work on a detached task, which reports its own outcome.
 */
#include "api/apps/v1/repository.h"

#include <set>
#include <thread>

#include "api/api_error.h"
#include "api/api_result.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/helpers/task_log.h"
#include "api/apps/v1/results.h"
#include "api/permissions/content_endpoint.h"
#include "auditing/audit.h"
#include "config/configuration.h"
#include "git/git.h"
#include "job/jogger/jogger.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/errors.h"
#include "store/git_records.h"
#include "tasks/task_error.h"
#include "util/detached.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;

// What PUT and PATCH accept. Polling maps to Enabled in the stored record, and the other three to
// RepositoryURL, Branch and ContentPath.
struct repositoryInputDTO {
  std::string Repository;
  std::string Branch;
  std::string Directory;
  bool Polling = false;
};

// What the bundle call accepts: Ref in place of Branch, and no polling, so a body with "branch" or
// "polling" is refused.
struct bundleRepositoryInputDTO {
  std::string Repository;
  std::string Ref;
  std::string Directory;
};

// Strict: an unknown key, or a value of the wrong type, fails the decode.
// Keys absent from the body keep the values already there.
Status decodeFields(std::string_view json, const std::vector<std::pair<const char*, std::string*>>& texts,
                    const char* boolKey, bool* boolValue) {
  // Destinations are written one by one, so a failure on a later key leaves the earlier ones
  // already overwritten; callers must drop the struct when this returns an error.
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
  if (!j.is_object()) return Unexpected(errors::New("json: the body is not an object"));
  for (const auto& [key, dest] : texts) {
    auto it = j.find(key);
    // A null counts as absent. With PATCH, {"branch":null} keeps the stored branch, while
    // {"branch":""} overwrites it with an empty text that cleanLocation then turns into "main".
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Unexpected(Errorf("json: %s must be a string", key));
    *dest = it->get<std::string>();
  }
  // A null boolKey means the input has no boolean, and boolValue is then never touched; otherwise
  // boolValue must point at a bool.
  if (boolKey != nullptr) {
    auto it = j.find(boolKey);
    if (it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return Unexpected(Errorf("json: %s must be a boolean", boolKey));
      *boolValue = it->get<bool>();
    }
  }
  return Ok();
}

Status loadRepositoryInput(const Context& ctx, repositoryInputDTO& in) {
  // This set and the keys given to decodeFields must stay in step: decodeFields looks up its own
  // keys and does not notice others, so a key missing from either place would be refused or
  // silently ignored.
  static const std::set<std::string, std::less<>> known{"repository", "branch", "directory", "polling"};
  return apicontext::JsonContentWithCheck(
      ctx,
      [&](std::string_view json) {
        return decodeFields(json, {{"repository", &in.Repository}, {"branch", &in.Branch}, {"directory", &in.Directory}},
                            "polling", &in.Polling);
      },
      &known);
}

// Decodes onto whatever the struct holds already, which is how the stored location serves as the
// default for keys the body omits.
Status loadBundleInput(const Context& ctx, bundleRepositoryInputDTO& in) {
  static const std::set<std::string, std::less<>> known{"repository", "ref", "directory"};
  return apicontext::JsonContentWithCheck(
      ctx,
      [&](std::string_view json) {
        return decodeFields(json, {{"repository", &in.Repository}, {"ref", &in.Ref}, {"directory", &in.Directory}},
                            nullptr, nullptr);
      },
      &known);
}

// The URL normalised, an empty branch "main", an empty directory ".".
Status cleanLocation(std::string& repository, std::string& branch, std::string& directory) {
  HY_TRY_ASSIGN(repository, git::ValidateRepository(repository));
  if (branch.empty()) branch = "main";
  if (directory.empty()) directory = ".";
  return Ok();
}

Result<repositoryInputDTO> validateRepositoryInputDTO(repositoryInputDTO in) {
  HY_TRY(cleanLocation(in.Repository, in.Branch, in.Directory));
  return in;
}

Result<bundleRepositoryInputDTO> validateBundleRepositoryInputDTO(bundleRepositoryInputDTO in) {
  // Ref takes the branch's place, so a bundle request without a ref uses "main" too.
  HY_TRY(cleanLocation(in.Repository, in.Ref, in.Directory));
  return in;
}

// The inverse of hydrateGitRecord for the four editable fields; a field added to one belongs in
// the other, or PATCH would reset it when the body leaves it out.
repositoryInputDTO seedRepositoryInputDTO(const store::GitRecord& r) {
  return {r.RepositoryURL, r.Branch, r.ContentPath, r.Enabled};
}

// Works on a copy and overwrites only the four editable fields. The record's identity, LastError
// and LastKnownCommit come through from r, so replacing the location keeps the last fetch outcome.
store::GitRecord hydrateGitRecord(store::GitRecord r, const repositoryInputDTO& in) {
  r.RepositoryURL = in.Repository;
  r.Branch = in.Branch;
  r.ContentPath = in.Directory;
  r.Enabled = in.Polling;
  return r;
}

// Written by hand with a fixed key order, which the tests compare as exact text. Each string goes
// through JSONQuote, since URLs, branches and error texts may hold characters that need escaping.
std::string newRepositoryOutputDTO(const store::GitRecord& r) {
  using util::JSONQuote;
  return "{\"repository\":" + JSONQuote(r.RepositoryURL) + ",\"branch\":" + JSONQuote(r.Branch) +
         ",\"directory\":" + JSONQuote(r.ContentPath) + ",\"polling\":" + (r.Enabled ? "true" : "false") +
         ",\"last_error\":" + JSONQuote(r.LastError) + ",\"last_known_commit\":" + JSONQuote(r.LastKnownCommit) + "}";
}

// The caller and the path's content, checked against the endpoint's row of
// the permission table.
using repositoryEndpoint = permissions::ContentEndpoint;

class getRepositoryEndpoint final : public repositoryEndpoint {
 public:
  getRepositoryEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : repositoryEndpoint(std::move(s), std::move(pc), AuthPrivilege::ManageRepository, AppRole::Viewer, 19, false) {}
  ApiResult Handle() override {
    // An item without a record answers with the store's own not-found error, code 4, unlike PATCH,
    // which turns it into 143.
    auto record = store::GetGitRecordByAppId(*store_, app_.Id);
    if (!record) return errorResult(record.error());
    return jsonResult(newRepositoryOutputDTO(*record));
  }
};

class deleteRepositoryEndpoint final : public repositoryEndpoint {
 public:
  deleteRepositoryEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : repositoryEndpoint(std::move(s), std::move(pc), AuthPrivilege::ManageRepository, AppRole::Editor, 20, true) {}
  ApiResult Handle() override {
    // Removing a record that does not exist is an error as well, so a repeated DELETE fails and
    // adds no audit entry.
    if (Status s = store::DeleteGitRecordByAppId(*store_, app_.Id); !s) return errorResult(s.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveGitRepo, {{"subject", &app_}},
                          app_.Guid.String(), app_.AuditIdentifier());
    ApiResult r;
    r.Response = 204;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }
};

// PUT and PATCH: the same input, validation and update audit.
class writeRepositoryEndpoint : public repositoryEndpoint {
 public:
  writeRepositoryEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc,
                          bool gitAvailable)
      : repositoryEndpoint(std::move(s), std::move(pc), AuthPrivilege::ManageRepository, AppRole::Editor, 21, true),
        gitAvailable_(gitAvailable) {}

  Status CheckPath(const Context& ctx) override {
    // The base check goes first, so a caller it refuses gets that refusal and not the news that
    // git is unavailable. GET and DELETE do not have the 145 check and keep working without git.
    HY_TRY(repositoryEndpoint::CheckPath(ctx));
    if (!gitAvailable_) return Unexpected(NewApiUserError(145));
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override { return loadRepositoryInput(ctx, originalInput_); }
  Status CheckInputValid() override {
    // The raw input stays in originalInput_; writes must take cleanedInput_, the only one with the
    // normalised URL and the defaults filled in.
    HY_TRY_ASSIGN(cleanedInput_, validateRepositoryInputDTO(originalInput_));
    return Ok();
  }

 protected:
  // Shared by PATCH and by a PUT that finds a record. prev must be the record as read, since it is
  // both the base of the new one and the old side of the audit entry. The entry is written even if
  // nothing changed: PATCH with {} adds one.
  Result<store::GitRecord> update(const store::GitRecord& prev) {
    store::GitRecord next = hydrateGitRecord(prev, cleanedInput_);
    HY_TRY(store::UpdateGitRecord(*store_, next));
    auditing::AuditChangeObjectByUser(*store_, user_.User, store::AuditAction::UpdateGitRepo, prev, next,
                                      app_.Guid.String(), app_.AuditIdentifier());
    return next;
  }

  bool gitAvailable_;
  repositoryInputDTO originalInput_;
  repositoryInputDTO cleanedInput_;
};

class putRepositoryEndpoint final : public writeRepositoryEndpoint {
 public:
  using writeRepositoryEndpoint::writeRepositoryEndpoint;

  ApiResult Handle() override {
    auto written = putRecord();
    if (!written) return errorResult(written.error());
    return jsonResult(newRepositoryOutputDTO(*written));
  }

 private:
  // Creates the record or updates the existing one, and returns what was written. The read only
  // picks the path; the store's unique constraint decides when several PUTs arrive together.
  Result<store::GitRecord> putRecord() {
    auto existing = store::GetGitRecordByAppId(*store_, app_.Id);
    if (existing) return update(*existing);
    // Code 4 means there is no record yet and leads to the insert. Any other failure is returned,
    // since it says nothing about whether a record exists.
    if (!IsApiErrorCode(existing.error(), 4)) return Unexpected(existing.error());
    store::GitRecord created = hydrateGitRecord(store::GitRecord{}, cleanedInput_);
    // hydrateGitRecord does not set AppId, so a record built from a blank one must be tied to its
    // item here.
    created.AppId = app_.Id;
    if (Status s = store::CreateGitRecord(*store_, created); !s) {
      // One record per item: a PUT that lost the race updates the winner's.
      if (!store::isUniqueConstraintError(s.error())) return Unexpected(s.error());
      // Say two PUTs both read no record and A inserts first: B's insert breaks the constraint, so
      // B reads A's record and updates it. Both answer 200, and B is audited as an update. If the
      // record is gone again by this read, B returns the read's error.
      HY_TRY_ASSIGN(store::GitRecord winner, store::GetGitRecordByAppId(*store_, app_.Id));
      return update(winner);
    }
    // Reached only by the PUT whose insert succeeded, so one creation gives one SetGitRepo entry.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::SetGitRepo, {{"subject", &app_}, {"object", &created}},
                          app_.Guid.String(), app_.AuditIdentifier(), created.RepositoryURL, created.Branch,
                          created.ContentPath, created.Enabled);
    return created;
  }
};

// Changes just the keys the body names, by decoding the body over the stored values. It needs an
// existing record and never creates one.
class patchRepositoryEndpoint final : public writeRepositoryEndpoint {
 public:
  using writeRepositoryEndpoint::writeRepositoryEndpoint;

  Status CheckPath(const Context& ctx) override {
    HY_TRY(writeRepositoryEndpoint::CheckPath(ctx));
    auto prev = store::GetGitRecordByAppId(*store_, app_.Id);
    if (!prev) {
      if (IsApiErrorCode(prev.error(), 4)) return Unexpected(NewApiUserError(143));
      return Unexpected(prev.error());
    }
    // Kept for two later steps: the seed in CheckInputLoads and the base of the update in Handle.
    // CheckPath must therefore have run before either.
    prev_ = std::move(*prev);
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override {
    // Seeding has to precede the decode. With a stored branch "dev" and directory "docs", the body
    // {"polling":true} yields dev, docs and true; unseeded, cleanLocation would reset them to
    // "main" and ".".
    originalInput_ = seedRepositoryInputDTO(prev_);
    return writeRepositoryEndpoint::CheckInputLoads(ctx);
  }
  ApiResult Handle() override {
    auto written = update(prev_);
    if (!written) return errorResult(written.error());
    return jsonResult(newRepositoryOutputDTO(*written));
  }

 private:
  store::GitRecord prev_;
};

// Cuts a bundle from the stored location, from one given in the body, or from a mix of both. The
// git record itself is not updated by this class.
class bundleRepositoryEndpoint final : public repositoryEndpoint {
 public:
  bundleRepositoryEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc,
                           std::shared_ptr<::halyard::tasks::Manager> taskManager,
                           std::shared_ptr<const gitbundles::GitBundler> gitBundler, bool gitAvailable)
      : repositoryEndpoint(std::move(s), std::move(pc), AuthPrivilege::BundleRepository, AppRole::Editor, 21, true),
        taskManager_(std::move(taskManager)),
        gitBundler_(std::move(gitBundler)),
        gitAvailable_(gitAvailable) {}

  // Handle logs through correlation_.CorrelationIDLogger, so this setup has to come before it.
  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(repositoryEndpoint::CheckPath(ctx));
    if (!gitAvailable_ || gitBundler_ == nullptr) return Unexpected(NewApiUserError(145));
    if (auto r = store::GetGitRecordByAppId(*store_, app_.Id)) {
      record_ = std::move(*r);
    } else if (!IsApiErrorCode(r.error(), 4)) {
      return Unexpected(r.error());
    }
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override {
    originalInput_ = {record_.RepositoryURL, record_.Branch, record_.ContentPath};
    return loadBundleInput(ctx, originalInput_);
  }
  Status CheckInputValid() override {
    HY_TRY_ASSIGN(cleanedInput_, validateBundleRepositoryInputDTO(originalInput_));
    return Ok();
  }

  ApiResult Handle() override {
    store::BundleRecord bundle;
    bundle.AppId = app_.Id;
    bundle.CreatedTime = std::chrono::system_clock::now();
    // The record is created before any git work because its id is needed in the log fields, the
    // task and the answer.
    if (Status s = store::CreateBundleRecord(*store_, bundle); !s) return errorResult(s.error());
    const zqlog::Fields fields{
        {"content_id", app_.Id}, {"content_guid", app_.Guid.String()}, {"bundle_id", bundle.Id.Int64()}};
    auto bundleLog = correlation_.CorrelationIDLogger->WithFields(fields);
    auto task = taskManager_->NewTask(user_.User->Id);
    if (!task) return errorResult(task.error());
    auto jobLog = helpers::NewTaskJobLog(bundleLog, fields, *task);
    // The task outlives the request: it keeps its own copies.
    util::Detach([bundler = gitBundler_, db = store_, jobLog, t = *task, app = app_, user = user_.User,
                 location = cleanedInput_, bundle]() mutable {
      // The response does not wait for this, so the outcome can reach the caller only through the
      // task: each path must end in ReportSucceeded or ReportFailed.
      Status s = bundleLocation(*bundler, *db, jobLog, app, user, location, bundle);
      if (s) {
        t->ReportSucceeded();
      } else {
        t->ReportFailed(s.error());
      }
    });
    auto client = (*task)->AsClientTask(0);
    if (!client) return errorResult(client.error());
    using util::JSONQuote;
    // Ids go out as JSON strings, so bundle 42 reads "42". The location is the cleaned one,
    // showing the defaults really used. Success here means the task has started, not that the
    // bundle is complete.
    return jsonResult("{\"bundle_id\":" + JSONQuote(std::to_string(bundle.Id.Int64())) +
                      ",\"task_id\":" + JSONQuote(client->Id) + ",\"location\":{\"repository\":" +
                      JSONQuote(cleanedInput_.Repository) + ",\"ref\":" + JSONQuote(cleanedInput_.Ref) +
                      ",\"directory\":" + JSONQuote(cleanedInput_.Directory) + "}}");
  }

 private:
  // Static, with everything passed in, because it runs on the detached task when the endpoint and
  // its members may be gone. Fetches the commit, fills the bundle, then audits; the first failure
  // ends it.
  static Status bundleLocation(const gitbundles::GitBundler& bundler, store::Store& db,
                               const gitbundles::JobLog& jobLog, const store::AppRecord& app,
                               const store::UserRecord& user, const bundleRepositoryInputDTO& location,
                               store::BundleRecord& bundle) {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    // A record built for this run alone, so that a location from the body fits the bundler's
    // interface. The ref travels in Branch.
    store::GitRecord record;
    record.AppId = bundle.AppId;
    record.RepositoryURL = location.Repository;
    record.Branch = location.Ref;
    record.ContentPath = location.Directory;
    auto commit = bundler.Fetch(jobLog, record, cfg->Applications.RunAs, cfg->Applications.SharedRunAsUnixGroup);
    if (!commit) {
      // Each step has its own task error code, which tells a caller whether the fetch or the
      // bundling failed.
      return Unexpected(::halyard::tasks::NewError(commit.error(), "git-fetch-failed-error",
                                                   "An error occurred while trying to fetch the latest content from git"));
    }
    // Must be set before FillBundle, which takes the commit along with the location from this
    // record.
    record.LastKnownCommit = *commit;
    if (Status s = bundler.FillBundle(jobLog, app, bundle, record); !s) {
      return Unexpected(::halyard::tasks::NewError(s.error(), "git-bundle-creation-error",
                                                   "An error occurred while trying to create a git bundle"));
    }
    // Written only once the bundle is filled, so a failed fetch or a failed bundling leaves no
    // BundleGitRepo entry.
    auditing::AuditByUser(db, user, store::AuditAction::BundleGitRepo, {{"subject", &app}, {"object", &bundle}},
                          bundle.Id.Int64(), app.Guid.String(), app.AuditIdentifier(), record.RepositoryURL, *commit,
                          record.ContentPath);
    return Ok();
  }

  std::shared_ptr<::halyard::tasks::Manager> taskManager_;
  std::shared_ptr<const gitbundles::GitBundler> gitBundler_;
  bool gitAvailable_;
  apicontext::DemandsCorrelationID correlation_;
  // The item's stored record, or blank when it has none.
  store::GitRecord record_;
  bundleRepositoryInputDTO originalInput_;
  bundleRepositoryInputDTO cleanedInput_;
};

}  // namespace

// The factory makes a new endpoint on each call. Endpoints keep the state of one request in their
// members, so an instance must not be shared between requests; the store and the checker are
// shared.
router::invoker::LayeredEndpointFactory NewGetRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc) {
  return [store, pc] { return std::make_unique<getRepositoryEndpoint>(store, pc); };
}

router::invoker::LayeredEndpointFactory NewDeleteRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc) {
  return [store, pc] { return std::make_unique<deleteRepositoryEndpoint>(store, pc); };
}

router::invoker::LayeredEndpointFactory NewPutRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc, bool gitAvailable) {
  return [store, pc, gitAvailable] { return std::make_unique<putRepositoryEndpoint>(store, pc, gitAvailable); };
}

router::invoker::LayeredEndpointFactory NewPatchRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc, bool gitAvailable) {
  return [store, pc, gitAvailable] { return std::make_unique<patchRepositoryEndpoint>(store, pc, gitAvailable); };
}

router::invoker::LayeredEndpointFactory NewBundleRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc,
    std::shared_ptr<::halyard::tasks::Manager> taskManager, std::shared_ptr<const gitbundles::GitBundler> gitBundler,
    bool gitAvailable) {
  // Captures by value: the lambda holds its own shared_ptr references, which keep the services
  // alive after this function returns.
  return [=] {
    return std::make_unique<bundleRepositoryEndpoint>(store, pc, taskManager, gitBundler, gitAvailable);
  };
}

}  // namespace halyard::api::apps::v1
