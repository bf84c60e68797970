/*
 * Creates, lists and deletes service tokens in the store and answers with JSON. Each factory
 * builds a fresh endpoint per call, whose Check methods leave the caller, the input or the found
 * token in members for Handle to use. Handle therefore depends on the checks having run on the
 * same object. Creation and deletion change the store first and write their audit entry only once
 * that has succeeded. Creation and listing share one JSON writer, and the key itself appears only
 * in the answer to a creation.
 */
#include "api/system/servicetoken/v1/servicetoken.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/api_result.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "auditing/audit.h"
#include "auth/scopes/scopes.h"
#include "store/apikeys.h"
#include "store/errors.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::system::servicetoken::v1 {
namespace {

using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;

// The known scopes in their order, with their descriptions.
const std::vector<std::pair<std::string, std::string>>& allScopes() {
  // Built on the first call, so the list does not depend on the order in which globals of
  // different source files are initialized. Later calls return a reference to the same list.
  static const std::vector<std::pair<std::string, std::string>> scopes = {
      {auth::scopes::NameserviceRead, "Access NSS user and group data"}};
  return scopes;
}

// Counted in bytes, as std::string::size does, not in characters: 26 characters of three bytes
// make 78 and pass, 27 make 81 and are refused.
constexpr size_t kMaxNameBytes = 80;

// Writes the members in a fixed order by plain concatenation, so strings must go through JSONQuote
// to be escaped. Creation passes withKey as true and listing as false.
std::string tokenJSON(const store::APIKeyRecord& key, const std::vector<std::string>& scopes, bool withKey) {
  std::string out = "{\"guid\":" + util::JSONQuote(key.Guid.String()) + ",\"name\":" + util::JSONQuote(key.Name);
  if (withKey) out += ",\"key\":" + util::JSONQuote(key.Key);
  out += ",\"scopes\":[";
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out += ',';
    out += util::JSONQuote(scopes[i]);
  }
  return out + "],\"created_time\":" + apitypes::Time{key.CreatedTime}.MarshalJSON() +
         ",\"active_time\":" + apitypes::Time{key.LastUsedTime}.MarshalJSON() + "}";
}

// Used both by the early count in CheckInputValid and by the refusal in Handle, so a caller gets
// the same code and message whichever of them stops the request.
Error tokenLimitError() {
  return NewApiUserErrorWithCustomMessage(25, store::ErrMaxServiceTokensReached.Message());
}

// Administrators only.
class tokenEndpoint : public BasicLayeredEndpoint {
 public:
  explicit tokenEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }

 protected:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsAdministrator caller_;
};

// A member that is absent or null leaves its output untouched, so the empty name or list is
// refused later by CheckInputValid with its own code. A member of the wrong type fails here.
// Scopes are appended, so the caller must pass an empty list.
Status decodeCreateInput(std::string_view text, std::string& name, std::vector<std::string>& scopes) {
  // The last argument turns exceptions off: malformed text yields a discarded value, which the
  // next line tests, instead of a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(errors::New("the body is not a JSON object"));
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Unexpected(errors::New("json: name must be a string"));
    name = it->get<std::string>();
  }
  if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Unexpected(errors::New("json: scopes must be a list of strings"));
    for (const auto& s : *it) {
      if (!s.is_string()) return Unexpected(errors::New("json: scopes must be a list of strings"));
      scopes.push_back(s.get<std::string>());
    }
  }
  return Ok();
}

