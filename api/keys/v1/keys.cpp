/*
 * Serves list, create, get and delete for the caller's own keys as layered endpoints. The shared
 * base binds the correlation ID, the caller and the path GUID, then lets the subclass load its
 * records through checkTarget. Handle works on what those checks left in the members. CheckUser
 * must run before CheckPath, which compares against the caller, and CheckInputLoads before
 * CheckInputValid, which completes the role that Handle stores.
 */
#include "api/keys/v1/keys.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/keys/rules.h"
#include "api/value_json.h"
#include "store/apikeys.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::keys::v1 {
namespace {

// The body of a create request. An absent or null member stays an empty string, which the rules
// read as a missing name or as a wish for the caller's own role.
struct createInputDTO {
  std::string Name;
  std::string UserRole;
};

// One key as the answer shows it; the full key only right after creation.
std::string outputJSON(const store::APIKeyRecord& k) {
  auto when = [](store::TimePoint t) { return util::JSONQuote(util::FormatTime(t, util::kRFC3339, true)); };
  // The ID is a JSON string here; the legacy endpoints write it as a bare number.
  std::string out = "{\"id\":" + util::JSONQuote(k.Id.String());
  out += ",\"name\":" + util::JSONQuote(k.Name);
  // An empty Key selects the masked form. A record whose Key is still set is written in full, so a
  // caller that must not reveal it has to pass it empty.
  out += ",\"key\":" + util::JSONQuote(k.Key.empty() ? MaskedKey(k) : k.Key);
  out += ",\"user_role\":" + util::JSONQuote(k.UserRole);
  out += ",\"created_time\":" + when(k.CreatedTime);
  out += ",\"active_time\":" + when(k.LastUsedTime) + "}";
  return out;
}

ApiResult jsonResult(std::string json) {
  ApiResult r;
  r.Json = RawJSONValue(std::move(json));
  return r;
}

ApiResult errorResult(const Error& err) {
  ApiResult r;
  r.Err = err;
  return r;
}

// The checks every operation shares: the caller and the caller's own GUID
// in the path, before anything is loaded.
class ownKeysEndpoint : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit ownKeysEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    // Compared before checkTarget runs, so a path with another user's GUID gets 22 whether or not
    // the key number after it exists.
    if (guid_.Guid != user_.User->Guid) return std::unexpected(NewApiUserError(22));
    return checkTarget(ctx);
  }

 protected:
  // Hook for loading what the path names, called once the GUID is known to be the caller's.
  // Creation has nothing to load and keeps this default.
  virtual Status checkTarget(const Context&) { return {}; }

  std::shared_ptr<store::Store> store_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsUser user_;
  apicontext::DemandsGuid guid_;
};

// The keys are loaded during the path check, so a store error ends the request there and Handle
// merely formats.
class listEndpoint final : public ownKeysEndpoint {
 public:
  using ownKeysEndpoint::ownKeysEndpoint;
  ApiResult Handle() override {
    std::string out = "[";
    for (const store::APIKeyRecord& k : keys_) {
      if (out.size() > 1) out += ",";
      out += outputJSON(k);
    }
    return jsonResult(out + "]");
  }

 private:
  Status checkTarget(const Context&) override {
    HY_TRY_ASSIGN(keys_, store::ListKeysByOwner(*store_, user_.User->Id));
    return {};
  }
  std::vector<store::APIKeyRecord> keys_;
};

class createEndpoint final : public ownKeysEndpoint {
 public:
  using ownKeysEndpoint::ownKeysEndpoint;
  Status CheckInputLoads(const Context& ctx) override {
    // Static because its address is handed on and one set serves all requests. The transparent
    // std::less<> allows lookups by string_view without building a string.
    static const std::set<std::string, std::less<>> known{"name", "user_role"};
    return apicontext::JsonContentWithCheck(
        ctx,
        [&](std::string_view json) -> Status {
          HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
          if (!j.is_object()) return std::unexpected(errors::New("json: the body is not an object"));
          createInputDTO in;
          for (auto [key, dest] : {std::pair{"name", &in.Name}, {"user_role", &in.UserRole}}) {
            auto it = j.find(key);
            if (it == j.end() || it->is_null()) continue;
            if (!it->is_string()) return std::unexpected(Errorf("json: %s must be a string", key));
            *dest = it->get<std::string>();
          }
          // Reached once both members decoded, so input_ never holds half a body.
          input_ = std::move(in);
          return {};
        },
        &known);
  }
  Status CheckInputValid() override {
    HY_TRY(ValidateKeyName(input_.Name));
    // Completes input_.UserRole in place: a publisher sending {"name":"k"} ends up with
    // "publisher", which Handle then stores.
    return ValidateKeyRole(input_.UserRole, user_.Role);
  }
  ApiResult Handle() override {
    store::APIKeyRecord key;
    key.Name = input_.Name;
    key.UserId = user_.User->Id;
    key.UserRole = input_.UserRole;
    key.Type = store::APIKeyTypeUser;
    if (Status s = store::CreateKey(*store_, key); !s) return errorResult(s.error());
    AuditKeyCreated(*store_, user_.User, key);
    // key still carries the full key after CreateKey, so this answer shows it unmasked.
    return jsonResult(outputJSON(key));
  }

 private:
  createInputDTO input_;
};

// get and delete: the key number, which must name one of the caller's keys.
class oneKeyEndpoint : public ownKeysEndpoint {
 public:
  using ownKeysEndpoint::ownKeysEndpoint;

 protected:
  Status checkTarget(const Context& ctx) override {
    HY_TRY(id_.Setup(ctx));
    // The owner is part of the lookup, so another user's key number is reported as unknown, just
    // like one that does not exist.
    HY_TRY_ASSIGN(key_, store::GetKeyByOwner(*store_, store::APIKeyRecordId(id_.Id), user_.User->Id));
    return {};
  }
  apicontext::DemandsTargetId id_;
  store::APIKeyRecord key_;
};

class getEndpoint final : public oneKeyEndpoint {
 public:
  using oneKeyEndpoint::oneKeyEndpoint;
  ApiResult Handle() override {
    // Forces the masked branch of outputJSON, whatever the lookup left in Key.
    key_.Key.clear();
    return jsonResult(outputJSON(key_));
  }
};

class deleteEndpoint final : public oneKeyEndpoint {
 public:
  using oneKeyEndpoint::oneKeyEndpoint;
  ApiResult Handle() override {
    // The owner is passed again, tying the removal itself to the caller. key_ was loaded by
    // checkTarget and still supplies the audit entry after the row is gone.
    if (Status s = store::RemoveKeyByOwner(*store_, key_.Id, user_.User->Id); !s) return errorResult(s.error());
    AuditKeyRemoved(*store_, user_.User, key_);
    ApiResult r;
    r.Response = 204;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }
};

template <class E>
router::invoker::LayeredEndpointFactory factoryOf(std::shared_ptr<store::Store> store) {
  // A new endpoint for each call, since the members above belong to one request; the store pointer
  // is copied from the capture.
  return [store = std::move(store)]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<E>(store);
  };
}

}  // namespace

router::invoker::LayeredEndpointFactory NewListEndpointFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<listEndpoint>(std::move(store));
}
router::invoker::LayeredEndpointFactory NewCreateEndpointFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<createEndpoint>(std::move(store));
}
router::invoker::LayeredEndpointFactory NewGetEndpointFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<getEndpoint>(std::move(store));
}
router::invoker::LayeredEndpointFactory NewDeleteEndpointFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<deleteEndpoint>(std::move(store));
}

}  // namespace halyard::api::keys::v1
