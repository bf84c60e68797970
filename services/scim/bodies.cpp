// The readers shared by the user and group resources: members matched in
// any letter case, the PATCH document and the listing's query parameters.
#include <charconv>
#include <limits>

#include "services/scim/errors.h"
#include "services/scim/internal/service.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/url.h"

namespace halyard::services::scim::internal {
namespace {

constexpr std::string_view kPatchOpURN = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

// Compares byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// a negative char, which bytes above 127 can be.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A decimal integer as a whole text (an optional sign, then digits), else
// nothing.
std::optional<int64_t> decimal(std::string_view s) {
  // std::from_chars reads a leading minus but refuses a plus, so the plus is taken off first.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12x" stops at the x and gives nothing, and a number too large
  // for int64 sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The raw text of the first "filter" pair of a raw query.
std::string rawFilter(std::string_view raw) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    // With no further "&", amp is npos and substr takes all that is left. For "count=5&filter=%zz"
    // the second round returns "%zz", still undecoded.
    std::string_view pair = raw.substr(0, amp);
    if (pair.starts_with("filter=")) return std::string(pair.substr(7));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns the first match when keys differ only in case. The pointer leads into obj, so obj must
// outlive it; a value that is no object has no members.
const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// An absent member and a null one both give "", so callers that require a value must test for
// empty. Any other type is a syntax error.
halyard::Result<std::string> textMember(const json& obj, std::string_view name) {
  const json* m = member(obj, name);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return Unexpected(ErrInvalidBodySyntax);
  return m->get<std::string>();
}

// A missing list comes back empty and not as an error; the callers' search for their own URN then
// reports the missing schema.
halyard::Result<std::vector<std::string>> schemasOf(const json& obj) {
  std::vector<std::string> out;
  const json* m = member(obj, "schemas");
  if (m == nullptr || m->is_null()) return out;
  if (!m->is_array()) return Unexpected(ErrInvalidBodySyntax);
  for (const json& s : *m) {
    if (!s.is_string()) return Unexpected(ErrInvalidBodySyntax);
    out.push_back(s.get<std::string>());
  }
  return out;
}

// Checks the types of the whole document first, then the schema, then the operation names. A body
// with several faults therefore reports a wrong type before a missing schema. "Replace" is stored
// as "replace", and "move" gives 400 invalidValue.
halyard::Result<patchOpDto> parsePatchDto(const std::optional<std::string>& body) {
  if (!body) return Unexpected(ErrRequestBodyRequired);
  auto parsed = util::ParseOrderedJSON(*body);
  if (!parsed || !parsed->is_object()) return Unexpected(ErrInvalidBodySyntax);
  patchOpDto dto;
  HY_TRY_ASSIGN(dto.Schemas, schemasOf(*parsed));
  if (const json* ops = member(*parsed, "Operations"); ops != nullptr && !ops->is_null()) {
    if (!ops->is_array()) return Unexpected(ErrInvalidBodySyntax);
    for (const json& o : *ops) {
      if (!o.is_object()) return Unexpected(ErrInvalidBodySyntax);
      patchOperation op;
      HY_TRY_ASSIGN(op.Op, textMember(o, "op"));
      HY_TRY_ASSIGN(op.Path, textMember(o, "path"));
      // Value stays unset when the member is absent, while an explicit null is kept as a JSON
      // null.
      if (const json* v = member(o, "value"); v != nullptr) op.Value = *v;
      dto.Operations.push_back(std::move(op));
    }
  }
  if (std::find(dto.Schemas.begin(), dto.Schemas.end(), kPatchOpURN) == dto.Schemas.end()) {
    return Unexpected(newInvalidSchemaError(kPatchOpURN));
  }
  for (patchOperation& op : dto.Operations) {
    op.Op = lowerASCII(op.Op);
    if (op.Op != "add" && op.Op != "remove" && op.Op != "replace") {
      return Unexpected(NewError(400, "invalidValue", Sprintf("Unsupported PATCH operation %q", op.Op)));
    }
  }
  return dto;
}

listParams readListParams(const http::Request& r) {
  listParams p;
  // The first value counts when a parameter is repeated.
  auto first = [](const util::QueryArgs& args, const char* name) -> std::optional<std::string> {
    auto it = args.find(name);
    if (it == args.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  };
  auto args = util::ParseQuery(r.URL.RawQuery);
  if (!args) {
    // One bad escape voids the whole query; a filter in it is refused
    // rather than dropped.
    p.filter.raw = rawFilter(r.URL.RawQuery);
    // For "startIndex=%zz" no filter text is found, so the listing goes on with the default
    // parameters. For "count=5&filter=%zz" the raw "%zz" is kept for the error message.
    p.filter.malformed = !p.filter.raw.empty();
    return p;
  }
  if (auto v = first(*args, "startIndex")) {
    // Text such as "0", "-3" or "abc" leaves the default in place. A startIndex taken from the
    // query is thus at least 1, which listGroups relies on when it subtracts 1 to get an offset.
    if (auto n = decimal(*v); n && *n >= 1) p.startIndex = *n;
  }
  if (auto v = first(*args, "count")) {
    if (auto n = decimal(*v); n && *n >= 1) p.count = *n;
  }
  // An empty filter stays distinct from an absent one here; listGroups treats both as no filter.
  p.filter.text = first(*args, "filter");
  return p;
}

Error unsupportedFilter(std::string_view filter) {
  return NewError(400, "invalidFilter", Sprintf("Unsupported filter: %q", filter));
}

}  // namespace halyard::services::scim::internal
