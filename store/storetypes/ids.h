// Typed identifiers of stored rows, distinct types so that the ids of
// different tables are never mixed. Each is stored and written as its bare
// integer or text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <utility>

namespace halyard::store::storetypes {

template <class Tag>
class TypedInt {
 public:
  using underlying_type = int64_t;
  constexpr TypedInt() = default;
  constexpr explicit TypedInt(int64_t v) : v_(v) {}
  constexpr int64_t Underlying() const { return v_; }
  constexpr int64_t Int64() const { return v_; }
  // Decimal, "-" for negatives.
  std::string String() const { return std::to_string(v_); }
  friend constexpr auto operator<=>(const TypedInt&, const TypedInt&) = default;

 private:
  int64_t v_ = 0;
};

template <class Tag>
class TypedText {
 public:
  using underlying_type = std::string;
  TypedText() = default;
  explicit TypedText(std::string v) : v_(std::move(v)) {}
  const std::string& Underlying() const { return v_; }
  const std::string& String() const { return v_; }
  bool empty() const { return v_.empty(); }
  friend auto operator<=>(const TypedText&, const TypedText&) = default;

 private:
  std::string v_;
};

using BundleId = TypedInt<struct BundleIdTag>;
using VariantId = TypedInt<struct VariantIdTag>;
using RenderingId = TypedInt<struct RenderingIdTag>;
using ScheduleRecordId = TypedInt<struct ScheduleRecordIdTag>;
using JobKey = TypedText<struct JobKeyTag>;
using JobSecret = TypedText<struct JobSecretTag>;
// The short key of a report variant used in its URLs.
using VariantKey = TypedText<struct VariantKeyTag>;

}  // namespace halyard::store::storetypes
