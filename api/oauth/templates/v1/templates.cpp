/*
 * Turns OAuth templates into JSON and serves them through two GET endpoints, one for the whole
 * list and one for a single key. Both build on a base that holds the template store and refuses
 * roles below publisher. Each template goes through outputDTO, which uses commonJSON for what
 * options and fields share and visibilityJSON for nested conditions. The JSON type keeps insertion
 * order, so the order of the assignments is the order of members in the answer.
 */
#include "api/oauth/templates/v1/templates.h"

#include <re2/re2.h>

#include <cctype>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/v1/results.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::oauth::templates::v1 {
namespace {

using auth::authroles::AuthRolePublisher;
using auth::oauth2::OAuthTemplate;
using router::invoker::BasicLayeredEndpoint;
using ojson = nlohmann::ordered_json;

// Converts by way of text: the value is serialised, then parsed into an ordered tree that can be
// nested in the answer.
ojson valueJSON(const Value& v) { return ojson::parse(util::ValueToJSON(v, false)); }

std::string lower(std::string s) {
  // std::tolower is undefined for negative arguments other than EOF, so a char above 127 has to
  // become unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Recursive: a leaf ends the descent with name and value, an inner node gives its lower-cased
// operator and converts each operand the same way. OR over two leaves becomes
// {"operator":"or","operands":[{...},{...}]}.
ojson visibilityJSON(const auth::oauth2::visibility::Node& n) {
  ojson o = ojson::object();
  if (n.IsLeaf()) {
    o["name"] = n.Name();
    o["value"] = valueJSON(n.Value());
    return o;
  }
  if (!n.Operator().empty()) o["operator"] = lower(n.Operator());
  if (!n.Operands().empty()) {
    ojson ops = ojson::array();
    for (const auto& op : n.Operands()) ops.push_back(visibilityJSON(op));
    o["operands"] = std::move(ops);
  }
  return o;
}

// The members every option and field share, in their order.
template <class Setting>
ojson commonJSON(const Setting& s) {
  ojson o;
  o["name"] = s.Name;
  if (!s.Description.empty()) o["description"] = s.Description;
  // Zero stands for unset in section and order, so a client sees no member instead of 0; name and
  // label are answered even when empty.
  if (s.Section != 0) o["section"] = s.Section;
  if (s.Order != 0) o["order"] = s.Order;
  o["label"] = s.Label;
  if (s.VisibilityExpression) o["visibility_expression"] = visibilityJSON(*s.VisibilityExpression);
  return o;
}

ojson outputDTO(const OAuthTemplate& t) {
  ojson o;
  o["id"] = t.Id;
  o["name"] = t.Name;
  o["description"] = t.Description;
  // An empty list is dropped, not answered as [], so clients must read a missing member as none.
  if (!t.Sections.empty()) {
    ojson sections = ojson::array();
    for (const auto& s : t.Sections) {
      ojson so;
      so["id"] = s.Id;
      if (s.Order != 0) so["order"] = s.Order;
      so["name"] = s.Name;
      if (!s.Description.empty()) so["description"] = s.Description;
      sections.push_back(std::move(so));
    }
    o["sections"] = std::move(sections);
  }
  if (!t.Options.empty()) {
    ojson options = ojson::array();
    for (const auto& opt : t.Options) {
      ojson oo = commonJSON(opt);
      oo["type"] = std::string(auth::oauth2::OAuthTemplateOptionTypeName(opt.Type));
      if (!opt.Values.empty()) oo["values"] = opt.Values;
      // An option without a default answers null, while a field below with an empty default has no
      // such member.
      oo["default"] = opt.Default ? valueJSON(*opt.Default) : ojson(nullptr);
      options.push_back(std::move(oo));
    }
    o["options"] = std::move(options);
  }
  if (!t.Fields.empty()) {
    ojson fields = ojson::array();
    for (const auto& f : t.Fields) {
      ojson fo = commonJSON(f);
      if (!f.Default.empty()) fo["default"] = f.Default;
      if (f.Validation) fo["validation"] = f.Validation->pattern();
      if (!f.ValidationDescription.empty()) fo["validation_description"] = f.ValidationDescription;
      fo["secret"] = f.Secret;
      fo["multiline"] = f.Multiline;
      fields.push_back(std::move(fo));
    }
    o["fields"] = std::move(fields);
  }
  if (auto names = t.GetEnvironmentVariableNames(); !names.empty()) o["environment_variables"] = names;
  return o;
}

class templatesEndpoint : public BasicLayeredEndpoint {
 public:
  explicit templatesEndpoint(Templates templates) : templates_(std::move(templates)) {}
  Status CheckUser(const Context& ctx) override {
    // Role is read only after the set-up has succeeded; a failure there is returned as it is.
    HY_TRY(user_.Setup(ctx));
    if (user_.Role.LessThan(AuthRolePublisher)) return Unexpected(NewApiUserError(22));
    return Ok();
  }

 protected:
  apicontext::DemandsUser user_;
  Templates templates_;
};

class listEndpoint final : public templatesEndpoint {
 public:
  using templatesEndpoint::templatesEndpoint;
  ApiResult Handle() override {
    ojson out = ojson::array();
    for (const auto& t : templates_->ListAllOAuthTemplates()) out.push_back(outputDTO(*t));
    return apps::v1::jsonResult(util::MarshalJSON(out));
  }
};

class getEndpoint final : public templatesEndpoint {
 public:
  using templatesEndpoint::templatesEndpoint;
  Status CheckPath(const Context& ctx) override {
    HY_TRY(key_.Setup(ctx));
    auto t = templates_->GetOAuthTemplate(key_.Key);
    if (!t) {
      // Only an unknown key becomes 4; other store errors are passed on unchanged.
      return Unexpected(errors::Is(t.error(), auth::oauth2::ErrorTemplateNotFound) ? NewApiUserError(4) : t.error());
    }
    template_ = *t;
    return Ok();
  }
  // Relies on CheckPath having succeeded, since that is where template_ is set.
  ApiResult Handle() override { return apps::v1::jsonResult(util::MarshalJSON(outputDTO(*template_))); }

 private:
  apicontext::DemandsKey key_;
  std::shared_ptr<const OAuthTemplate> template_;
};

}  // namespace

// Runs the same conversion as both endpoints, so a test of this text covers what they answer for a
// template.
std::string TemplateJSON(const OAuthTemplate& t) { return util::MarshalJSON(outputDTO(t)); }

LayeredEndpointFactory NewListFactory(Templates templates) {
  return router::invoker::LayeredFactoryOf<listEndpoint>(std::move(templates));
}
LayeredEndpointFactory NewGetFactory(Templates templates) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(templates));
}

}  // namespace halyard::api::oauth::templates::v1
