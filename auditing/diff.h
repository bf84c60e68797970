// The field-by-field difference of two records for change entries of the
// audit log: the records' field descriptors, walked in order, give each
// field's column, audit name and scrub mark.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "store/guid.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/record_fields.h"
#include "zqlog/fields.h"

namespace halyard::auditing {

struct Diff {
  // "no differences", or the changed fields' items joined by ", ".
  std::string Text;
  // "previous_<name>" and "new_<name>" of every changed field that is not
  // scrubbed.
  zqlog::Fields LogFields;
};

namespace internal {

// A value in the form the database layer binds it, written as text. GUIDs
// print as their text on both databases (SQLite binds their 16 raw bytes).
std::string ValueText(const store::SqlValue& v);
std::string GuidText(const store::GUID& g);
std::string NullGuidText(const store::NullGUID& g);

template <class T>
std::string FieldText(const T& v) {
  if constexpr (std::is_same_v<T, store::GUID>) {
    return GuidText(v);
  } else if constexpr (std::is_same_v<T, store::NullGUID>) {
    return NullGuidText(v);
  } else if constexpr (store::IsColumnType<T>()) {
    auto sql = store::ToSql(v);
    if (!sql) return Sprintf("%v", sql.error());
    return ValueText(*sql);
  } else {
    return "";
  }
}

// Names holding "password" or "secret" in any case are never shown.
bool fieldIsScrubbed(std::string_view name);
zqlog::Fields appendDiffLogFields(const zqlog::Fields& fields, const std::string& name, const std::string& before,
                                  const std::string& after);

template <class T>
std::string_view kindName() {
  if constexpr (std::is_pointer_v<T>) return "ptr";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return "int";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else return "struct";
}

}  // namespace internal

// The difference of two records of one type: for every stored field (a
// column other than "-"), in declaration order, "name: old => new" or, for
// scrubbed fields, "name: changed". The name is the audit alias when set.
// Fails for records of different types or for values that are no records.
template <class A, class B>
[[nodiscard]] Result<Diff> GenerateDiff(const A& a, const B& b) {
  if constexpr (!std::is_same_v<A, B>) {
    return Unexpected(Errorf("cannot determine differences; object types do not match: %s != %s",
                             store::TypeNameOf<A>(), store::TypeNameOf<B>()));
  } else if constexpr (!util::HasFields<A>) {
    return Unexpected(Errorf("cannot determine differences; non-struct type: %s", internal::kindName<A>()));
  } else {
    std::string text;
    zqlog::Fields fields;
    util::ForEachField<A>([&](const auto& spec) {
      if (!spec.HasColumn()) return true;
      std::string name(!spec.alias.empty() && spec.alias != "-" ? spec.alias : spec.column);
      std::string before = internal::FieldText(spec.Get(a));
      std::string after = internal::FieldText(spec.Get(b));
      if (before == after) return true;
      if (!text.empty()) text += ", ";
      if (spec.Is(util::kFieldScrubbed) || spec.Is(util::kFieldSecret) || internal::fieldIsScrubbed(name)) {
        text += name + ": changed";
      } else {
        text += name + ": " + before + " => " + after;
        fields = internal::appendDiffLogFields(fields, name, before, after);
      }
      return true;
    });
    if (text.empty()) return Diff{"no differences", {}};
    return Diff{std::move(text), std::move(fields)};
  }
}

}  // namespace halyard::auditing
