// DCF text ("Name: value" lines) of records, handed to R scripts on their
// standard input. Records describe their fields with util/record_fields.h;
// JSON tags rename fields and "omitempty"/"omitzero" leave them out.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/errors.h"
#include "util/io.h"
#include "util/record_fields.h"
#include "util/value.h"

namespace halyard::util {

// Writes the lines of record v to w as they are produced: fields in
// declaration order, nested records as "Outer.Inner", embedded records under
// their own field names. Fails on a value with a line feed ("can't encode
// field NAME") and on kinds DCF cannot hold (lists, maps, references, ...);
// the lines before the failure are already written.
template <class T>
[[nodiscard]] Status EncodeDCF(io::Writer& w, const T& v);

// EncodeDCF into a string.
template <class T>
[[nodiscard]] Result<std::string> EncodeDCFString(const T& v);

namespace dcf_internal {

// False unless the partial specialization below matches. That one takes templates with type
// parameters only, so std::array, which has a size parameter, needs the separate trait that
// follows.
template <class T, template <class...> class Tmpl>
inline constexpr bool kIsSpecialization = false;
template <template <class...> class Tmpl, class... A>
inline constexpr bool kIsSpecialization<Tmpl<A...>, Tmpl> = true;

template <class T>
inline constexpr bool kIsStdArray = false;
template <class T, std::size_t N>
inline constexpr bool kIsStdArray<std::array<T, N>> = true;

// String() has to be callable on a const object, because values are passed down by const
// reference.
template <class T>
concept TextForm = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Reference = std::is_pointer_v<T> || kIsSpecialization<T, std::optional> ||
    kIsSpecialization<T, std::unique_ptr> || kIsSpecialization<T, std::shared_ptr>;
template <class T>
concept Sequence = kIsSpecialization<T, std::vector>;
template <class T>
concept Mapping = kIsSpecialization<T, std::map> || kIsSpecialization<T, std::unordered_map>;

// The short name of a value's kind used in failure messages.
template <class T>
constexpr std::string_view KindName() {
  // bool has to come before the integer branches, since std::is_integral_v<bool> is true.
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    constexpr std::string_view names[] = {"int8", "int16", "int32", "int64"};
    // The width picks the name, not the spelling of the type: a four-byte int gives index 2 and so
    // "int32".
    return names[sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3];
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view names[] = {"uint8", "uint16", "uint32", "uint64"};
    return names[sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3];
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return "string";
  } else if constexpr (HasFields<T>) {
    return "struct";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface";
  } else if constexpr (Reference<T>) {
    return "ptr";
  } else if constexpr (Sequence<T>) {
    return "slice";
  } else if constexpr (kIsStdArray<T> || std::is_array_v<T>) {
    return "array";
  } else if constexpr (Mapping<T>) {
    return "map";
  } else if constexpr (kIsSpecialization<T, std::complex>) {
    // std::complex<float> is two four-byte floats, 8 bytes, hence "complex64".
    return sizeof(T) == 8 ? "complex64" : "complex128";
  } else if constexpr (kIsSpecialization<T, std::function>) {
    return "func";
  } else if constexpr (TextForm<T>) {
    return "string";
  } else {
    // The condition depends on T and is false for any complete type, so the build stops only when
    // a type reaches this branch.
    static_assert(sizeof(T) == 0, "type has no DCF kind");
  }
}

Status WriteLine(io::Writer& w, std::string_view path, const Value& v);
Status WriteAny(io::Writer& w, std::string_view path, const Value& v);
Error Unsupported(std::string_view path, std::string_view kind);
Error NotARecord(std::string_view kind);
std::string ChildPath(std::string_view parent, std::string_view child);
bool IsExported(std::string_view name);

// Decides "omitempty". The test is about length, null or a zero number, and does not look inside
// records.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || Sequence<T> ||
                       Mapping<T> || kIsStdArray<T>) {
    // For std::array this is the fixed element count, so an array of three zeros is not empty;
    // IsZero does look at its elements.
    return v.size() == 0;
  } else if constexpr (std::is_pointer_v<T> || kIsSpecialization<T, std::unique_ptr> ||
                       kIsSpecialization<T, std::shared_ptr>) {
    return v == nullptr;
  } else if constexpr (kIsSpecialization<T, std::optional>) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNil();
  } else {
    // Records and types with only a text form are never empty, so "omitempty" keeps them.
    return false;
  }
}

