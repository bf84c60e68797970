#include "config/key_table.h"

namespace halyard::config {

namespace {
std::string envSpelling(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
}  // namespace

std::string SectionInfo::FileName() const {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string SectionInfo::EnvName() const { return envSpelling(name); }

std::string EnvName(const KeyInfo& key) { return envSpelling(key.file.empty() ? key.field : key.file); }

const SectionInfo* FindSection(Schema schema, std::string_view name) {
  for (const SectionInfo& s : schema) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const KeyInfo* FindKey(const SectionInfo& section, std::string_view field) {
  for (const KeyInfo& k : section.Keys()) {
    if (k.field == field) return &k;
  }
  return nullptr;
}

}  // namespace halyard::config
