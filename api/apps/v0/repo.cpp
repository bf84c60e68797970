/*
 * Implements the two endpoints that give a content item a git source and switch that source on or
 * off. Both share a base that checks the caller and finds the item; each adds its own conditions
 * on the item's state. The checks leave what they find in members that later steps use, so their
 * order matters: the caller and the correlation logger must be set up before CheckPath, and the
 * path and input checks must have passed before Handle. Handle makes the one change to the source
 * and answers with the record. Each request needs a new endpoint object, which the factories
 * supply.
 */
#include "api/apps/v0/repo.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/v0/apps_api.h"
#include "api/apps/v0/record_json.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "git/git.h"
#include "store/bundles.h"
#include "store/git_records.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v0 {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;

ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

ApiResult gitRecordResult(const store::GitRecord& git) {
  ApiResult r;
  // GitRecordJSON returns finished JSON text, so it is wrapped as raw; as a plain string it would
  // be quoted once more.
  r.Json = RawJSONValue(GitRecordJSON(git));
  return r;
}

// The caller, who must be more than a viewer, and the path's item under the
// access check of the endpoint.
class repoEndpoint : public router::invoker::BasicLayeredEndpoint {
 public:
  repoEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc,
               AuthPrivilege privilege)
      : store_(std::move(s)), pc_(std::move(pc)), privilege_(privilege) {}

  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    // This is the role of the user's account, not a role on the item. An account viewer is refused
    // before the item is looked up, even with an editor's permit on it.
    if (user_.Role.String() == "viewer") return Unexpected(NewApiUserError(22));
    return Ok();
  }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(app_, ResolveToApp(*store_, target_));
    // Needs user_ from CheckUser and the app_ resolved just above. The privilege is what the
    // derived classes differ in: setting a source asks for UploadBundles, updating one for
    // ChangeApps. The role found is not kept, since only a refusal matters here.
    auto role = pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role, privilege_,
                                         AppRole::Editor, 21);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

 protected:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  AuthPrivilege privilege_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetIdOrGUID target_;
  store::AppRecord app_;
};

class setGitRepoEndpoint final : public repoEndpoint {
 public:
  setGitRepoEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : repoEndpoint(std::move(s), std::move(pc), AuthPrivilege::UploadBundles) {}

  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(repoEndpoint::CheckPath(ctx));
    // The outcome is read in reverse: finding a record is the conflict, and "not found" (code 4)
    // is the way forward. Any other error is logged and returned, so that a failing store is not
    // mistaken for an item without a source.
    auto git = store::GetGitRecordByAppId(*store_, app_.Id);
    if (git) return Unexpected(NewApiUserError(142));
    if (!IsApiErrorCode(git.error(), 4)) {
      correlation_.CorrelationIDLogger->Errorf("failed to retrieve git record with id=%d: %s", app_.Id,
                                               git.error().Message());
      return Unexpected(git.error());
    }
    auto bundles = store::GetAllAppBundles(*store_, app_.Id);
    if (!bundles) {
      correlation_.CorrelationIDLogger->Errorf("failed to retrieve app bundles for app with id = %d: %s", app_.Id,
                                               bundles.error().Message());
      return Unexpected(bundles.error());
    }
    if (!bundles->empty()) {
      // The update endpoint uses code 143 too, for an item that has no git source, so this case
      // brings its own message.
      return Unexpected(NewApiUserErrorWithCustomMessage(
          143, "The app has associated content that did not come from a git repository."));
    }
    return Ok();
  }
  // A body may leave members out: their strings stay empty, and CheckInputValid then decides about
  // them.
  Status CheckInputLoads(const Context& ctx) override {
    return apicontext::JsonContentWithCheck(
        ctx,
        [&](std::string_view json) {
          return apicontext::DecodeStringMembers(
              json, {{&repository_, "repository"}, {&branch_, "branch"}, {&subdirectory_, "subdirectory"}});
        },
        nullptr);
  }
  Status CheckInputValid() override {
    if (branch_.empty()) return Unexpected(NewApiUserError(25));
    // The cleaned form is what gets stored, not the caller's text. The host, for instance, is put
    // in small letters: "Git.Example.COM/Team/Site.git" is kept as
    // "git.example.com/Team/Site.git", with the path unchanged.
    HY_TRY_ASSIGN(cleanedRepository_, git::ValidateRepository(repository_));
    return Ok();
  }
  ApiResult Handle() override {
    store::GitRecord git;
    git.AppId = app_.Id;
    git.RepositoryURL = cleanedRepository_;
    git.Branch = branch_;
    git.ContentPath = subdirectory_;
    git.Enabled = false;
    // The record is created before the audit entry is made, so a failed creation leaves no entry.
    // The creation also gives git its id, which the answer has to carry.
    if (Status s = store::CreateGitRecord(*store_, git); !s) return failed(s.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::SetGitRepo, {{"subject", &app_}, {"object", &git}},
                          app_.Guid.String(), app_.AuditIdentifier(), git.RepositoryURL, git.Branch, git.ContentPath,
                          git.Enabled);
    return gitRecordResult(git);
  }

 private:
  apicontext::DemandsCorrelationID correlation_;
  std::string repository_, branch_, subdirectory_;
  std::string cleanedRepository_;
};

