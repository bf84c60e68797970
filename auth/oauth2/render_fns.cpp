#include "auth/oauth2/render_fns.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "api/api_error.h"
#include "util/fmt.h"

namespace halyard::auth::oauth2 {

namespace {

constexpr api::ApiErrorCode kTemplateConfigInvalid = 228;

Error missingConfig(const std::string& name) {
  return api::NewApiUserErrorWithCustomMessage(kTemplateConfigInvalid,
                                               Sprintf("OAuth template render failed: missing config %s", name));
}

// Go's strconv.Atoi: base ten, one optional sign, within 64 bits.
std::optional<int64_t> parseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

BoolOptionRenderFn BoolOptionTemplate(std::string name) {
  return [name = std::move(name)](const ValueMap& configuration) -> Result<bool> {
    auto it = configuration.find(name);
    if (it == configuration.end()) return Unexpected(missingConfig(name));
    if (it->second.kind() == Value::Kind::Bool) return it->second.AsBool();
    return Unexpected(api::NewApiUserErrorWithCustomMessage(
        kTemplateConfigInvalid,
        Sprintf("OAuth template render failed: non-bool config %s = %v (type %T)", name, it->second, it->second)));
  };
}

IntFieldRenderFn IntFieldTemplate(std::string name) {
  return [name = std::move(name)](const ValueMap& configuration) -> Result<int64_t> {
    auto it = configuration.find(name);
    if (it == configuration.end()) return Unexpected(missingConfig(name));
    if (it->second.kind() == Value::Kind::String) {
      if (auto n = parseDecimal(it->second.AsString())) return *n;
    }
    return Unexpected(api::NewApiUserErrorWithCustomMessage(
        kTemplateConfigInvalid,
        Sprintf("OAuth template render failed: non-int config %s = %v (type %T)", name, it->second, it->second)));
  };
}

}  // namespace halyard::auth::oauth2
