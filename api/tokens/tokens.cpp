#include "api/tokens/tokens.h"

#include <chrono>
#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "store/client_tokens.h"
#include "store/errors.h"
#include "store/identity_config.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::tokens {

namespace {

constexpr std::chrono::hours kClaimWindow{1};

ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// Only the token text and the public key are taken from the body.
struct tokenDTO {
  std::string Token;
  std::string PublicKey;

  [[nodiscard]] Status UnmarshalJSON(std::string_view json) {
    return apicontext::DecodeStringMembers(json, {{&Token, "token"}, {&PublicKey, "public_key"}});
  }
};

class createEndpoint final : public router::invoker::Invoker {
 public:
  explicit createEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status Setup(const Context& ctx) override {
    ctx_ = ctx;
    HY_TRY(apicontext::JsonContent(ctx, input_));
    if (input_.Token.empty() || input_.PublicKey.empty()) return std::unexpected(NewApiUserError(86));
    auto existing = store::GetTokenByName(*store_, input_.Token);
    if (existing) return std::unexpected(NewApiUserError(85));
    if (!IsApiErrorCode(existing.error(), 4)) return std::unexpected(existing.error());
    return {};
  }
  Status Authorize() override { return {}; }

  ApiResult Handle() override {
    store::TokenRecord token;
    token.Token = input_.Token;
    token.PublicKey = input_.PublicKey;
    token.CreatedTime = token.UsedTime = store::IdentityNow();
    if (Status s = store::CreateToken(*store_, token); !s) {
      // Registered by another request since the lookup.
      if (store::isUniqueConstraintError(s.error())) return failure(NewApiUserError(85));
      return failure(s.error());
    }
    auto address = apicontext::ServerAddress(ctx_);
    if (!address) return failure(address.error());
    ApiResult r;
    r.Json = RawJSONValue("{\"token_id\":" + std::to_string(token.Id) + ",\"token_claim_url\":" +
                          util::JSONQuote(address->Dashboard("/tokens/" + token.Token + "/activate")) + "}");
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  Context ctx_;
  tokenDTO input_;
};

class activateEndpoint final : public router::invoker::Invoker {
 public:
  explicit activateEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    HY_TRY(key_.Setup(ctx));
    auto token = store::GetTokenByName(*store_, key_.Key);
    if (!token) return std::unexpected(NewApiUserError(4));
    token_ = std::move(*token);
    return {};
  }

  Status Authorize() override {
    if (token_.UserId != 0) return std::unexpected(NewApiUserError(84));
    if (store::IdentityNow() - token_.CreatedTime > kClaimWindow) return std::unexpected(NewApiUserError(29));
    return {};
  }

  ApiResult Handle() override {
    auto claimed = store::ClaimToken(*store_, caller_.User->Id, token_.Token);
    if (!claimed) return failure(claimed.error());
    if (!*claimed) return failure(NewApiUserError(84));
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::ActivateToken, {{"object", &token_}},
                          token_.Token);
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsKey key_;
  store::TokenRecord token_;
};

}  // namespace

router::invoker::InvokerFactory NewCreateEndpointFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<createEndpoint>(store); };
}

router::invoker::InvokerFactory NewActivateEndpointFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<activateEndpoint>(store); };
}

}  // namespace halyard::api::tokens
