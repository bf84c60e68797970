// Input binding for endpoints: a JSON request body (bounded, with the
// optional MD5 checksum header) and query values bound into a record's
// tagged fields. Errors are what the client sees: 121 and 104 for bodies,
// 25 for query values; a record's own misuse is a server error (code 1).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/api_error.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/record_fields.h"

namespace halyard::api::apicontext {

// The most a JSON body may hold; a larger one is API error 121.
inline constexpr int64_t kMaxJSONBodyBytes = 16 << 20;

// Decodes the JSON text of one value into the caller's destination.
using JSONDecodeFn = std::function<Status(std::string_view json)>;

// Reads the body (at most kMaxJSONBodyBytes), checks that its first JSON
// value parses, then "X-Content-Checksum" when present, then decodes the
// value with decode (so a refused body changes nothing). With
// knownMembers, an object member not named there is refused (strict form).
// A decode failure is 121 "The request JSON cannot be parsed: %s"; a
// checksum that differs from the base64 MD5 of the body is 104.
[[nodiscard]] Status JsonContentWithCheck(const Context& ctx, const JSONDecodeFn& decode,
                                          const std::set<std::string, std::less<>>* knownMembers);

// Decodes a JSON object's text members into the fields named beside them;
// absent and null members leave their fields empty, unknown ones are
// ignored, and a member of another kind fails. The request records whose
// members are all texts decode with it.
struct StringMember {
  std::string* field;
  std::string_view name;
};
[[nodiscard]] Status DecodeStringMembers(std::string_view json, std::initializer_list<StringMember> members);

namespace internal {

template <class T>
concept SelfDecoding = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::same_as<Status>;
};

// The JSON member names of a record's fields, embedded records merged.
template <util::HasFields T>
void memberNames(std::set<std::string, std::less<>>& out) {
  util::ForEachField<T>([&](const auto& spec) {
    using F = typename std::decay_t<decltype(spec)>::Type;
    if constexpr (util::HasFields<F>) {
      if (spec.embedded) {
        memberNames<F>(out);
        return true;
      }
    }
    std::string_view json = spec.json.substr(0, spec.json.find(','));
    if (json != "-") out.emplace(json.empty() ? spec.name : json);
    return true;
  });
}

// The value of key in struct-tag text, or none.
std::optional<std::string_view> lookupTag(std::string_view tags, std::string_view key);

// Query text as a JSON literal of a plain field: only that literal decodes.
[[nodiscard]] Status decodeBool(std::string_view text, bool& out);
[[nodiscard]] Status decodeSigned(std::string_view text, int bits, int64_t& out);
[[nodiscard]] Status decodeUnsigned(std::string_view text, int bits, uint64_t& out);
[[nodiscard]] Status decodeFloat(std::string_view text, int bits, double& out);
// A bound of a signed field: base 10 within the field's width.
[[nodiscard]] Result<int64_t> parseBound(std::string_view text, int bits);

Error serverError(std::string message);
Error userError(std::string message);
// The first query value of name: none when absent; the missing query map
// is the error.
[[nodiscard]] Result<std::optional<std::string>> queryValue(const Context& ctx, std::string_view name);

template <class F>
Status decodeInto(std::string_view text, F& field) {
  if constexpr (std::is_same_v<F, bool>) {
    return decodeBool(text, field);
  } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
    int64_t v = 0;
    HY_TRY(decodeSigned(text, sizeof(F) * 8, v));
    field = static_cast<F>(v);
    return {};
  } else if constexpr (std::is_integral_v<F>) {
    uint64_t v = 0;
    HY_TRY(decodeUnsigned(text, sizeof(F) * 8, v));
    field = static_cast<F>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<F>) {
    double v = 0;
    HY_TRY(decodeFloat(text, sizeof(F) * 8, v));
    field = static_cast<F>(v);
    return {};
  } else if constexpr (std::is_same_v<F, std::string>) {
    field = std::string(text);
    return {};
  } else {
    return field.UnmarshalJSON(util::JSONQuote(text));
  }
}

template <class T>
std::string typeName() {
  if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else {
    return "record";
  }
}

template <class T>
concept Container = requires(T t) {
  t.begin();
  t.end();
} && !std::is_same_v<T, std::string>;

