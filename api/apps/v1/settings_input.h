// The process and resource settings the content create and update bodies
// share: their members decoded alike and checked in one fixed order, so
// both endpoints refuse a value with the same API error. Included only by
// the translation units that already decode JSON bodies.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/configuration.h"
#include "store/app_record.h"
#include "store/guid.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {

// A member absent from the body is left as it is; JSON null clears it.
struct ProcessSettingsInput {
  std::optional<int32_t> ConnectionTimeout, ReadTimeout, InitTimeout, IdleTimeout;
  std::optional<int32_t> MaxProcesses, MinProcesses, MaxConnsPerProcess;
  std::optional<double> LoadFactor;
  std::optional<int64_t> MemoryRequest, MemoryLimit;
  std::optional<double> CPURequest, CPULimit;
  std::optional<int64_t> AMDGPULimit, NvidiaGPULimit;
  std::optional<bool> DefaultREnvironmentManagement, DefaultPyEnvironmentManagement;
  std::optional<std::string> RunAs;
  std::optional<std::string> ServiceAccountName, DefaultImageName;
  std::optional<store::GUID> DefaultEnvironmentGuid;
  std::optional<bool> MetricsCollectionEnabled;
};

inline Error memberTypeError(std::string_view key, std::string_view want) {
  return errors::New(Sprintf("json: cannot unmarshal into field %s of type %s", key, want));
}

// Decodes body[key] into out: absent leaves out, null resets it, a value of
// another JSON type (or out of T's range) fails.
template <class T>
Status decodeMember(const nlohmann::json& body, std::string_view key, std::optional<T>& out) {
  auto it = body.find(std::string(key));
  if (it == body.end()) return Ok();
  if (it->is_null()) {
    out.reset();
    return Ok();
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Unexpected(memberTypeError(key, "bool"));
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Unexpected(memberTypeError(key, "string"));
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return Unexpected(memberTypeError(key, "float64"));
    out = it->get<double>();
  } else if constexpr (std::is_same_v<T, store::GUID>) {
    if (!it->is_string()) return Unexpected(memberTypeError(key, "GUID"));
    HY_TRY_ASSIGN(store::GUID g, store::GUIDFromString(it->get<std::string>()));
    out = g;
  } else {
    if (!it->is_number_integer()) return Unexpected(memberTypeError(key, sizeof(T) == 4 ? "int32" : "int64"));
    const auto v = it->is_number_unsigned() ? static_cast<long double>(it->get<uint64_t>())
                                            : static_cast<long double>(it->get<int64_t>());
    if (v < static_cast<long double>(std::numeric_limits<T>::min()) ||
        v > static_cast<long double>(std::numeric_limits<T>::max())) {
      return Unexpected(memberTypeError(key, sizeof(T) == 4 ? "int32" : "int64"));
    }
    out = static_cast<T>(it->get<int64_t>());
  }
  return Ok();
}

// The members of ProcessSettingsInput, by their JSON names.
[[nodiscard]] Status DecodeProcessSettings(const nlohmann::json& body, ProcessSettingsInput& in);

// Writes every member into the item's columns, each unset one as NULL;
// timeouts become nanoseconds. A nil default environment is unset.
void ApplyProcessSettings(const ProcessSettingsInput& in, store::AppRecord& app);

// The set members against the scheduler settings sched, in order: minimum
// and maximum processes (114 when the maximum falls below the minimum),
// connections per process (239), load factor (150), the four timeouts
// (151), memory, CPU, then the two GPU limits.
[[nodiscard]] Status EnforceProcessSettings(const ProcessSettingsInput& in, const config::SchedulerConfig& sched);

}  // namespace halyard::api::apps::v1
