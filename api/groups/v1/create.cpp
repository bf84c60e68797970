/*
 * Creates groups in two ways, depending on what the authentication provider supports. With remote
 * search, a search hands out a sealed ticket per hit, and the pull endpoint opens such a ticket,
 * stores the group and copies its members. Without it, the push endpoint creates a group from a
 * name and optional fields in the body. Each endpoint checks the provider's group attributes
 * first, so a request that does not suit the provider is refused before its body is read. Search
 * and pull must see the same server key, or the tickets do not open.
 */
#include "api/groups/v1/create.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/paging.h"
#include "api/groups/v1/group_dto.h"
#include "api/groups/v1/name_check.h"
#include "api/groups/v1/replies.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "auth/providers/providerkey/providerkey.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "store/errors.h"
#include "store/groups.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/record_fields.h"
#include "util/text_helpers.h"

namespace halyard::api::groups::v1 {

namespace authroles = auth::authroles;

namespace {

// An exclusive limit: the longest accepted name has 4095 bytes. It is compared with size(), which
// counts bytes, so 2048 two-byte characters are already too many.
constexpr size_t kMaxNameBytes = 4096;
// Members copied by a pull are audited under this actor, while the creation of the group is
// audited under the calling user.
const store::AuditActorSystem kProviderActor{"Auth Provider"};

// Shared by pull and push. The caller must have been set up before, since the role is read from
// it.
Status demandsCreator(const apicontext::DemandsUser& caller) {
  if (!auth::RoleHasPrivilege(caller.Role, auth::AuthPrivilege::CreateGroups)) {
    return Unexpected(NewApiUserError(22));
  }
  return Ok();
}

// Valid JSON that is not an object, such as [] or "x", is refused here, so the readers below may
// look up keys without testing the type again.
Result<nlohmann::json> parseObject(std::string_view json) {
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
  if (!j.is_object()) return Unexpected(errors::New("json: the body is not an object"));
  return j;
}

// An absent or null member leaves dest as it was and is no error. Whether an empty value is
// acceptable is for the caller to decide, which is how the endpoints give their own messages for
// missing fields.
Status readString(const nlohmann::json& j, const char* key, std::string& dest) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Unexpected(Errorf("json: %s must be a string", key));
  dest = it->get<std::string>();
  return Ok();
}

// The tags carry the query parameter names and limits: 20 hits unless asked otherwise, from 1 to
// 500. A prefix made only of spaces is still present, so CheckInputValid tests for that
// separately.
struct searchRemoteInputDTO {
  std::string Prefix;
  int32_t Limit = 20;
  static constexpr auto Fields() {
    using R = searchRemoteInputDTO;
    return std::tuple{util::Field("Prefix", &R::Prefix).Tags(R"(param:"prefix" required:"true")"),
                      util::Field("Limit", &R::Limit).Tags(R"(param:"limit" default:"20" min:"1" max:"500")")};
  }
};

struct createPullGroupInputDTO {
  std::string TempTicket;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json) {
    HY_TRY_ASSIGN(nlohmann::json j, parseObject(json));
    return readString(j, "temp_ticket", TempTicket);
  }
};

// Gid is optional so that an absent or null gid, which is fine, stays distinct from 0, which
// prepare refuses.
struct createPushInputDTO {
  std::string Name;
  std::string UniqueId;
  std::optional<int64_t> Gid;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json) {
    HY_TRY_ASSIGN(nlohmann::json j, parseObject(json));
    HY_TRY(readString(j, "name", Name));
    HY_TRY(readString(j, "unique_id", UniqueId));
    auto it = j.find("gid");
    if (it == j.end() || it->is_null()) return Ok();
    // Accepts 5 but neither 5.0 nor "5", as the parser stores those as a float and a string.
    if (!it->is_number_integer()) return Unexpected(errors::New("json: gid must be an integer"));
    Gid = it->get<int64_t>();
    return Ok();
  }
};

// The stored group's GUID of a directory hit, or none when it is not stored.
Result<std::optional<std::string>> storedGuid(store::StatementRunner& db, const store::GroupRecord& hit) {
  // A hit that already carries a GUID needs no query.
  if (!hit.Guid.IsNil()) return std::optional<std::string>(hit.Guid.String());
  auto stored = store::GetGroupRecordByProviderKey(db, hit.ProviderKey, false);
  if (stored) return std::optional<std::string>(stored->Guid.String());
  // Code 4 is the lookup's way of saying there is no such group. Every other error is passed on,
  // so a failing store is not taken for a group that is not stored.
  if (IsApiErrorCode(stored.error(), 4)) return std::optional<std::string>();
  return Unexpected(stored.error());
}

class searchRemoteEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  searchRemoteEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  // Groups being off is tested before remote search, so the refusal names the more basic reason.
  // The last message points to the ordinary group list because such a provider has nothing remote
  // to search.
  Status CheckEnvironment(const Context&) override {
    auth::authcontext::ProviderGroupAttributes attrs = provider_->GroupAttributes();
    if (!attrs.GroupsEnabled) {
      return Unexpected(
          ProviderRefusal("The authentication provider %s is not configured to support groups.", provider_->Name()));
    }
    if (!attrs.ExternalGroupSearch) {
      return Unexpected(ProviderRefusal(
          "The authentication provider %s is not configured to support searching remote groups. Use GET /v1/groups "
          "instead.",
          provider_->Name()));
    }
    return Ok();
  }

  Status CheckUser(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    // Only viewers are turned away. Searching does not ask for the privilege to create groups that
    // a pull needs.
    if (caller_.Role.Equal(authroles::AuthRoleViewer)) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, input_); }

  Status CheckInputValid() override {
    // Trimmed in place, so Handle searches for the cleaned text: "  dev " becomes "dev", and "   "
    // becomes empty and is refused with 25.
    input_.Prefix = std::string(util::TrimSpace(input_.Prefix));
    if (input_.Prefix.empty()) {
      return Unexpected(NewApiUserErrorWithCustomMessage(25, "The prefix parameter must not be empty."));
    }
    return Ok();
  }

  ApiResult Handle() override {
    auto found = provider_->RemoteSearchGroups(input_.Prefix, input_.Limit);
    if (!found) return Failure(found.error());
    auto cfg = config::Config();
    if (!cfg || !cfg->Crypter()) return Failure(errors::New("no server key to seal tickets with"));
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const store::GroupRecord& g : *found) {
      // The ticket carries the provider's data on the hit, so a later pull can create the group
      // without searching again. One hit that cannot be sealed or looked up fails the whole
      // search; no partial list is sent.
      auto ticket = apitypes::SecureSerialize(*cfg->Crypter(), newTicketDTO(g));
      if (!ticket) return Failure(ticket.error());
      auto guid = storedGuid(*store_, g);
      if (!guid) return Failure(guid.error());
      // The guid starts as null and stays so for a group that is not stored, which keeps the key
      // in every hit. In the double dereference below, the first star opens the Result and the
      // second the optional.
      nlohmann::ordered_json hit = {{"name", g.Name}, {"guid", nullptr}, {"temp_ticket", *ticket}};
      if (*guid) hit["guid"] = **guid;
      results.push_back(std::move(hit));
    }
    // Counted before the list is moved into the reply, since a moved-from list no longer has its
    // size. Three hits give page 1 and total 3; no hits give 0 for both. The total covers this
    // reply only, which the limit may have cut short.
    const size_t total = results.size();
    nlohmann::ordered_json out = {
        {"results", std::move(results)}, {"current_page", total > 0 ? 1 : 0}, {"total", total}};
    ApiResult r;
    r.Json = RawJSONValue(util::MarshalJSON(out));
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  apicontext::DemandsUser caller_;
  searchRemoteInputDTO input_;
};

