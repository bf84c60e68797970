#include "configenv/configenv.h"

#include <unistd.h>

#include "config/schema/reader.h"

extern char** environ;

namespace halyard::configenv {

Environment MapFromEnviron(const std::vector<std::string>& entries) {
  Environment env;
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return env;
}

Environment ProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** p = environ; p != nullptr && *p != nullptr; p++) entries.emplace_back(*p);
  return MapFromEnviron(entries);
}

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Status applyKeys(const config::SectionInfo& s, void* section, const std::string& base, const Environment& env) {
  for (const config::KeyInfo& k : s.Keys()) {
    auto it = env.find(base + "_" + config::EnvName(k));
    if (it == env.end()) continue;
    HY_TRY(k.ops->fromEnv(k.get(section), it->second));
  }
  return Ok();
}

}  // namespace

Status SetWithEnvMap(config::Schema schema, void* root, std::string prefix, const Environment& env) {
  if (!prefix.empty() && prefix.back() != '_') prefix += "_";
  for (const config::SectionInfo& s : schema) {
    const std::string base = prefix + s.EnvName();
    if (s.kind != config::SectionKind::kNamed) {
      HY_TRY(applyKeys(s, s.plain(root), base, env));
      continue;
    }
    // Candidates keyed by the rest of their name after the section part.
    std::map<std::string, std::string> candidates;
    const std::string start = base + "_";
    for (auto it = env.lower_bound(start); it != env.end() && it->first.starts_with(start); ++it) {
      if (it->first.size() > start.size()) candidates.emplace(it->first.substr(start.size()), it->second);
    }
    if (candidates.empty()) continue;
    for (const std::string& name : s.entryNames(root)) {
      void* entry = s.entry(root, name, false);
      const std::string e = name.empty() ? std::string() : name + "_";
      for (const config::KeyInfo& k : s.Keys()) {
        auto it = candidates.find(e + config::EnvName(k));
        if (it == candidates.end()) continue;
        std::string text = it->second;
        candidates.erase(it);
        HY_TRY(k.ops->fromEnv(k.get(entry), text));
      }
    }
    // What remains names new entries, made from the template.
    for (const config::KeyInfo& k : s.Keys()) {
      const std::string suffix = "_" + config::EnvName(k);
      for (auto it = candidates.begin(); it != candidates.end();) {
        if (!endsWith(it->first, suffix) || it->first.size() == suffix.size()) {
          ++it;
          continue;
        }
        std::string name = it->first.substr(0, it->first.size() - suffix.size());
        void* entry = s.entry(root, name, true);
        HY_TRY(k.ops->fromEnv(k.get(entry), it->second));
        it = candidates.erase(it);
      }
    }
  }
  return Ok();
}

Status ReadWithMapInto(config::Schema schema, void* root, std::string_view text, const Environment& env,
                       std::string prefix, std::vector<config::UnknownSetting>& warnings) {
  HY_TRY(config::ReadIni(schema, root, text, "", warnings));
  return SetWithEnvMap(schema, root, std::move(prefix), env);
}

Status ReadWithEnvInto(config::Schema schema, void* root, std::string_view text, std::string prefix,
                       std::vector<config::UnknownSetting>& warnings) {
  return ReadWithMapInto(schema, root, text, ProcessEnvironment(), std::move(prefix), warnings);
}

}  // namespace halyard::configenv
