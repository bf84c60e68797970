// Records as rows: a record type declares its fields once with
// util/record_fields.h (util::Column for stored fields, util::Embedded to
// merge another record's columns) and the mapping layer binds ":name"
// parameters from it and scans result columns into it by name. Every
// result column must map to a field; fields without a column are skipped.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/record_binding.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/record_fields.h"

namespace halyard::store {

namespace internal {

template <class T>
constexpr bool HoldsString() {
  if constexpr (Wrapped<T>) {
    return std::is_same_v<typename T::underlying_type, std::string>;
  } else if constexpr (kIsOptional<T>) {
    return std::is_same_v<typename T::value_type, std::string>;
  } else {
    return false;
  }
}

// Reads a row buffer's value that is not needed afterwards: texts move into
// their fields (also inside typed texts, optionals and scanners that take
// the value itself) rather than being copied.
template <class T>
Status ScanMoved(T& dest, SqlValue&& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ScanValue(dest, std::move(v));
  } else if constexpr (Scanner<T>) {
    return dest.Scan(std::move(v));
  } else if constexpr (Wrapped<T> && HoldsString<T>()) {
    if (v.kind() == SqlValue::Kind::Text || v.kind() == SqlValue::Kind::Blob) {
      dest = T(v.TakeText());
      return Ok();
    }
    std::string inner;
    HY_TRY(ScanValue(inner, std::move(v)));
    dest = T(std::move(inner));
    return Ok();
  } else if constexpr (kIsOptional<T> && HoldsString<T>()) {
    if (v.IsNull()) {
      dest.reset();
      return Ok();
    }
    std::string inner;
    HY_TRY(ScanValue(inner, std::move(v)));
    dest = std::move(inner);
    return Ok();
  } else {
    return ScanValue(dest, static_cast<const SqlValue&>(v));
  }
}

template <class Rec, class Spec>
void AddBindings(std::vector<ColumnBinding<Rec>>& out, const Spec& spec) {
  using T = typename Spec::Type;
  auto member = spec.member;
  if constexpr (util::HasFields<T>) {
    if (spec.embedded) {
      for (const auto& inner : ColumnBindings<T>()) {
        out.push_back(ColumnBinding<Rec>{
            inner.column,
            [member, scan = inner.scan](Rec& r, SqlValue&& v) { return scan(r.*member, std::move(v)); },
            [member, bind = inner.bind](const Rec& r) { return bind(r.*member); }});
      }
      return;
    }
  }
  if constexpr (IsColumnType<T>()) {
    if (!spec.HasColumn()) return;
    // Scrubbed and secret fields stay masked in statement traces.
    bool secret = spec.Is(util::kFieldSecret) || spec.Is(util::kFieldScrubbed);
    out.push_back(ColumnBinding<Rec>{spec.column,
                                     [member](Rec& r, SqlValue&& v) { return ScanMoved(r.*member, std::move(v)); },
                                     [member, secret](const Rec& r) -> Result<SqlValue> {
                                       HY_TRY_ASSIGN(SqlValue v, ToSql(r.*member));
                                       if (secret) v.MarkSecret();
                                       return v;
                                     }});
  }
}

template <Record Rec>
std::vector<ColumnBinding<Rec>> BuildBindings() {
  std::vector<ColumnBinding<Rec>> out;
  util::ForEachField<Rec>([&](const auto& spec) {
    AddBindings<Rec>(out, spec);
    return true;
  });
  return out;
}

}  // namespace internal

template <Record Rec>
const std::vector<ColumnBinding<Rec>>& ColumnBindings() {
  static const std::vector<ColumnBinding<Rec>> bindings = internal::BuildBindings<Rec>();
  return bindings;
}

// The binding of column name, or nullptr.
template <Record Rec>
const ColumnBinding<Rec>* FindColumn(std::string_view name) {
  for (const auto& b : ColumnBindings<Rec>()) {
    if (b.column == name) return &b;
  }
  return nullptr;
}

