// Value kinds of configuration settings and the generic conversions of the
// plain kinds (text, switches, numbers, lists, optional values). Every kind
// reaches the loader through OpsFor<T>::kOps; the generated record includes
// this header alone, so every kind header is included here.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/schema/kinds_enum.h"
#include "config/schema/kinds_lists.h"
#include "config/schema/kinds_rules.h"
#include "config/schema/kinds_secret.h"
#include "config/schema/kinds_values.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::config {

struct ValueOps;

// A kind with its own text form: UnmarshalText parses one occurrence.
template <class T>
concept TextKind = requires(T& t, const T& ct, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Status>;
  { ct.String() } -> std::convertible_to<std::string>;
};

// A text kind that holds a list (each UnmarshalText adds one entry).
template <class T>
concept ListTextKind = TextKind<T> && requires(T& t, const T& ct) {
  { ct.Items() } -> std::convertible_to<std::vector<std::string>>;
  t.Clear();
};

// Span of time in nanoseconds; text form with a day unit ("90d", "1d12h").
class Duration {
 public:
  static constexpr bool kQuoted = false;
  Duration() = default;
  constexpr explicit Duration(halyard::Duration d) : d_(d) {}
  Status UnmarshalText(std::string_view text) { return Set(text); }
  Status Set(std::string_view text);
  // Go's span form ("2160h0m0s").
  std::string String() const;
  halyard::Duration Get() const { return d_; }
  std::chrono::nanoseconds chrono() const { return d_.chrono(); }
  friend bool operator==(const Duration&, const Duration&) = default;

 private:
  halyard::Duration d_;
};

// The configuration file's form of a duration: "0", "90d", "1d12h", "60s".
std::string DurationToConfigString(halyard::Duration d);

// A TCP port 1..65535.
class PortNumber {
 public:
  static constexpr bool kQuoted = false;
  PortNumber() = default;
  constexpr explicit PortNumber(int p) : port_(p) {}
  Status UnmarshalText(std::string_view text);
  std::string String() const { return std::to_string(port_); }
  int Get() const { return port_; }
  friend bool operator==(const PortNumber&, const PortNumber&) = default;

 private:
  int port_ = 0;
};

// An out-of-memory score adjustment, -1000..1000.
class OOMScore {
 public:
  static constexpr bool kQuoted = false;
  OOMScore() = default;
  constexpr explicit OOMScore(int s) : score_(s) {}
  Status UnmarshalText(std::string_view text);
  std::string String() const { return std::to_string(score_); }
  int Get() const { return score_; }
  friend bool operator==(const OOMScore&, const OOMScore&) = default;

 private:
  int score_ = 0;
};

// A list of texts; each occurrence appends one entry unchanged.
class StringSliceType {
 public:
  StringSliceType() = default;
  StringSliceType(std::vector<std::string> v) : items_(std::move(v)) {}  // NOLINT
  Status UnmarshalText(std::string_view text) {
    items_.emplace_back(text);
    return Ok();
  }
  Status Set(std::string_view text) { return UnmarshalText(text); }
  std::string String() const;
  std::vector<std::string> Items() const { return items_; }
  const std::vector<std::string>& Get() const { return items_; }
  void Clear() { items_.clear(); }
  friend bool operator==(const StringSliceType&, const StringSliceType&) = default;

 private:
  std::vector<std::string> items_;
};

// A list of texts whose default gives way to the first configured entry:
// where other lists add a file's, environment's or flag's entries to their
// defaults, a configured list here is the whole list. A blank value still
// empties it.
class DefaultedStringSlice : public StringSliceType {
 public:
  DefaultedStringSlice() = default;
  // The default entries, replaced as a whole by the first configured one.
  explicit DefaultedStringSlice(std::vector<std::string> defaults)
      : StringSliceType(std::move(defaults)), defaulted_(true) {}
  Status UnmarshalText(std::string_view text) {
    if (defaulted_) Clear();
    return StringSliceType::UnmarshalText(text);
  }
  Status Set(std::string_view text) { return UnmarshalText(text); }
  void Clear() {
    StringSliceType::Clear();
    defaulted_ = false;
  }
  friend bool operator==(const DefaultedStringSlice&, const DefaultedStringSlice&) = default;

 private:
  bool defaulted_ = false;
};

// Converts one text as the plain kinds do in configuration files; the
// failure names the kind ("failed to parse %q as int").
Result<bool> ParseFileBool(std::string_view text);
Result<int64_t> ParseFileInt(std::string_view text, int bits);
Result<double> ParseFileFloat(std::string_view text);

// The same conversions with the environment's texts.
Result<bool> ParseEnvBool(std::string_view text);
Result<int64_t> ParseEnvInt(std::string_view text, int bits);
Result<double> ParseEnvFloat(std::string_view text);

// Splits an environment list at every comma, keeping empty pieces.
std::vector<std::string> SplitEnvList(std::string_view text);

extern const Error ErrBlankValue;  // "blank value not supported for type"

template <class T>
struct OpsFor;

// Sets a catalogue default given in the kind's text form; a failure is a
// defect of the catalogue and names the setting.
template <class T>
Status SetDefault(T& field, std::string_view text, std::string_view setting);

}  // namespace halyard::config

#include "config/schema/internal/kind_ops.h"
