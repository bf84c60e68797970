/*
 * Reads and changes who is subscribed to a variant. A shared base loads the caller, the path's
 * target and the variant, and decides whether the caller may change the user in question; the
 * endpoints differ in where that user comes from and which row they touch. A row belongs to an
 * app, a variant and a principal, and its Include flag tells a subscription from an opt-out, so a
 * user can hold both at once. Setup must fill the members before Authorize and Handle read them. A
 * change is audited only after the store has accepted it.
 */
#include "api/variants/subscriptions.h"

#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/apps/v0/record_json.h"
#include "auditing/audit.h"
#include "config/configuration.h"
#include "store/subscriptions.h"
#include "store/users.h"

namespace halyard::api::variants {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;

constexpr std::string_view kNotEditor =
    "Unauthorized to make subscription changes for other users on an application for which you are not an editor.";

ApiResult emptyText() {
  ApiResult r;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// The caller (any failure 24), the path's variant and, for the endpoints
// that change rows, the user they change.
class subscriptionEndpoint : public VariantEndpoint {
 public:
  // addressingIs12: every addressing failure is answered as API error 12.
  subscriptionEndpoint(VariantServices services, bool addressingIs12)
      : VariantEndpoint(std::move(services)), addressingIs12_(addressingIs12) {}

 protected:
  // The caller is read before the path, so a request with a bad caller and a bad id is answered
  // with 24. With the flag off the target's own error goes through: "/abc/subscribers" gives 25 on
  // a POST, where "/abc/unsubscribe" gives 12.
  Status setupCallerAndTarget(const Context& ctx) {
    if (!user_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    if (Status s = target_.Setup(ctx); !s) {
      return addressingIs12_ ? Unexpected(NewApiUserError(12)) : s;
    }
    return Ok();
  }
  // Needs target_, so it has to come after setupCallerAndTarget.
  Status loadVariant() {
    HY_TRY_ASSIGN(variant_, LoadVariant(*services_.store, target_));
    return Ok();
  }
  // Editors pass; otherwise only a change of the caller's own rows, with
  // what else the endpoint asks of such a caller.
  template <class OwnCheck>
  Status editorOrSelf(const store::GUID& guid, bool plainRefusal, OwnCheck own) const {
    // The refusal is kept, not returned at once, because a caller changing their own rows may
    // still pass. For someone else's rows plainRefusal picks the answer: a viewer gets a plain 500
    // with kNotEditor, or the rights check's own refusal, a 404.
    Status editor = CheckRights(AuthPrivilege::ChangeVariants, AppRole::Editor, 19);
    if (editor) return Ok();
    if (guid != user_.User->Guid) return plainRefusal ? Unexpected(errors::New(std::string(kNotEditor))) : editor;
    return own();
  }
  // The subject is the user whose row changed and the actor is the caller, so an editor acting for
  // somebody else can be told apart in the log.
  void audit(store::AuditAction action, const store::UserRecord& who) const {
    auditing::AuditByUser(*services_.store, user_.User, action, {{"subject", &who}, {"object", &variant_}},
                          who.AuditDisplayName(), variant_.AppId, variant_.Id.Int64());
  }

 private:
  bool addressingIs12_;
};

class listSubscribersEndpoint final : public subscriptionEndpoint {
 public:
  explicit listSubscribersEndpoint(VariantServices services) : subscriptionEndpoint(std::move(services), false) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(setupCallerAndTarget(ctx));
    HY_TRY(loadVariant());
    auto cfg = config::Config();
    // Without a configuration the listing fails, since it could not tell whether addresses must be
    // hidden.
    if (!cfg) return Unexpected(errors::New("no configuration"));
    const bool admin = user_.Role.Equal(auth::authroles::AuthRoleAdministrator);
    // Both settings look at the caller's own role, not at their rights on this app, so an editor
    // also gets blank addresses.
    scrub_ = cfg->Server.HideEmailAddresses && !admin;
    onlyThemselves_ = cfg->Authorization.ViewersCanOnlySeeThemselves &&
                      user_.Role.Equal(auth::authroles::AuthRoleViewer);
    return Ok();
  }
  Status Authorize() override { return CheckRights(AuthPrivilege::ViewAppSettings, AppRole::Viewer, 19); }

  ApiResult Handle() override {
    auto rows = store::ListAppVariantSubscriptions(*services_.store, variant_.AppId, variant_.Id);
    if (!rows) return Failed(rows.error());
    std::vector<store::UserRecord> users;
    bool optOut = false;
    for (const store::SubscriptionRecord& row : *rows) {
      if (!row.Principal) continue;
      // An opt-out row does not list its user, and it sets the flag only when it is the caller's.
      // It does not cancel a subscription row either: a user holding both is listed and sees
      // opt_out true.
      if (!row.Include) {
        optOut = optOut || row.Principal->Id == user_.User->Id;
        continue;
      }
      if (onlyThemselves_ && row.Principal->Id != user_.User->Id) continue;
      users.push_back(*row.Principal);
      // Blanks the copy made for the reply; the row read from the store keeps its address.
      if (scrub_) users.back().Email.clear();
    }
    ApiResult r;
    r.JsonText = "{\"subscriptions\":" + apps::v0::UserRecordsJSON(users) +
                 ",\"opt_out\":" + (optOut ? "true" : "false") + "}";
    return r;
  }

 private:
  bool scrub_ = false;
  bool onlyThemselves_ = false;
};

class subscribeEndpoint final : public subscriptionEndpoint {
 public:
  explicit subscribeEndpoint(VariantServices services) : subscriptionEndpoint(std::move(services), false) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(setupCallerAndTarget(ctx));
    HY_TRY(loadVariant());
    // The body is read last, so a bad path or an unknown variant is reported before a bad body.
    return apicontext::JsonContent(ctx, member_);
  }
  Status Authorize() override {
    // Others subscribe themselves to what they may see.
    return editorOrSelf(member_.Guid, true,
                        [this] { return CheckRights(AuthPrivilege::ChangeVariants, AppRole::Viewer, 19); });
  }

  ApiResult Handle() override {
    auto who = store::GetUserByGuid(*services_.store, member_.Guid);
    if (!who) return Failed(who.error());
    // Subscribing oneself also takes back an opt-out. An editor subscribing another user must not
    // undo that user's choice, so their opt-out stays.
    const bool self = who->Id == user_.User->Id;
    // One transaction, so a failed subscription leaves the opt-out standing.
    Status s = store::InNewTransaction(*services_.store, [&](store::Store& tx) -> Status {
      if (self) {
        // The last argument asks for the opt-out row; an empty result means there is nothing to
        // delete. Store calls in this block go through tx, as one made on services_.store would
        // not be undone with the rest.
        HY_TRY_ASSIGN(auto optOut, store::GetAppVariantUserIncludeSubscription(tx, variant_.AppId, variant_.Id,
                                                                               who->PrincipalId, false));
        if (optOut) {
          HY_TRY(store::DeleteSubscriptionById(tx, optOut->Id));
        }
      }
      // Creates or updates, so subscribing twice leaves one row, though both requests are audited.
      auto row = store::CreateOrUpdateSubscription(tx, variant_.AppId, variant_.Id, who->PrincipalId, true);
      if (!row) return Unexpected(row.error());
      return Ok();
    });
    if (!s) return Failed(s.error());
    audit(store::AuditAction::SubscribeAppVariant, *who);
    return emptyText();
  }

 private:
  apitypes::SelectedPrincipal member_;
};

class unsubscribeEndpoint final : public subscriptionEndpoint {
 public:
  explicit unsubscribeEndpoint(VariantServices services) : subscriptionEndpoint(std::move(services), true) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(setupCallerAndTarget(ctx));
    HY_TRY(loadVariant());
    return apicontext::JsonContent(ctx, member_);
  }
  // The own check passes without asking for rights, so a caller who cannot see the variant can
  // still opt out of it.
  Status Authorize() override { return editorOrSelf(member_.Guid, true, [] { return Status(Ok()); }); }