// Turns a ticket from the search into a stored group. CheckInputLoads reads the sealed text into
// input_, CheckInputValid opens it into ticket_, and Handle works from ticket_ alone.
class createPullGroupEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  createPullGroupEndpoint(std::shared_ptr<store::Store> store,
                          std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  Status CheckEnvironment(const Context&) override {
    auth::authcontext::ProviderGroupAttributes attrs = provider_->GroupAttributes();
    if (!attrs.GroupsEnabled) {
      return Unexpected(GroupsOff(provider_->Name()));
    }
    if (!attrs.ExternalGroupSearch) {
      return Unexpected(
          ProviderRefusal("The authentication provider %s does not support remote groups.", provider_->Name()));
    }
    return Ok();
  }

  Status CheckUser(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    return demandsCreator(caller_);
  }

  Status CheckInputLoads(const Context& ctx) override {
    HY_TRY(apicontext::JsonContent(ctx, input_));
    // Covers an absent, a null and an empty temp_ticket alike, because readString leaves the
    // string empty for the first two.
    if (input_.TempTicket.empty()) {
      return Unexpected(NewApiUserErrorWithCustomMessage(12, "The request needs a temp_ticket."));
    }
    return Ok();
  }

  Status CheckInputValid() override {
    auto cfg = config::Config();
    if (!cfg || !cfg->Crypter()) return Unexpected(errors::New("no server key to open tickets with"));
    // The key that sealed the ticket must open it, so text made up by a client fails here and
    // Handle is not reached.
    return apitypes::SecureDeserialize(*cfg->Crypter(), input_.TempTicket,
                                       [&](const apitypes::Decoder& d) { return d.Decode(ticket_); });
  }

  ApiResult Handle() override {
    store::GroupRecord group;
    group.ProviderKey = store::ProviderKey(ticket_.ProviderKey);
    group.Name = ticket_.Name;
    // DN stays null when the ticket has none, which is not the same as an empty one.
    if (ticket_.DN) group.DN = store::NullString{*ticket_.DN, true};
    // The record is handed over to be completed: fill needs its Id and the removal below its Guid,
    // and nothing here sets either of them.
    if (Status created = store::CreateGroupRecord(*store_, group); !created) {
      if (errors::Is(created.error(), store::DuplicateGroupKey)) return Failure(NewApiUserError(131));
      return Failure(created.error());
    }
    // The group was stored before the transaction in fill began, so a rollback there does not take
    // it away. It is removed by hand, or a group without members would remain and block another
    // attempt with 131.
    if (Status filled = fill(group); !filled) {
      // The failure is the caller's answer; a failed removal is not.
      (void)store::RemoveGroupByGuid(*store_, group.Guid);
      return Failure(filled.error());
    }
    return GroupAnswer(group);
  }

 private:
  // Copies the directory's members that are stored here, with the audits,
  // in one transaction.
  Status fill(const store::GroupRecord& group) {
    // The directory is asked before the transaction opens, so a slow or failing provider does not
    // hold one open.
    HY_TRY_ASSIGN(std::vector<store::UserRecord> members, provider_->ListMembers(group.ProviderKey, -1));
    return store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      // Written inside the transaction and not right after the creation, so that a pull that fails
      // and is undone leaves no entry about an added group.
      auditing::AuditByUser(tx, caller_.User, store::AuditAction::AddGroup, {{"object", &group}}, group.Name);
      for (const store::UserRecord& member : members) {
        // An Id of 0 marks a directory member without a user record here. Members with the ids 5,
        // 0 and 9 give two memberships and two audit entries.
        if (member.Id == 0) continue;
        HY_TRY(store::AddGroupMember(tx, group.Id, member.Id));
        auditing::AuditBySystem(tx, kProviderActor, store::AuditAction::AddGroupMember,
                                {{"subject", &group}, {"object", &member}}, member.AuditDisplayName(), group.Name);
      }
      return Ok();
    });
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  apicontext::DemandsUser caller_;
  createPullGroupInputDTO input_;
  TicketDTO ticket_;
};

// Creates a group from the request body, for providers without remote search. Setup gathers
// provider attributes, caller and context, Authorize tests the privilege, and Handle runs prepare,
// then write, then the audit.
class createPushEndpoint final : public router::invoker::Invoker {
 public:
  createPushEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  // The provider is judged before the caller, so an unsuitable provider is reported even to an
  // anonymous request. The attributes are kept because prepare and write must take the same
  // branch.
  Status Setup(const Context& ctx) override {
    attrs_ = provider_->GroupAttributes();
    if (!attrs_.GroupsEnabled) {
      return Unexpected(GroupsOff(provider_->Name()));
    }
    if (attrs_.ExternalGroupSearch) {
      return Unexpected(
          ProviderRefusal("The authentication provider %s only supports remote groups.", provider_->Name()));
    }
    HY_TRY(caller_.Setup(ctx));
    // Kept because the body is only read in prepare, after Authorize has passed. A caller without
    // the privilege is therefore refused before the body is parsed.
    ctx_ = ctx;
    return Ok();
  }

  Status Authorize() override { return demandsCreator(caller_); }