// The arguments of the ":name" parameters in names, taken from rec.
template <Record Rec>
[[nodiscard]] Result<std::vector<SqlValue>> BindNamed(const std::vector<std::string>& names, const Rec& rec) {
  std::vector<SqlValue> args;
  args.reserve(names.size());
  for (const auto& name : names) {
    const auto* b = FindColumn<Rec>(name);
    if (b == nullptr) return Unexpected(Errorf("could not find name %s in %s", name, TypeNameOf<Rec>()));
    HY_TRY_ASSIGN(auto v, b->bind(rec));
    args.push_back(std::move(v));
  }
  return args;
}

// For each result column, its binding in Rec; a column without a field
// fails ("missing destination name %s in *%s").
template <Record Rec>
[[nodiscard]] Result<std::vector<const ColumnBinding<Rec>*>> MapColumns(const std::vector<std::string>& columns) {
  std::vector<const ColumnBinding<Rec>*> map;
  map.reserve(columns.size());
  for (const auto& c : columns) {
    const auto* b = FindColumn<Rec>(c);
    if (b == nullptr) return Unexpected(Errorf("missing destination name %s in *%s", c, TypeNameOf<Rec>()));
    map.push_back(b);
  }
  return map;
}

// Scans the current row of rows into rec with a map from MapColumns.
template <Record Rec>
[[nodiscard]] Status ScanRecord(Rows& rows, const std::vector<const ColumnBinding<Rec>*>& map, Rec& rec) {
  const std::span<SqlValue> row = rows.MutableRow();
  for (size_t i = 0; i < map.size(); i++) {
    Status s = map[i]->scan(rec, std::move(row[i]));
    if (!s) {
      return Unexpected(Errorf("sql: Scan error on column index %d, name %q: %w", static_cast<int>(i),
                               rows.Columns()[i], s.error()));
    }
  }
  return Ok();
}

// The column map of Rec for columns, remembered per thread for the last
// column list seen: a statement run again finds its map without a search.
template <Record Rec>
[[nodiscard]] Result<const std::vector<const ColumnBinding<Rec>*>*> CachedColumnMap(
    const std::vector<std::string>& columns) {
  struct Last {
    std::vector<std::string> columns;
    std::vector<const ColumnBinding<Rec>*> map;
    bool valid = false;
  };
  thread_local Last last;
  if (!last.valid || last.columns != columns) {
    last.valid = false;
    HY_TRY_ASSIGN(last.map, MapColumns<Rec>(columns));
    last.columns = columns;
    last.valid = true;
  }
  return &last.map;
}

// A destination of Get or Select: a record (scanned by column name) or a
// single column value.
template <class T>
class RowReader {
 public:
  [[nodiscard]] Status Prepare(const Rows& rows) {
    if constexpr (Record<T>) {
      HY_TRY_ASSIGN(map_, CachedColumnMap<T>(rows.Columns()));
    } else {
      if (rows.Columns().size() != 1) {
        return Unexpected(Errorf("scannable dest type %s with >1 columns (%d) in result", TypeNameOf<T>(),
                                 static_cast<int>(rows.Columns().size())));
      }
    }
    return Ok();
  }
  [[nodiscard]] Status Read(Rows& rows, T& dest) {
    if constexpr (Record<T>) {
      return ScanRecord(rows, *map_, dest);
    } else {
      Status s = internal::ScanMoved(dest, std::move(rows.Mutable(0)));
      if (!s) {
        return Unexpected(
            Errorf("sql: Scan error on column index %d, name %q: %w", 0, rows.Columns()[0], s.error()));
      }
      return Ok();
    }
  }

 private:
  // Valid while this thread reads the result (the cache changes only when
  // another column list is mapped).
  const std::vector<const ColumnBinding<T>*>* map_ = nullptr;
};

}  // namespace halyard::store
