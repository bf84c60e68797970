#include "auth/oauth2/template_model.h"

#include <re2/re2.h>

#include <stdexcept>

#include "auth/oauth2/outside_hosts.h"

namespace halyard::auth::oauth2 {

namespace {

util::TemplateOptions templateFuncs() {
  util::TemplateOptions o;
  o.missingKey = util::MissingKey::kNoValue;
  o.funcs["snowflakeAccountFromURL"] = {1, [](const std::vector<Value>& args) -> Result<Value> {
                                          if (args[0].kind() != Value::Kind::String) {
                                            return Unexpected(errors::New("argument is not a string"));
                                          }
                                          return Value(SnowflakeAccountFromURL(args[0].AsString()));
                                        }};
  return o;
}

}  // namespace

std::shared_ptr<const util::TextTemplate> MustTemplate(std::string name, std::string_view text) {
  static const util::TemplateOptions options = templateFuncs();
  auto t = util::TextTemplate::Parse(std::move(name), text, options);
  if (!t) throw std::logic_error(t.error().Message());
  return std::make_shared<const util::TextTemplate>(std::move(*t));
}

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