template <util::HasFields T>
Status extract(const Context& ctx, T& dest) {
  Status status;
  util::ForEachField<T>([&](const auto& spec) {
    using F = typename std::decay_t<decltype(spec)>::Type;
    std::string field = typeName<T>() + "." + std::string(spec.name);
    std::optional<std::string_view> param = lookupTag(spec.tags, "param");
    if constexpr (util::HasFields<F>) {
      if (spec.embedded && !param) {
        status = extract(ctx, spec.Mutable(dest));
        return status.has_value();
      }
    }
    if (!param) return true;
    if constexpr (std::is_pointer_v<F>) {
      status = std::unexpected(serverError("ExtractQueryParams does not support pointer fields: " + field));
      return false;
    } else if constexpr (Container<F> || std::is_array_v<F> || std::is_function_v<F> ||
                         !(std::is_arithmetic_v<F> || std::is_same_v<F, std::string> || SelfDecoding<F>)) {
      status = std::unexpected(serverError("ExtractQueryParams supports only basic types and custom types: " + field));
      return false;
    } else {
      constexpr bool plain = std::is_arithmetic_v<F> || std::is_same_v<F, std::string>;
      F& target = spec.Mutable(dest);
      bool required = lookupTag(spec.tags, "required") == std::optional<std::string_view>("true");
      std::optional<std::string_view> def = lookupTag(spec.tags, "default");
      if (plain && !required && !def) {
        status = std::unexpected(serverError("Basic types must be required or have a default: " + field));
        return false;
      }
      auto got = queryValue(ctx, *param);
      if (!got) {
        status = std::unexpected(serverError(
            Sprintf("Cannot load query value from context for %s: %s", field, got.error().Message())));
        return false;
      }
      if (*got) {
        if (auto s = decodeInto(**got, target); !s) {
          status = std::unexpected(userError(
              Sprintf("The parameter %v cannot be deserialized: %v", *param, s.error().Message())));
          return false;
        }
      } else if (required) {
        status = std::unexpected(userError(Sprintf("The required parameter %v is blank", *param)));
        return false;
      } else if (def) {
        if (auto s = decodeInto(*def, target); !s) {
          status = std::unexpected(
              serverError(Sprintf("Cannot parse the default parameter for %v: %v", field, s.error().Message())));
          return false;
        }
      }
      if constexpr (std::is_integral_v<F> && std::is_signed_v<F> && !std::is_same_v<F, bool>) {
        const struct {
          std::string_view key, parseMessage, boundMessage;
          bool isMin;
        } bounds[] = {
            {"min", "Cannot parse the min parameter for %v: %v", "The parameter %s=%d is less than the allowed minimum %d",
             true},
            {"max", "Cannot parse the max parameter for %v: %v",
             "The parameter %s=%d is greater than the allowed maximum %d", false},
        };
        for (const auto& b : bounds) {
          std::optional<std::string_view> text = lookupTag(spec.tags, b.key);
          if (!text) continue;
          auto bound = parseBound(*text, sizeof(F) * 8);
          if (!bound) {
            status = std::unexpected(serverError(Sprintf(b.parseMessage, field, bound.error().Message())));
            return false;
          }
          int64_t v = target;
          if (b.isMin ? v < *bound : v > *bound) {
            status = std::unexpected(userError(Sprintf(b.boundMessage, *param, v, *bound)));
            return false;
          }
        }
      }
      return true;
    }
  });
  return status;
}

}  // namespace internal

// Decodes with T's UnmarshalJSON; unknown members are ignored.
template <class T>
  requires internal::SelfDecoding<T>
[[nodiscard]] Status JsonContent(const Context& ctx, T& v) {
  return JsonContentWithCheck(ctx, [&](std::string_view json) { return v.UnmarshalJSON(json); }, nullptr);
}

// As JsonContent, refusing a member that names none of T's fields.
template <class T>
  requires internal::SelfDecoding<T> && util::HasFields<T>
[[nodiscard]] Status JsonContentStrict(const Context& ctx, T& v) {
  static const std::set<std::string, std::less<>> known = [] {
    std::set<std::string, std::less<>> names;
    internal::memberNames<T>(names);
    return names;
  }();
  return JsonContentWithCheck(ctx, [&](std::string_view json) { return v.UnmarshalJSON(json); }, &known);
}

// Binds the query values into dest's fields tagged param:"name" (with
// required:"true", default:"text", min and max for signed integers),
// fields of embedded records as if they were dest's own. Stops at the
// first error; fields bound before it keep their values.
template <util::HasFields T>
[[nodiscard]] Status ExtractQueryParams(const Context& ctx, T& dest) {
  return internal::extract(ctx, dest);
}

}  // namespace halyard::api::apicontext
