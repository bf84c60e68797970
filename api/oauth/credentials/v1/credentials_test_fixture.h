// Shared fixture of the credential exchange tests: a store on each back end
// with the server key in the configuration, a content item with a running
// job and its sealed secret, the host signing key published, and tokens of
// every kind minted as the server mints them or forged by hand.
#pragma once

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include "auth/jwt/tokens.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/jobs.h"
#include "store/signing_keys.h"
#include "store/testing/identity_test_fixture.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::api::oauth::credentials::v1::testing {

inline constexpr const char* kServerAddress = "https://halyard.test/";

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string Segment(std::string_view bytes) {
  return util::Base64Encode(bytes, util::Base64Alphabet::kURL, false);
}

// The host signing key as the token issuers read it.
class HostKey final : public auth::jwt::SigningKey {
 public:
  explicit HostKey(std::shared_ptr<const store::HostSigningKey> key) : key_(std::move(key)) {}
  std::string GuidString() const override { return key_->GuidString(); }
  EVP_PKEY* PrivateKey() const override { return key_->PrivateKey(); }

 private:
  std::shared_ptr<const store::HostSigningKey> key_;
};

class CredentialsTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    auto cfg = config::NewDefaultConfiguration().value();
    crypter_ = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
    cfg->SetCrypter(crypter_);
    cfg_ = cfg;
    config::SetConfig(cfg_);

    owner_ = MakeUser("owner", "", "publisher");
    app_ = MakeApp(owner_.PrincipalId, "app-a");
    job_ = MakeJob(app_.Id, "job-a", store::JobStatus::JobStatusActive);
    secret_ = std::string(32, 'k');
    store::JobSecretRecord row;
    row.AppId = app_.Id;
    row.JobKey = job_.Key;
    row.Secret = store::storetypes::JobSecret(*crypter_->Encrypt(secret_));
    ASSERT_TRUE(store::CreateJobSecret(*store_, row));
    ASSERT_TRUE(store::RegisterSigningKey(*store_, "host-a"));
    key_ = store::GetHostSigningKey();
  }
  void TearDown() override {
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }

  store::JobRecord MakeJob(int64_t app, const std::string& key, store::JobStatus status) {
    store::JobRecord job;
    job.AppId = app;
    job.Key = store::storetypes::JobKey(key);
    job.Status = status;
    job.HostName = store::NullString{"host-a", true};
    Status s = store::CreateJobRecord(*store_, job);
    EXPECT_TRUE(s) << s.error().Message();
    return job;
  }

  // As the content's process gets them.
  std::string UserSessionToken(const store::UserRecord& user) {
    return *auth::jwt::NewUserSessionToken(kServerAddress, user.Guid.String(), app_.Id, job_.Key.String(), secret_);
  }
  std::string ContentSessionToken() {
    return auth::jwt::NewContentSessionToken(kServerAddress, "halyard-content", app_.Guid.String(),
                                             key_->GuidString(), app_.Id, job_.Key.String(), key_->PrivateKey())
        ->Token;
  }

  // Hand-made tokens: header and claims as written, signed as alg says
  // (HS256 with the job secret, RS256 with the host key, "none" unsigned).
  std::string Forge(const std::string& alg, const std::string& claims, const std::string& kid = "") {
    const std::string header = kid.empty() ? Sprintf(R"({"alg":"%s","typ":"JWT"})", alg)
                                           : Sprintf(R"({"alg":"%s","kid":"%s","typ":"JWT"})", alg, kid);
    if (alg == "RS256") return *auth::jwt::SignRS256Compact(header, claims, key_->PrivateKey());
    const std::string input = Segment(header) + "." + Segment(claims);
    if (alg != "HS256") return input + ".";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ::HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return input + "." + Segment(std::string_view(reinterpret_cast<const char*>(mac), len));
  }
  // The claims of a user-session token of this job for sub, with members
  // of changes replaced (a null member is removed).
  std::string Claims(const std::string& sub, const nlohmann::json& changes = nlohmann::json::object()) {
    nlohmann::json c = {{"iss", kServerAddress}, {"sub", sub},           {"app", app_.Id},
                        {"job", job_.Key.String()}, {"iat", UnixNow()}, {"exp", UnixNow() + 600}};
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        c.erase(k);
      } else {
        c[k] = v;
      }
    }
    return c.dump();
  }

  std::shared_ptr<const config::Configuration> cfg_;
  std::shared_ptr<keysmith::crypt::Crypter> crypter_;
  std::shared_ptr<const store::HostSigningKey> key_;
  store::UserRecord owner_;
  store::AppRecord app_;
  store::JobRecord job_;
  std::string secret_;
};

}  // namespace halyard::api::oauth::credentials::v1::testing