// {"enabled": <bool>}; absent or null is false.
Status decodeEnabled(std::string_view text, bool& enabled) {
  HY_TRY_ASSIGN(nlohmann::json body, util::ParseJSON(text));
  if (!body.is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal %s into Go value of type updateGitRepoInput", body.type_name()));
  }
  auto it = body.find("enabled");
  // Leaves the caller's variable alone, so the meaning of an absent member rests on the value it
  // started with.
  if (it == body.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) {
    return Unexpected(Errorf("json: cannot unmarshal %s into Go struct field updateGitRepoInput.enabled of type bool",
                             it->type_name()));
  }
  enabled = it->get<bool>();
  return Ok();
}

class updateGitRepoEndpoint final : public repoEndpoint {
 public:
  updateGitRepoEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : repoEndpoint(std::move(s), std::move(pc), AuthPrivilege::ChangeApps) {}

  Status CheckPath(const Context& ctx) override {
    HY_TRY(repoEndpoint::CheckPath(ctx));
    auto git = store::GetGitRecordByAppId(*store_, app_.Id);
    if (!git) {
      // An item without a source is a conflict with its state here, not a missing resource, so
      // "not found" becomes 143. Other store errors pass through unchanged.
      if (IsApiErrorCode(git.error(), 4)) return Unexpected(NewApiUserError(143));
      return Unexpected(git.error());
    }
    git_ = std::move(*git);
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override {
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view json) { return decodeEnabled(json, enabled_); }, nullptr);
  }
  ApiResult Handle() override {
    // Changes one field of the record read in CheckPath and hands the whole record back, so the
    // URL, branch and path go in as they were read.
    git_.Enabled = enabled_;
    if (Status s = store::UpdateGitRecord(*store_, git_); !s) return failed(s.error());
    return gitRecordResult(git_);
  }

 private:
  store::GitRecord git_;
  // Must start as false: decodeEnabled does not touch it for "{}", and that body is meant to
  // switch the source off.
  bool enabled_ = false;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewSetGitRepoEndpointFactory(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<permissions::PermissionChecker> pc) {
  // The pointers are captured by copy, so the factory keeps the store and the checker alive for as
  // long as it exists itself.
  return [=] { return std::make_unique<setGitRepoEndpoint>(cstore, pc); };
}

router::invoker::LayeredEndpointFactory NewUpdateGitRepoEndpointFactory(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<permissions::PermissionChecker> pc) {
  return [=] { return std::make_unique<updateGitRepoEndpoint>(cstore, pc); };
}

}  // namespace halyard::api::apps::v0