// Decides "omitzero". The order of the branches matters: a type's own IsZero() wins over the
// comparison of its fields or with T{}.
template <class T>
bool IsZero(const T& v) {
  if constexpr (requires {
                  { v.IsZero() } -> std::convertible_to<bool>;
                }) {
    return v.IsZero();
  } else if constexpr (HasFields<T>) {
    // A record is zero only when all its fields are, nested records included through the
    // recursion.
    return ForEachField<T>([&](const auto& spec) { return IsZero(spec.Get(v)); });
  } else if constexpr (kIsStdArray<T>) {
    for (const auto& x : v) {
      if (!IsZero(x)) return false;
    }
    return true;
  } else if constexpr (kIsSpecialization<T, std::function>) {
    // Two std::function objects cannot be compared, so having no target counts as zero.
    return !v;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNil();
  } else if constexpr (requires { v == T{}; }) {
    return v == T{};
  } else {
    return IsEmpty(v);
  }
}

// Declared ahead because WriteFields and WriteValue call each other for nested records.
template <class T>
Status WriteValue(io::Writer& w, std::string_view path, const T& v);

// In the callback, true moves on to the next field and false ends the walk, so result holds the
// first failure, or success when every written field went through.
template <class Rec>
Status WriteFields(io::Writer& w, std::string_view path, const Rec& rec) {
  Status result = Ok();
  ForEachField<Rec>([&](const auto& spec) {
    // Tested on the declared name before the tag is read, so a tag cannot bring back a field with
    // a lower-case name. An embedded record with such a name is dropped whole.
    if (!IsExported(spec.name)) return true;
    const auto& value = spec.Get(rec);
    // The empty name makes ChildPath return the parent's path, so the embedded record's fields
    // appear at the parent's level.
    std::string_view name = spec.embedded ? std::string_view() : spec.name;
    if (!spec.json.empty()) {
      // Without a comma the whole tag is a name, so a tag of just "omitempty" renames the field
      // and omits nothing.
      if (spec.json.find(',') != std::string_view::npos) {
        if (spec.json.find("omitempty") != std::string_view::npos && IsEmpty(value)) return true;
        if (spec.json.find("omitzero") != std::string_view::npos && IsZero(value)) return true;
      }
      // The tag replaces the name even when its name part is empty: "opt,omitempty" gives "opt",
      // while ",omitempty" gives "" and merges a nested record into its parent.
      name = spec.json.substr(0, spec.json.find(','));
      if (name == "-") return true;
    }
    result = WriteValue(w, ChildPath(path, name), value);
    return result.has_value();
  });
  return result;
}

template <class T>
Status WriteValue(io::Writer& w, std::string_view path, const T& v) {
  // bool is taken here, before the integer branches that would also match it.
  if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, std::string_view>) {
    return WriteLine(w, path, Value(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // Widening gives all signed widths one form, so an int8_t of -5 prints as -5 and not as a
    // character.
    return WriteLine(w, path, Value(static_cast<int64_t>(v)));
  } else if constexpr (std::is_integral_v<T>) {
    return WriteLine(w, path, Value(static_cast<uint64_t>(v)));
  } else if constexpr (HasFields<T>) {
    // Comes before the text form, so a record that also has String() is still written field by
    // field.
    return WriteFields(w, path, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return WriteAny(w, path, v);
  } else if constexpr (TextForm<T> && !Reference<T> && !Sequence<T> && !Mapping<T>) {
    return WriteLine(w, path, Value(std::string(v.String())));
  } else {
    // The type alone decides here: an empty map or a null pointer fails like a filled one, unless
    // a tag omitted the field first. A type that KindName cannot name stops the build instead.
    return Unexpected(Unsupported(path, KindName<T>()));
  }
}

// An in-memory sink for EncodeDCFString.
class StringSink final : public io::Writer {
 public:
  // Takes all the bytes and reports no error, so with this sink an encoding fails only because of
  // the record's content.
  io::IOResult Write(std::string_view p) override {
    text.append(p);
    return io::IOResult{p.size(), std::nullopt};
  }
  std::string text;
};

}  // namespace dcf_internal

template <class T>
Status EncodeDCF(io::Writer& w, const T& v) {
  if constexpr (HasFields<T>) {
    // The empty starting path leaves top-level fields with their bare names, without a leading
    // dot.
    return dcf_internal::WriteFields(w, std::string_view(), v);
  } else {
    return Unexpected(dcf_internal::NotARecord(dcf_internal::KindName<T>()));
  }
}

template <class T>
Result<std::string> EncodeDCFString(const T& v) {
  dcf_internal::StringSink sink;
  // On failure the partial text is dropped with the local sink. A caller that needs the lines
  // before the failure has to use EncodeDCF with its own writer.
  HY_TRY(EncodeDCF(sink, v));
  // A member is not moved implicitly on return; without std::move the text would be copied.
  return std::move(sink.text);
}

}  // namespace halyard::util
