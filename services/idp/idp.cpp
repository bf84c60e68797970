/*
 * Answers GET requests for two JSON documents: the OpenID discovery document and the list of
 * signing keys. The discovery text is built once, in the constructor, and served from memory
 * afterwards, while the key list is read from the store for each request. Both take their issuer
 * from issuerOf, so they agree in form even when the address behind them has changed. A single
 * service object stands behind the factory, and no request writes to its fields.
 */
#include "services/idp/idp.h"

#include "store/signing_keys.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::services::idp {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
constexpr std::string_view kKeysPath = "/openid/v1/jwks";

std::string issuerOf(std::string address) {
  if (!address.ends_with("/")) address += "/";
  return address;
}

class idpService final : public Service {
 public:
  idpService(std::shared_ptr<store::Store> db, std::function<std::string()> address)
      : db_(std::move(db)), address_(std::move(address)) {
    const std::string issuer = issuerOf(address_());
    // RS256 only: the server signs nothing for outside parties with HMAC,
    // and a party that took HS256 from this list could be handed a token
    // keyed with the published RSA material.
    discovery_ = util::MarshalJSON(json{
                     {"issuer", issuer},
                     {"jwks_uri", issuer + "openid/v1/jwks"},
                     {"response_types_supported", {"id_token"}},
                     {"subject_types_supported", {"public"}},
                     {"id_token_signing_alg_values_supported", {"RS256"}},
                     {"claims_supported", {"kid", "sub", "iss", "aud", "exp", "iat", "jti"}},
                 }) +
                 "\n";
  }

  bool CanHandle(const http::Request& r, const RequestEnv&) override {
    // Whole-path comparison: a trailing slash or a HEAD request isn't accepted.
    return r.Method == "GET" && (r.URL.Path == kDiscoveryPath || r.URL.Path == kKeysPath);
  }
  Status Authorize(http::Request&, RequestEnv&) override { return Ok(); }

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv&) override {
    std::string body = discovery_;
    if (r.URL.Path == kKeysPath) {
      // A store failure returns before a header is written, so the caller can still choose the
      // answer.
      HY_TRY_ASSIGN(auto keys, store::ListSigningKeys(*db_));
      const std::string issuer = issuerOf(address_());
      // Starts as an array because a default json value is null; with no keys the body is
      // {"keys":[]}.
      json list = json::array();
      for (const store::SigningKeyRecord& k : keys) {
        // json is the ordered type here, so members are sent in the order written.
        json key{{"issuer", issuer}, {"kty", "RSA"}, {"use", "sig"}, {"alg", "RS256"}, {"kid", k.Guid.String()}};
        // A record without a modulus or exponent leaves the member out instead of sending an empty
        // string.
        if (!k.N.empty()) key["n"] = k.N;
        if (!k.E.empty()) key["e"] = k.E;
        list.push_back(std::move(key));
      }
      body = util::MarshalJSON(json{{"keys", std::move(list)}}) + "\n";
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
    return Ok();
  }

 private:
  std::shared_ptr<store::Store> db_;
  std::function<std::string()> address_;
  std::string discovery_;
};

}  // namespace

ServiceFactory NewServiceFactory(zqlog::Logger& logger, std::shared_ptr<store::Store> db,
                                 std::function<std::string()> serverAddress) {
  logger.Infof("Hosting OpenID Connect configuration at /%s", ".well-known/openid-configuration");
  auto service = std::make_shared<idpService>(std::move(db), std::move(serverAddress));
  return SharedServiceFactory{std::move(service)};
}

}  // namespace halyard::services::idp
