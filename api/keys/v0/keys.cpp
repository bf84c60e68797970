/*
 * Lists, creates and removes the caller's keys, answering with the stored record as JSON. An
 * endpoint object serves one request: Setup binds the caller and, for removal, the key number;
 * Authorize compares owners where a key is addressed by number; Handle talks to the store and
 * builds the answer. Handle and Authorize read what Setup stored, so Setup has to come first.
 * Failures in Handle travel inside the ApiResult, those of the earlier steps as a Status.
 */
#include "api/keys/v0/keys.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/keys/rules.h"
#include "api/value_json.h"
#include "store/apikeys.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::keys::v0 {
namespace {

// The record's JSON: "id", "guid", "name", "user_id", "key", "created",
// "last_used_time", "user_role" and "scopes" when there are any.
std::string recordJSON(const store::APIKeyRecord& k) {
  auto when = [](store::TimePoint t) { return util::JSONQuote(util::FormatTime(t, util::kRFC3339Nano, true)); };
  std::string out = "{\"id\":" + k.Id.String();
  out += ",\"guid\":" + util::JSONQuote(k.Guid.String());
  out += ",\"name\":" + util::JSONQuote(k.Name);
  out += ",\"user_id\":" + std::to_string(static_cast<int64_t>(k.UserId));
  // Key is written out as it stands. The list must therefore put the mask in it beforehand, while
  // creation leaves the full key there to be shown.
  out += ",\"key\":" + util::JSONQuote(k.Key);
  out += ",\"created\":" + when(k.CreatedTime);
  out += ",\"last_used_time\":" + when(k.LastUsedTime);
  out += ",\"user_role\":" + util::JSONQuote(k.UserRole);
  if (!k.Scopes.empty()) {
    out += ",\"scopes\":[";
    for (size_t i = 0; i < k.Scopes.size(); i++) out += (i ? "," : "") + util::JSONQuote(k.Scopes[i]);
    out += "]";
  }
  return out + "}";
}

ApiResult errorResult(const Error& err) {
  ApiResult r;
  r.Err = err;
  return r;
}

// The record's members that a body may carry; of them only the name and
// role reach the new key.
Status decodeRecord(std::string_view json, store::APIKeyRecord& out) {
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
  if (!j.is_object()) return std::unexpected(errors::New("json: cannot unmarshal into a key record"));
  // Decoding fills a local record that is moved to out at the very end, so a failed body leaves
  // out unchanged.
  store::APIKeyRecord k;
  for (auto [key, dest] : {std::pair{"name", &k.Name}, {"user_role", &k.UserRole}, {"key", &k.Key}}) {
    auto it = j.find(key);
    // Absent and null both leave the string empty: a missing name later fails with 62, a missing
    // role becomes the caller's.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(Errorf("json: cannot unmarshal %s into a string", key));
    *dest = it->get<std::string>();
  }
  // These two are checked for their type and then dropped: 7 passes, "7" and 7.5 are refused.
  for (const char* key : {"id", "user_id"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null() && !it->is_number_integer()) {
      return std::unexpected(Errorf("json: cannot unmarshal %s into a number", key));
    }
  }
  out = std::move(k);
  return {};
}

// Authorize has nothing to refuse here, because the query itself is limited to the caller's ID.
class listEndpoint final : public router::invoker::Invoker {
 public:
  explicit listEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status Setup(const Context& ctx) override { return user_.Setup(ctx); }
  Status Authorize() override { return {}; }
  ApiResult Handle() override {
    auto keys = store::ListKeysByOwner(*store_, user_.User->Id);
    if (!keys) return errorResult(keys.error());
    std::string out = "[";
    for (store::APIKeyRecord& k : *keys) {
      k.Key = MaskedKey(k);
      // The text starts as "[" with size 1, so the comma appears from the second record on.
      if (out.size() > 1) out += ",";
      out += recordJSON(k);
    }
    ApiResult r;
    r.Json = RawJSONValue(out + "]");
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser user_;
};

class createEndpoint final : public router::invoker::Invoker {
 public:
  explicit createEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status Setup(const Context& ctx) override {
    ctx_ = ctx;
    return user_.Setup(ctx);
  }
  Status Authorize() override { return {}; }
  ApiResult Handle() override {
    store::APIKeyRecord key;
    // The null last argument means no set of known members is given; version 1 passes one and so
    // refuses extra members.
    Status decoded = apicontext::JsonContentWithCheck(
        ctx_, [&](std::string_view json) { return decodeRecord(json, key); }, nullptr);
    if (!decoded) return errorResult(decoded.error());
    if (Status s = ValidateKeyName(key.Name); !s) return errorResult(s.error());
    // The owner comes from the logged-in caller, so a user_id in the body has no effect.
    key.UserId = user_.User->Id;
    if (Status s = ValidateKeyRole(key.UserRole, user_.Role); !s) return errorResult(s.error());
    // A key the body names is never used: the store makes a fresh one.
    key.Key.clear();
    key.Type = store::APIKeyTypeUser;
    if (Status s = store::CreateKey(*store_, key); !s) return errorResult(s.error());
    // Written after the store accepted the key, so a failed creation leaves no audit entry.
    AuditKeyCreated(*store_, user_.User, key);
    ApiResult r;
    r.Json = RawJSONValue(recordJSON(key));
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  Context ctx_;
  apicontext::DemandsUser user_;
};

// Removal reads the key twice: Authorize needs its owner, and Handle needs the name, role and
// owner for the audit entry once the row is gone. A key that vanishes between the two reads ends
// in the error of the second.
class removeEndpoint final : public router::invoker::Invoker {
 public:
  explicit removeEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status Setup(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    return id_.Setup(ctx);
  }
  Status Authorize() override {
    HY_TRY_ASSIGN(store::APIKeyRecord key, store::GetKey(*store_, store::APIKeyRecordId(id_.Id)));
    // The caller's role plays no part: an administrator gets 22 for another user's key too.
    if (static_cast<int64_t>(key.UserId) != user_.User->Id) return std::unexpected(NewApiUserError(22));
    return {};
  }
  ApiResult Handle() override {
    auto key = store::GetKey(*store_, store::APIKeyRecordId(id_.Id));
    if (!key) return errorResult(key.error());
    if (Status s = store::RemoveKey(*store_, key->Id); !s) return errorResult(s.error());
    AuditKeyRemoved(*store_, user_.User, *key);
    // Response is not set, so the answer keeps the default status, where version 1 sets 204.
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetId id_;
};

template <class E>
router::invoker::InvokerFactory factoryOf(std::shared_ptr<store::Store> store) {
  // Endpoints hold the state of one request, so each call makes a new one; the captured store
  // pointer is copied into it and shared.
  return [store = std::move(store)]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<E>(store); };
}

}  // namespace

router::invoker::InvokerFactory NewListEndpointFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<listEndpoint>(std::move(store));
}
router::invoker::InvokerFactory NewCreateEndpointFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<createEndpoint>(std::move(store));
}
router::invoker::InvokerFactory NewRemoveEndpointFactory(std::shared_ptr<store::Store> store) {
  return factoryOf<removeEndpoint>(std::move(store));
}

}  // namespace halyard::api::keys::v0
