// The table of sections and keys that loading, environment overrides, flags
// and the sample writer walk. Generated from the catalogue (record_gen.cpp);
// the operations on a key's value are type-erased through ValueOps.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema/kinds.h"
#include "util/errors.h"

namespace halyard::config {

enum KeyFlag : uint32_t {
  kInternal = 1,
  kReload = 2,
  kDeprecated = 4,
  kCaseInsensitiveDefault = 8,
  // The record's default is the kind's zero value (the catalogue gives none).
  kZeroDefault = 16,
  // Internal, yet the sample lists it (commented out) with the public keys:
  // an administrator needs it to switch a documented facility on.
  kSampled = 32,
};

// Operations on one value of a kind, reached through a void pointer.
struct ValueOps {
  // One occurrence in a configuration file; `blank` for a key without "=".
  Status (*fromFile)(void* v, std::string_view text, bool blank);
  // An environment override (lists split at commas).
  Status (*fromEnv)(void* v, std::string_view text);
  // The printed form of the value (lists: one text per element).
  std::vector<std::string> (*print)(const void* v);
  // Whether the value is its kind's zero value.
  bool (*isZero)(const void* v);
  // Kind name used in messages ("bool", "int", "Duration").
  std::string_view kindName;
  bool list;    // one line per element
  bool quoted;  // written in double quotes by the sample writer
  bool encrypted;  // an EncryptedString, marked with its location
  // Copies a value of the kind whole, marks included.
  void (*assign)(void* dst, const void* src);
};

struct KeyInfo {
  std::string_view field;  // the record's field name
  std::string_view file;   // the name written in files
  std::string_view type;   // the catalogue's type name
  std::string_view doc;
  std::string_view defaultText;  // documented default
  std::string_view deprecatedBy;
  uint32_t flags;
  const ValueOps* ops;
  void* (*get)(void* section);

  bool Has(KeyFlag f) const { return (flags & f) != 0; }
};

enum class SectionKind { kPlain, kNamed, kTemplate };

struct SectionInfo {
  std::string_view name;        // field name in the record
  std::string_view templateOf;  // for a template: the named section it seeds
  std::string_view templateName;  // for a named section: its template, if any
  SectionKind kind;
  bool internal;
  const KeyInfo* keys;
  size_t keyCount;
  // The accessors take the record's root (the generated Sections struct).
  // Plain sections and templates.
  void* (*plain)(void* root);
  // Named sections: the entry of that name (created from the template when
  // `create`), or nullptr.
  void* (*entry)(void* root, const std::string& name, bool create);
  std::vector<std::string> (*entryNames)(const void* root);
  void (*eraseEntry)(void* root, const std::string& name);

  std::span<const KeyInfo> Keys() const { return {keys, keyCount}; }
  // The file spelling of the section name: "-" where the field has "_".
  std::string FileName() const;
  // The environment spelling: upper case, "-" and "_" as "_".
  std::string EnvName() const;
};

// A record's table: every section in record order.
using Schema = std::span<const SectionInfo>;

// The section whose field name is `name` exactly, or nullptr.
const SectionInfo* FindSection(Schema schema, std::string_view name);
// The key of a section whose field name is `field` exactly, or nullptr.
const KeyInfo* FindKey(const SectionInfo& section, std::string_view field);
// The environment name of a key: its file name upper-cased, "-" as "_".
std::string EnvName(const KeyInfo& key);

template <class Entry, class Template>
void* NamedEntry(std::map<std::string, Entry>& m, const std::string& name, bool create,
                 const Template* templ) {
  auto it = m.find(name);
  if (it != m.end()) return &it->second;
  if (!create) return nullptr;
  Entry fresh{};
  if (templ != nullptr) fresh = *templ;
  return &m.emplace(name, std::move(fresh)).first->second;
}

template <class Entry>
std::vector<std::string> EntryNames(const std::map<std::string, Entry>& m) {
  std::vector<std::string> names;
  names.reserve(m.size());
  for (const auto& [n, e] : m) names.push_back(n);
  return names;
}

}  // namespace halyard::config
