// Type-erased operations for every kind of setting. Included by kinds.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/schema/key_table.h"

namespace halyard::config {
namespace internal {

template <class T>
struct Scalar;

template <>
struct Scalar<std::string> {
  static constexpr std::string_view kName = "string";
  static Status File(std::string& v, std::string_view t, bool blank) {
    if (blank) return Unexpected(ErrBlankValue);
    v = std::string(t);
    return Ok();
  }
  static Status Env(std::string& v, std::string_view t) {
    v = std::string(t);
    return Ok();
  }
  static std::string Print(const std::string& v) { return v; }
  static bool Zero(const std::string& v) { return v.empty(); }
  static constexpr bool kQuoted = true;
};

template <>
struct Scalar<bool> {
  static constexpr std::string_view kName = "bool";
  static Status File(bool& v, std::string_view t, bool blank) {
    if (blank) {
      v = true;
      return Ok();
    }
    HY_TRY_ASSIGN(v, ParseFileBool(t));
    return Ok();
  }
  static Status Env(bool& v, std::string_view t) {
    HY_TRY_ASSIGN(v, ParseEnvBool(t));
    return Ok();
  }
  static std::string Print(bool v) { return v ? "true" : "false"; }
  static bool Zero(bool v) { return !v; }
  static constexpr bool kQuoted = false;
};

template <class I>
  requires std::is_integral_v<I>
struct Scalar<I> {
  static constexpr std::string_view kName = sizeof(I) == 8 ? "int" : "int32";
  static Status File(I& v, std::string_view t, bool blank) {
    if (blank) return Unexpected(ErrBlankValue);
    HY_TRY_ASSIGN(int64_t n, ParseFileInt(t, sizeof(I) * 8));
    v = static_cast<I>(n);
    return Ok();
  }
  static Status Env(I& v, std::string_view t) {
    HY_TRY_ASSIGN(int64_t n, ParseEnvInt(t, sizeof(I) * 8));
    v = static_cast<I>(n);
    return Ok();
  }
  static std::string Print(I v) { return std::to_string(v); }
  static bool Zero(I v) { return v == 0; }
  static constexpr bool kQuoted = false;
};

template <>
struct Scalar<double> {
  static constexpr std::string_view kName = "float64";
  static Status File(double& v, std::string_view t, bool blank) {
    if (blank) return Unexpected(ErrBlankValue);
    HY_TRY_ASSIGN(v, ParseFileFloat(t));
    return Ok();
  }
  static Status Env(double& v, std::string_view t) {
    HY_TRY_ASSIGN(v, ParseEnvFloat(t));
    return Ok();
  }
  static std::string Print(double v);
  static bool Zero(double v) { return v == 0; }
  static constexpr bool kQuoted = false;
};

template <TextKind K>
  requires(!ListTextKind<K>)
struct Scalar<K> {
  static constexpr std::string_view kName = "kind";
  static Status File(K& v, std::string_view t, bool blank) {
    if (blank) return Unexpected(ErrBlankValue);
    return v.UnmarshalText(t);
  }
  static Status Env(K& v, std::string_view t) { return v.UnmarshalText(t); }
  static std::string Print(const K& v) { return v.String(); }
  static bool Zero(const K& v) { return v == K{}; }
  // Numeric kinds declare kQuoted = false; texts and records are quoted.
  static constexpr bool kQuoted = [] {
    if constexpr (requires { K::kQuoted; }) {
      return K::kQuoted;
    } else {
      return true;
    }
  }();
};

// Kinds that declare kEncrypted = true get their location marked on load.
template <class T>
inline constexpr bool kEncrypted = requires { requires T::kEncrypted; };

template <class T>
Status fromFile(void* v, std::string_view t, bool blank) {
  return Scalar<T>::File(*static_cast<T*>(v), t, blank);
}
template <class T>
Status fromEnv(void* v, std::string_view t) {
  return Scalar<T>::Env(*static_cast<T*>(v), t);
}
template <class T>
std::vector<std::string> print(const void* v) {
  return {Scalar<T>::Print(*static_cast<const T*>(v))};
}
template <class T>
bool isZero(const void* v) {
  return Scalar<T>::Zero(*static_cast<const T*>(v));
}
template <class T>
void assign(void* dst, const void* src) {
  *static_cast<T*>(dst) = *static_cast<const T*>(src);
}

}  // namespace internal

template <class T>
struct OpsFor {
  static constexpr ValueOps kOps = {
      &internal::fromFile<T>, &internal::fromEnv<T>, &internal::print<T>, &internal::isZero<T>,
      internal::Scalar<T>::kName, false, internal::Scalar<T>::kQuoted, internal::kEncrypted<T>, &internal::assign<T>,
  };
};

// Unnamed lists of plain values: one file line per element.
template <class T>
struct OpsFor<std::vector<T>> {
  static Status File(void* p, std::string_view t, bool blank) {
    auto& v = *static_cast<std::vector<T>*>(p);
    if (blank) {
      v.clear();
      return Ok();
    }
    T e{};
    HY_TRY(internal::Scalar<T>::File(e, t, false));
    v.push_back(std::move(e));
    return Ok();
  }
  static Status Env(void* p, std::string_view t) {
    auto& v = *static_cast<std::vector<T>*>(p);
    std::vector<T> add;
    for (const std::string& piece : SplitEnvList(t)) {
      T e{};
      HY_TRY(internal::Scalar<T>::Env(e, piece));
      add.push_back(std::move(e));
    }
    v.insert(v.end(), add.begin(), add.end());
    return Ok();
  }
  static std::vector<std::string> Print(const void* p) {
    std::vector<std::string> out;
    for (const T& e : *static_cast<const std::vector<T>*>(p)) out.push_back(internal::Scalar<T>::Print(e));
    return out;
  }
  static bool Zero(const void* p) { return static_cast<const std::vector<T>*>(p)->empty(); }
  static constexpr ValueOps kOps = {&File, &Env, &Print, &Zero, "list", true, internal::Scalar<T>::kQuoted, false,
                                    &internal::assign<std::vector<T>>};
};

// List kinds with their own text form: each occurrence adds through it.
template <ListTextKind K>
struct OpsFor<K> {
  static Status File(void* p, std::string_view t, bool blank) {
    auto& v = *static_cast<K*>(p);
    if (blank) {
      v.Clear();
      return Ok();
    }
    return v.UnmarshalText(t);
  }
  static Status Env(void* p, std::string_view t) {
    auto& v = *static_cast<K*>(p);
    // Every piece must pass before any is stored.
    K probe = v;
    std::vector<std::string> pieces = SplitEnvList(t);
    for (const std::string& piece : pieces) HY_TRY(probe.UnmarshalText(piece));
    v = std::move(probe);
    return Ok();
  }
  static std::vector<std::string> Print(const void* p) { return static_cast<const K*>(p)->Items(); }
  static bool Zero(const void* p) { return static_cast<const K*>(p)->Items().empty(); }
  static constexpr ValueOps kOps = {&File, &Env, &Print, &Zero, "list", true, true, false, &internal::assign<K>};
};

// Optional settings: unset is distinct from every value.
template <class T>
struct OpsFor<std::optional<T>> {
  static Status File(void* p, std::string_view t, bool blank) {
    auto& v = *static_cast<std::optional<T>*>(p);
    T e = v.value_or(T{});
    HY_TRY(internal::Scalar<T>::File(e, t, blank));
    v = std::move(e);
    return Ok();
  }
  static Status Env(void* p, std::string_view t) {
    auto& v = *static_cast<std::optional<T>*>(p);
    T e = v.value_or(T{});
    HY_TRY(internal::Scalar<T>::Env(e, t));
    v = std::move(e);
    return Ok();
  }
  static std::vector<std::string> Print(const void* p) {
    const auto& v = *static_cast<const std::optional<T>*>(p);
    if (!v) return {""};
    return {internal::Scalar<T>::Print(*v)};
  }
  static bool Zero(const void* p) { return !static_cast<const std::optional<T>*>(p)->has_value(); }
  static constexpr ValueOps kOps = {&File, &Env, &Print, &Zero, internal::Scalar<T>::kName, false,
                                    internal::Scalar<T>::kQuoted, false, &internal::assign<std::optional<T>>};
};

template <class T>
Status SetDefault(T& field, std::string_view text, std::string_view setting) {
  Status st = OpsFor<T>::kOps.fromFile(&field, text, false);
  if (!st) {
    return Unexpected(errors::Wrap(std::string("invalid catalogue default of ") + std::string(setting) + ": " +
                                       st.error().Message(),
                                   st.error()));
  }
  return Ok();
}

}  // namespace halyard::config
