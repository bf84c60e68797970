#include "auth/oauth2/renderers.h"

#include <utility>

#include "keysmith/crypt/crypter.h"
#include "store/oauth_integrations.h"
#include "store/store.h"

namespace halyard::auth::oauth2 {

namespace {

struct loaded {
  store::OAuthIntegrationRecord record;
  std::shared_ptr<const OAuthTemplate> tmpl;
};

Result<loaded> load(store::Store& db, const OAuthTemplateStore& templates, const store::GUID& guid) {
  HY_TRY_ASSIGN(store::OAuthIntegrationRecord record, store::GetOAuthIntegration(db, guid));
  HY_TRY_ASSIGN(std::shared_ptr<const OAuthTemplate> tmpl, templates.GetOAuthTemplate(record.Template));
  return loaded{std::move(record), std::move(tmpl)};
}

class defaultIntegrationRenderer final : public IntegrationRenderer {
 public:
  defaultIntegrationRenderer(std::shared_ptr<store::Store> db, std::shared_ptr<const OAuthTemplateStore> templates,
                             std::shared_ptr<const keysmith::crypt::Decrypter> decrypter)
      : db_(std::move(db)), templates_(std::move(templates)), decrypter_(std::move(decrypter)) {}

  Result<OAuthTemplateRender> Render(const store::GUID& integration) const override {
    HY_TRY_ASSIGN(loaded l, load(*db_, *templates_, integration));
    return l.tmpl->Render(l.record.Config.Map.value_or(ValueMap{}), *decrypter_);
  }

 private:
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<const OAuthTemplateStore> templates_;
  std::shared_ptr<const keysmith::crypt::Decrypter> decrypter_;
};

class authTypeRenderer final : public AuthTypeRenderer {
 public:
  authTypeRenderer(std::shared_ptr<store::Store> db, std::shared_ptr<const OAuthTemplateStore> templates)
      : db_(std::move(db)), templates_(std::move(templates)) {}

  Result<AuthType> Render(const store::GUID& integration) const override {
    HY_TRY_ASSIGN(loaded l, load(*db_, *templates_, integration));
    return l.tmpl->GetAuthType(l.record.Config.Map.value_or(ValueMap{}));
  }

 private:
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<const OAuthTemplateStore> templates_;
};

}  // namespace

std::shared_ptr<const IntegrationRenderer> NewIntegrationRenderer(
    std::shared_ptr<store::Store> store, std::shared_ptr<const OAuthTemplateStore> templates,
    std::shared_ptr<const keysmith::crypt::Decrypter> decrypter) {
  return std::make_shared<defaultIntegrationRenderer>(std::move(store), std::move(templates), std::move(decrypter));
}

std::shared_ptr<const AuthTypeRenderer> NewAuthTypeRenderer(std::shared_ptr<store::Store> store,
                                                            std::shared_ptr<const OAuthTemplateStore> templates) {
  return std::make_shared<authTypeRenderer>(std::move(store), std::move(templates));
}

}  // namespace halyard::auth::oauth2
