/*
 * Builds the attribute set that describes where telemetry comes from. Precedence rests on order
 * alone: callers append attributes from weakest to strongest source, and CanonicalAttributes keeps
 * the last value of each key. DefaultResource layers the environment over built-in values, and
 * TelemetryResource lays the server's own attributes over that through MergeResources.
 */
#include "otel/sdk/resource.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "util/fmt.h"

namespace halyard::otel::sdk {

const Error ErrSchemaConflict = errors::New("conflicting schema URL");

namespace {

// A percent sign without two hex digits after it is kept as it is: "a%20b" gives "a b", while
// "50%" stays "50%".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The kernel cuts this name to 15 characters; if the file cannot be read the result is empty.
std::string executableName() {
  std::ifstream f("/proc/self/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

}  // namespace

std::vector<api::KeyValue> CanonicalAttributes(std::vector<api::KeyValue> attrs) {
  // The sort must be stable, because equal keys have to stay in input order for the last one to
  // win: a=1, b=2, a=3 sorts to a=1, a=3, b=2 and leaves a=3, b=2.
  std::stable_sort(attrs.begin(), attrs.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  std::vector<api::KeyValue> out;
  for (auto& kv : attrs) {
    if (!out.empty() && out.back().Key == kv.Key) {
      out.back() = std::move(kv);
    } else {
      out.push_back(std::move(kv));
    }
  }
  return out;
}

Resource DefaultResource() {
  std::vector<api::KeyValue> attrs = {
      api::StringAttr("service.name", "unknown_service:" + executableName()),
      api::StringAttr("telemetry.sdk.language", "cpp"),
      api::StringAttr("telemetry.sdk.name", "halyard"),
      api::StringAttr("telemetry.sdk.version", "1.0.0"),
  };
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view entry = rest.substr(0, comma);
      // Moves on before the entry is checked, so that skipping a malformed one cannot loop
      // forever.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Splits at the first equals sign, so a value may contain more of them.
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = trim(entry.substr(0, eq));
      if (key.empty()) continue;
      // Trimming comes before decoding, so a space written as %20 at either end of a value
      // survives.
      attrs.push_back(api::StringAttr(percentDecode(key), percentDecode(trim(entry.substr(eq + 1)))));
    }
  }
  // Appended last to beat a service.name from the attribute list; an empty variable counts as
  // unset.
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name != nullptr && *name != '\0') {
    attrs.push_back(api::StringAttr("service.name", name));
  }
  return Resource{CanonicalAttributes(std::move(attrs)), ""};
}

Result<Resource> MergeResources(const Resource& base, const Resource& overlay) {
  if (!base.SchemaURL.empty() && !overlay.SchemaURL.empty() && base.SchemaURL != overlay.SchemaURL) {
    return Unexpected(Errorf("%w: %s and %s", ErrSchemaConflict, base.SchemaURL, overlay.SchemaURL));
  }
  std::vector<api::KeyValue> attrs = base.Attributes;
  attrs.insert(attrs.end(), overlay.Attributes.begin(), overlay.Attributes.end());
  return Resource{CanonicalAttributes(std::move(attrs)), overlay.SchemaURL.empty() ? base.SchemaURL : overlay.SchemaURL};
}

Result<Resource> TelemetryResource(std::string_view nodeName) {
  std::vector<api::KeyValue> ours = {api::StringAttr("service.name", "orvane-halyard"),
                                     api::StringAttr("halyard.node.name", std::string(nodeName))};
  // The buffer is zeroed and its last byte withheld from the call, so the name is terminated even
  // if it was cut short.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') ours.push_back(api::StringAttr("host.name", host));
  // The default resource has no schema URL, so this merge cannot meet a schema conflict.
  return MergeResources(DefaultResource(),
                        Resource{CanonicalAttributes(std::move(ours)), "https://opentelemetry.io/schemas/1.40.0"});
}

}  // namespace halyard::otel::sdk
