/*
 * Turns the build settings into indented JSON text: it fills an ordered document from the nested
 * structs, dumps it, then escapes three characters. Keys come out in the order they are written
 * here.
 */
#include "job/inputs/build/build_input.h"

#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::job::inputs::build {

Result<std::string> BuildpackBuildInput::JSON() const {
  using J = nlohmann::ordered_json;
  const auto& p = BuildpackPythonConfig;
  const auto& r = BuildpackRConfig;
  J overrides = nullptr;
  if (r.LockboxConfig.RepositoryOverrides) {
    // Needed for an empty map, where the loop adds nothing and the value would stay null instead
    // of becoming {}.
    overrides = J::object();
    for (const auto& [k, v] : *r.LockboxConfig.RepositoryOverrides) overrides[k] = v;
  }
  J doc = {
      {"halyard",
       {{"version", HalyardConfig.Version}, {"directory", HalyardConfig.Directory}, {"address", HalyardConfig.Address}}},
      {"content", {{"mode", ContentConfig.Mode}, {"directory", ContentConfig.Directory}}},
      {"python",
       {{"environment_manager", p.EnvironmentManager},
        {"executable", p.Executable},
        {"version", p.Version},
        {"uv", {{"cache_dir", p.UvConfig.CacheDir}}}}},
      {"r",
       {{"package_manager", r.PackageManager},
        {"executable", r.Executable},
        {"version", r.Version},
        {"lockbox", {{"cache_dir", r.LockboxConfig.CacheDir}, {"repository_overrides", overrides}}}}},
  };
  try {
    // The strict handler throws on text that is not valid UTF-8, and the catch below turns that
    // into the returned error.
    const std::string text = doc.dump(2, ' ', false, J::error_handler_t::strict);
    // Written as the HTML-safe encoders do; these bytes only occur inside strings.
    std::string out;
    // Only a lower bound: an escaped character grows from one byte to six, so a&b takes eight.
    out.reserve(text.size());
    // Going byte by byte cannot damage a character, since no byte of a multi-byte UTF-8 sequence
    // equals an ASCII one.
    for (char c : text) {
      if (c == '<') out += "\\u003c";
      else if (c == '>') out += "\\u003e";
      else if (c == '&') out += "\\u0026";
      else out += c;
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("failed to marshal build config to JSON: %s", std::string(e.what())));
  }
}

}  // namespace halyard::job::inputs::build