  ApiResult Handle() override {
    auto who = store::GetUserByGuid(*services_.store, member_.Guid);
    if (!who) return Failed(who.error());
    // Writes the opt-out beside any subscription row and leaves that one alone; being a single
    // write, it needs no transaction.
    auto row = store::CreateOrUpdateSubscription(*services_.store, variant_.AppId, variant_.Id, who->PrincipalId, false);
    if (!row) return Failed(row.error());
    audit(store::AuditAction::UnsubscribeAppVariant, *who);
    return emptyText();
  }

 private:
  apitypes::SelectedPrincipal member_;
};

class removeSubscriberEndpoint final : public subscriptionEndpoint {
 public:
  explicit removeSubscriberEndpoint(VariantServices services) : subscriptionEndpoint(std::move(services), true) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(setupCallerAndTarget(ctx));
    // The GUID is checked before the variant is loaded, so a malformed key is answered without a
    // lookup.
    HY_TRY(guid_.Setup(ctx));
    HY_TRY(loadVariant());
    return Ok();
  }
  // Passing false returns the rights refusal itself for another user's rows, unlike the two POST
  // endpoints.
  Status Authorize() override { return editorOrSelf(guid_.Guid, false, [] { return Status(Ok()); }); }

  ApiResult Handle() override {
    auto who = store::GetUserByGuid(*services_.store, guid_.Guid);
    if (!who) return Failed(who.error());
    Status s = store::DeleteSubscriptionByPrincipal(*services_.store, who->PrincipalId, variant_.AppId, variant_.Id);
    // Code 17 is let through, so a repeated removal still answers 200 and is audited.
    if (!s && !IsApiErrorCode(s.error(), 17)) return Failed(s.error());
    // Shares its action with the opt-out, so the action alone does not tell a removal from an
    // unsubscribe.
    audit(store::AuditAction::UnsubscribeAppVariant, *who);
    return emptyText();
  }

 private:
  apicontext::DemandsGuid guid_;
};

}  // namespace

// As with the other factories here, the services are copied into the closure and each call makes a
// new endpoint, so no request sees another's members.
router::invoker::InvokerFactory NewListSubscribersFactory(VariantServices services) {
  return [=] { return std::make_unique<listSubscribersEndpoint>(services); };
}

router::invoker::InvokerFactory NewSubscribeFactory(VariantServices services) {
  return [=] { return std::make_unique<subscribeEndpoint>(services); };
}

router::invoker::InvokerFactory NewUnsubscribeFactory(VariantServices services) {
  return [=] { return std::make_unique<unsubscribeEndpoint>(services); };
}

router::invoker::InvokerFactory NewRemoveSubscriberFactory(VariantServices services) {
  return [=] { return std::make_unique<removeSubscriberEndpoint>(services); };
}

}  // namespace halyard::api::variants