class createEndpoint final : public tokenEndpoint {
 public:
  using tokenEndpoint::tokenEndpoint;
  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckInputLoads(const Context& ctx) override {
    // The names the body may contain; a body with another member, such as role, is refused. A
    // scope accepted by the decoder must also be listed here.
    static const std::set<std::string, std::less<>> known{"name", "scopes"};
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view json) { return decodeCreateInput(json, name_, scopes_); }, &known);
  }
  // The order decides which error a body with several faults gets: an empty name together with no
  // scopes answers 62, not 25. The count comes last, so a bad body costs no query.
  Status CheckInputValid() override {
    if (name_.empty() || name_.size() > kMaxNameBytes) return Unexpected(NewApiUserError(62));
    if (scopes_.empty()) return Unexpected(NewApiUserErrorWithCustomMessage(25, "At least one scope is required"));
    if (Status s = auth::scopes::ValidateAll(scopes_); !s) {
      return Unexpected(NewApiUserErrorWithCustomMessage(25, s.error().Message()));
    }
    // Refuses early when the system is already full: a count of 99 goes on, 100 is refused. This
    // count alone does not hold the limit, because other requests may create tokens before Handle
    // runs.
    HY_TRY_ASSIGN(int64_t n, store::GetServiceTokenCount(*store_));
    if (n >= kMaxServiceTokens) return Unexpected(tokenLimitError());
    return Ok();
  }
  ApiResult Handle() override {
    store::APIKeyRecord key;
    key.Name = name_;
    // std::unique removes only neighbouring duplicates, so the sort has to come first: b, a, b
    // becomes a, b, b and then a, b.
    std::sort(scopes_.begin(), scopes_.end());
    scopes_.erase(std::unique(scopes_.begin(), scopes_.end()), scopes_.end());
    // Counted again where the token is made, so racing creations stop at
    // the limit.
    if (Status s = store::CreateServiceToken(*store_, key, scopes_, kMaxServiceTokens); !s) {
      // A request that passed the early count but lost the last place to another one ends here.
      if (errors::Is(s.error(), store::ErrMaxServiceTokensReached)) return ErrorResult(tokenLimitError());
      return ErrorResult(s.error(), 400);
    }
    // Has to follow the creation, because key starts out blank and its Id is set by that call. The
    // scope lookup below needs the same Id.
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::AddServiceToken, {{"object", &key}}, key.Name,
                          key.Id.Int64());
    auto scopes = store::GetKeyScopes(*store_, key.Id);
    if (!scopes) return ErrorResult(scopes.error(), 400);
    return JSONTextResult(tokenJSON(key, *scopes, true));
  }

 private:
  apicontext::DemandsCorrelationID correlation_;
  std::string name_;
  std::vector<std::string> scopes_;
};

class listEndpoint final : public tokenEndpoint {
 public:
  using tokenEndpoint::tokenEndpoint;
  // Looks up the scopes of each token in turn. If one lookup fails the whole request fails, so a
  // client does not receive a partial list.
  ApiResult Handle() override {
    auto keys = store::ListServiceTokens(*store_);
    if (!keys) return ErrorResult(keys.error(), 400);
    std::string out = "[";
    for (const store::APIKeyRecord& key : *keys) {
      auto scopes = store::GetKeyScopes(*store_, key.Id);
      if (!scopes) return ErrorResult(scopes.error(), 400);
      // out starts as the single character [, so a size above 1 means an entry has already been
      // written.
      if (out.size() > 1) out += ',';
      out += tokenJSON(key, *scopes, false);
    }
    return JSONTextResult(out + "]");
  }
};

class deleteEndpoint final : public tokenEndpoint {
 public:
  using tokenEndpoint::tokenEndpoint;
  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  // The lookup covers service tokens only, so the GUID of a user's own key answers code 4, just
  // like a GUID that does not exist. Other store errors are passed on unchanged.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    auto key = store::GetServiceTokenByGuid(*store_, guid_.GUID);
    if (!key) {
      if (errors::Is(key.error(), store::ErrorNotFound)) return Unexpected(NewApiUserError(4));
      return Unexpected(key.error());
    }
    // Kept whole because Handle still needs the name and the id for the audit entry after the row
    // has been removed.
    key_ = std::move(*key);
    return Ok();
  }
  ApiResult Handle() override {
    if (Status s = store::RemoveServiceToken(*store_, key_.Id); !s) return ErrorResult(s.error(), 400);
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::RemoveServiceToken, {{"object", &key_}},
                          key_.Name, key_.Id.Int64());
    ApiResult r;
    r.Response = 204;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsTargetGUID guid_;
  store::APIKeyRecord key_;
};

class scopesEndpoint final : public tokenEndpoint {
 public:
  // There is no store behind this endpoint, so Handle must not touch store_. It reads only the
  // static scope list.
  scopesEndpoint() : tokenEndpoint(nullptr) {}
  ApiResult Handle() override {
    std::string out = "{\"scopes\":[";
    for (size_t i = 0; i < allScopes().size(); ++i) {
      const auto& [name, description] = allScopes()[i];
      if (i > 0) out += ',';
      // A scope without a description shows its name in that place, so the member is not blank.
      out += "{\"name\":" + util::JSONQuote(name) + ",\"description\":" +
             util::JSONQuote(description.empty() ? name : description) + "}";
    }
    return JSONTextResult(out + "]}");
  }
};

}  // namespace

// The closure holds its own shared_ptr, so the store lives at least as long as the factory and the
// endpoints made from it.
router::invoker::LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<createEndpoint>(store); };
}

router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<listEndpoint>(store); };
}

router::invoker::LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<deleteEndpoint>(store); };
}

router::invoker::LayeredEndpointFactory NewScopesFactory() {
  return []() -> std::unique_ptr<LayeredEndpoint> { return std::make_unique<scopesEndpoint>(); };
}

}  // namespace halyard::api::system::servicetoken::v1
