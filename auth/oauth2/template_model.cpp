#include "auth/oauth2/template_model.h"

#include <re2/re2.h>

#include <stdexcept>

namespace halyard::auth::oauth2 {

std::string_view OAuthTemplateOptionTypeName(OAuthTemplateOptionType t) {
  switch (t) {
    case OAuthTemplateOptionType::Bool: return "bool";
    case OAuthTemplateOptionType::Select: return "select";
  }
  return "unknown";
}

std::shared_ptr<const re2::RE2> MustCompile(std::string_view pattern) {
  auto re = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) throw std::logic_error("bad template pattern " + std::string(pattern) + ": " + re->error());
  return re;
}

std::shared_ptr<const re2::RE2> RegexpVSCHAR() {
  static const std::shared_ptr<const re2::RE2> re = MustCompile(kRegexpVSCHARPattern);
  return re;
}

}  // namespace halyard::auth::oauth2
