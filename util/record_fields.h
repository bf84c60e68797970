// Field descriptors: a record type lists its fields once, in declaration
// order, and every encoder walks that list instead of re-listing fields by
// hand: SQL binding and scanning by column, JSON names, audit diffs, DCF.
//
//   struct Settings {
//     std::string Host;
//     int Port = 0;
//     static constexpr auto Fields() {
//       return std::tuple{util::Field("Host", &Settings::Host),
//                         util::Field("Port", &Settings::Port, "port,omitempty")};
//     }
//   };
//
// Stored records name their column (the database layer maps only fields
// that have one) and may carry marks for the audit diff:
//
//   util::Column("Id", &UserRecord::Id, "id", "id"),
//   util::Column("PasswordHash", &UserRecord::PasswordHash, "password", "-").Scrubbed(),
//   util::Column("ProviderKey", &UserRecord::ProviderKey, "provider_key", "").Alias("unique_id")
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

namespace halyard::util {

// Marks of a field; combine with |.
enum FieldFlags : uint32_t {
  kFieldNoFlags = 0,
  // The value never appears in audit diffs or logs (a password hash).
  kFieldScrubbed = 1u << 0,
  // The value is a secret: printed nowhere, compared as "changed" only.
  kFieldSecret = 1u << 1,
};

// One field: its declared name (for an embedded record, the record type's
// name), its JSON tag (may be empty), the member that holds it, its database
// column (empty: not stored; "-": explicitly not stored), its marks and the
// name audit diffs use instead of the column (may be empty).
template <class Rec, class T>
struct FieldSpec {
  using Record = Rec;
  using Type = T;
  std::string_view name;
  std::string_view json;
  T Rec::*member;
  bool embedded = false;
  std::string_view column = {};
  uint32_t flags = kFieldNoFlags;
  std::string_view alias = {};
  // Binder tags in struct-tag form: key:"value" pairs separated by spaces
  // (the query binder reads param, required, default, min and max).
  std::string_view tags = {};

  const T& Get(const Rec& r) const { return r.*member; }
  T& Mutable(Rec& r) const { return r.*member; }

  // A stored column: set and not "-".
  constexpr bool HasColumn() const { return !column.empty() && column != "-"; }
  constexpr bool Is(FieldFlags f) const { return (flags & f) != 0; }

  constexpr FieldSpec Scrubbed() const {
    FieldSpec s = *this;
    s.flags |= kFieldScrubbed;
    return s;
  }
  constexpr FieldSpec Secret() const {
    FieldSpec s = *this;
    s.flags |= kFieldSecret;
    return s;
  }
  constexpr FieldSpec Alias(std::string_view a) const {
    FieldSpec s = *this;
    s.alias = a;
    return s;
  }
  constexpr FieldSpec Tags(std::string_view t) const {
    FieldSpec s = *this;
    s.tags = t;
    return s;
  }
};

template <class Rec, class T>
constexpr FieldSpec<Rec, T> Field(std::string_view name, T Rec::*member, std::string_view json = {}) {
  return FieldSpec<Rec, T>{name, json, member, false};
}

// A field stored in database column `column`.
template <class Rec, class T>
constexpr FieldSpec<Rec, T> Column(std::string_view name, T Rec::*member, std::string_view column,
                                   std::string_view json = {}) {
  return FieldSpec<Rec, T>{name, json, member, false, column};
}

// An embedded record: its fields merge into the enclosing record's (for JSON,
// DCF and the database columns alike).
template <class Rec, class T>
constexpr FieldSpec<Rec, T> Embedded(std::string_view type_name, T Rec::*member, std::string_view json = {}) {
  return FieldSpec<Rec, T>{type_name, json, member, true};
}

// A type that lists its fields.
template <class T>
concept HasFields = requires {
  std::tuple_size<decltype(T::Fields())>::value;
};

// Calls f(spec) for every field of T in declaration order; stops when f
// returns false.
template <HasFields T, class F>
constexpr bool ForEachField(F&& f) {
  return std::apply([&](const auto&... spec) { return (f(spec) && ...); }, T::Fields());
}

}  // namespace halyard::util
