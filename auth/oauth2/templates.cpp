#include "auth/oauth2/templates.h"

#include <utility>

namespace halyard::auth::oauth2 {

const Error ErrorTemplateNotFound = errors::New("oauth template does not exist");

namespace {

class listStore final : public OAuthTemplateStore {
 public:
  explicit listStore(std::vector<std::shared_ptr<const OAuthTemplate>> templates) : templates_(std::move(templates)) {}

  Result<std::shared_ptr<const OAuthTemplate>> GetOAuthTemplate(std::string_view id) const override {
    for (const auto& t : templates_) {
      if (t->Id() == id) return t;
    }
    return Unexpected(ErrorTemplateNotFound);
  }

  std::vector<std::shared_ptr<const OAuthTemplate>> ListAllOAuthTemplates() const override { return templates_; }

 private:
  std::vector<std::shared_ptr<const OAuthTemplate>> templates_;
};

}  // namespace

std::shared_ptr<const OAuthTemplateStore> NewOAuthTemplateStore(
    std::vector<std::shared_ptr<const OAuthTemplate>> templates) {
  return std::make_shared<listStore>(std::move(templates));
}

std::shared_ptr<const OAuthTemplateStore> BuiltInOAuthTemplateStore() {
  static const std::shared_ptr<const OAuthTemplateStore> store = NewOAuthTemplateStore({});
  return store;
}

}  // namespace halyard::auth::oauth2
