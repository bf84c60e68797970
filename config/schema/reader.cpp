#include "config/reader.h"

#include "config/ini.h"
#include "util/fmt.h"

namespace halyard::config {

std::string ReaderWarnings::Message() const {
  std::string out = warnings.size() == 1 ? "warning:" : "warnings:";
  for (const UnknownSetting& w : warnings) {
    out += "\n";
    out += w.Warning();
  }
  return out;
}

bool NameMatches(std::string_view written, std::string_view field) {
  if (written.size() != field.size()) return false;
  for (size_t i = 0; i < written.size(); i++) {
    char a = written[i];
    char b = field[i];
    if (a == '-' && b == '_') continue;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

namespace {

UnknownSetting place(const IniLine& l, bool withSub, bool withVar) {
  UnknownSetting u{l.section, std::nullopt, std::nullopt};
  if (withSub) u.Subsection = l.subsection;
  if (withVar && l.kind == IniLine::Kind::kVariable) u.Key = l.name;
  return u;
}

const SectionInfo* findWritten(Schema schema, std::string_view written) {
  for (const SectionInfo& s : schema) {
    if (NameMatches(written, s.name)) return &s;
  }
  return nullptr;
}

const KeyInfo* findKey(const SectionInfo& s, std::string_view written) {
  for (const KeyInfo& k : s.Keys()) {
    if (NameMatches(written, k.file)) return &k;
  }
  return nullptr;
}

}  // namespace

Status ReadIni(Schema schema, void* root, std::string_view text, std::string_view filename,
               std::vector<UnknownSetting>& unknown) {
  HY_TRY_ASSIGN(std::vector<IniLine> lines, ScanIni(text, filename));
  for (int round = 0; round < 2; round++) {
    const bool namedRound = round == 1;
    for (const IniLine& l : lines) {
      const SectionInfo* s = findWritten(schema, l.section);
      if (s == nullptr) {
        // Lines of an unknown section warn in both rounds.
        unknown.push_back(place(l, false, false));
        continue;
      }
      const bool named = s->kind == SectionKind::kNamed;
      if (named != namedRound) continue;
      if (!named && l.subsection) {
        unknown.push_back(place(l, false, false));
        continue;
      }
      if (l.kind == IniLine::Kind::kSection) {
        if (named) s->entry(root, l.subsection.value_or(""), true);
        continue;
      }
      const KeyInfo* k = findKey(*s, l.name);
      if (k == nullptr) {
        unknown.push_back(place(l, true, true));
        continue;
      }
      void* section = named ? s->entry(root, l.subsection.value_or(""), true) : s->plain(root);
      Status st = k->ops->fromFile(k->get(section), l.value, l.blank);
      if (!st) {
        return Unexpected(errors::Wrap(st.error().Message() + " at " + place(l, true, true).Location(), st.error()));
      }
    }
  }
  return Ok();
}

}  // namespace halyard::config
