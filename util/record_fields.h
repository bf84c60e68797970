// Field descriptors: a record type lists its fields once, in declaration
// order, and encoders walk that list instead of re-listing fields by hand.
//
//   struct Settings {
//     std::string Host;
//     int Port = 0;
//     static constexpr auto Fields() {
//       return std::tuple{util::Field("Host", &Settings::Host),
//                         util::Field("Port", &Settings::Port, "port,omitempty")};
//     }
//   };
#pragma once

#include <string_view>
#include <tuple>

namespace halyard::util {

// One field: its declared name (for an embedded record, the record type's
// name), its JSON tag (may be empty) and the member that holds it.
template <class Rec, class T>
struct FieldSpec {
  using Record = Rec;
  using Type = T;
  std::string_view name;
  std::string_view json;
  T Rec::*member;
  bool embedded = false;

  const T& Get(const Rec& r) const { return r.*member; }
};

template <class Rec, class T>
constexpr FieldSpec<Rec, T> Field(std::string_view name, T Rec::*member, std::string_view json = {}) {
  return FieldSpec<Rec, T>{name, json, member, false};
}

// An embedded record: its fields merge into the enclosing record's.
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