  ApiResult Handle() override {
    store::GroupRecord group;
    if (Status checked = prepare(group); !checked) return Failure(checked.error());
    if (Status stored = write(group); !stored) {
      // A unique constraint is reported as a taken GID, since a taken provider key has an error of
      // its own, answered with 131. Anything else, such as a name taken in the meantime, passes
      // through unchanged.
      if (errors::Is(stored.error(), store::ErrorUniqueConstraint)) {
        return Failure(NewApiUserErrorWithCustomMessage(263, "The requested group GID is already in use."));
      }
      if (errors::Is(stored.error(), store::DuplicateGroupKey)) return Failure(NewApiUserError(131));
      return Failure(stored.error());
    }
    // Reached only once the group is stored, so refused requests leave no entry.
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::AddGroup, {{"object", &group}}, group.Name);
    return GroupAnswer(group);
  }

 private:
  // Everything up to the write, in the order the answers are given.
  Status prepare(store::GroupRecord& group) {
    createPushInputDTO in;
    HY_TRY(apicontext::JsonContent(ctx_, in));
    if (in.Name.empty()) return Unexpected(NewApiUserErrorWithCustomMessage(121, "The field `name` is required."));
    if (in.Name.size() >= kMaxNameBytes) {
      return Unexpected(
          NewApiUserErrorWithCustomMessage(121, "The field `name` has to be shorter than 4096 characters"));
    }
    // With external ids the client must supply unique_id, which becomes the provider key, and the
    // name may repeat. Otherwise the name must pass the name check, unique_id is forbidden and a
    // random key is made.
    if (attrs_.ExternalGroupId) {
      if (in.UniqueId.empty()) {
        return Unexpected(NewApiUserErrorWithCustomMessage(121, "The field `unique_id` is required."));
      }
      group.ProviderKey = store::ProviderKey(in.UniqueId);
    } else {
      // Comes before the unique_id test, so a body with a bad name and a forbidden unique_id is
      // answered about the name.
      HY_TRY(ValidateGroupName(*store_, in.Name, true));
      if (!in.UniqueId.empty()) {
        return Unexpected(NewApiUserErrorWithCustomMessage(121, "The field `unique_id` must not be supplied."));
      }
      HY_TRY_ASSIGN(std::string key, auth::providers::providerkey::GenerateRandomProviderKey());
      group.ProviderKey = store::ProviderKey(key);
    }
    group.Name = in.Name;
    // Unless ownership lies with the provider, the caller becomes the owner. Id, GUID and the user
    // record describe the same person and have to be set together.
    if (!attrs_.ExternalGroupOwner) {
      group.OwnerId = caller_.User->Id;
      group.OwnerGuid = store::NullGUID{caller_.User->Guid, true};
      group.Owner = std::make_shared<store::UserRecord>(caller_.User);
    }
    if (in.Gid) {
      // Permission is tested before the value, so a caller who may not set a GID learns that even
      // when sending 0. For the others 1 is the smallest accepted number, and 0 or -1 is refused
      // with 25.
      HY_TRY(canSetGid(provider_->Name(), caller_.Role));
      if (*in.Gid < 1) return Unexpected(NewApiUserErrorWithCustomMessage(25, "gid must be a positive integer"));
      group.Gid = store::NullInt64{*in.Gid, true};
    }
    return Ok();
  }

  // Where names are unique, two creates of one name cannot both pass the
  // earlier test: the write tests again.
  Status write(store::GroupRecord& group) {
    if (attrs_.ExternalGroupId) return store::CreateGroupRecord(*store_, group);
    // The insert has to go through tx and not *store_, so that it belongs to the same unit of work
    // as the repeated name test.
    return WriteWithUniqueName(*store_, group.Name, [&](store::Store& tx) { return store::CreateGroupRecord(tx, group); });
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  auth::authcontext::ProviderGroupAttributes attrs_;
  apicontext::DemandsUser caller_;
  Context ctx_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewSearchRemoteFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return router::invoker::LayeredFactoryOf<searchRemoteEndpoint>(std::move(store), std::move(provider));
}

router::invoker::LayeredEndpointFactory NewCreatePullGroupFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return router::invoker::LayeredFactoryOf<createPullGroupEndpoint>(std::move(store), std::move(provider));
}

router::invoker::InvokerFactory NewCreatePushFactory(std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  // The lambda copies the pointers into each endpoint instead of moving them, because it is called
  // again for later requests. Each call gives a new object, so attrs_, caller_ and ctx_ belong to
  // a single request.
  return [store, provider]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<createPushEndpoint>(store, provider);
  };
}

}  // namespace halyard::api::groups::v1
