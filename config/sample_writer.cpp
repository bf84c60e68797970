/*
 * Turns a configuration record into configuration text by walking the schema's sections and keys
 * in table order. One Writer serves the whole run: each section's lines are built separately, and
 * the text shown for each setting is remembered so that later defaults can refer to it. Every
 * value is compared with its catalogue default, which decides whether its line is commented out
 * or, on request, left out. The first error ends the run and no partial text is returned.
 */
#include "config/sample_writer.h"

#include <map>

#include "util/fmt.h"
#include "util/text_helpers.h"

namespace halyard::config {
namespace {

// Quoting that the reader takes back: only \\ \" \n \t are escapes there.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      // A carriage return has no escape among those the reader knows, so it is dropped from the
      // output.
      case '\r': break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string stripBackquotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '`') out.push_back(c);
  }
  return out;
}

// Only the first occurrence is replaced; when `from` is absent the string comes back unchanged, so
// a comparison with the result is then one with the plain default.
std::string replaceOnce(std::string s, std::string_view from, std::string_view to) {
  size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// Holds references to the options and the environment, which must outlive it. `written` has to
// last across sections, because a default in one section may name a setting of an earlier one.
struct Writer {
  const SampleOptions& opt;
  const SampleEnvironment& env;
  std::map<std::string, std::string> written;  // "<header>.<key>" -> shown text
  std::string out;

  // The default test: whether `text` counts as the default and what to show.
  Result<std::pair<bool, std::string>> isDefault(const std::string& header, const KeyInfo& k,
                                                 const std::string& text) {
    std::string def = stripBackquotes(k.defaultText);
    // A duration default is compared in the form the writer prints ("1m" is
    // written "60s", "4320h" as "180d").
    if (k.type == "Duration" && !def.empty()) {
      Duration parsed;
      // A default that does not parse as a duration keeps its catalogue spelling and is compared
      // as plain text.
      if (parsed.Set(def)) def = DurationToConfigString(parsed.Get());
    }
    const std::string self = header + "." + std::string(k.file);
    // Every outcome but the error return goes through this helper, so the shown text is recorded
    // even for a setting the caller then leaves out.
    auto result = [&](bool d, std::string shown) {
      written[self] = shown;
      return std::make_pair(d, std::move(shown));
    };
    // With no default text there is nothing to match; the caller may still count a zero value as
    // default through the key's flag.
    if (def.empty()) return result(false, text);
    // Returns the catalogue's spelling, so a value that differs only in letter case is shown as
    // the default writes it.
    if (text == def || (k.Has(kCaseInsensitiveDefault) && util::EqualFoldASCII(text, def))) return result(true, def);
    if (text == "sqlite3") return result(true, "sqlite");
    // This default holds a version placeholder that no real value equals, so the value is compared
    // with the running server's display name, and the placeholder text is shown on a match.
    if (def.find("Orvane Halyard vX.Y.Z-NNNN") != std::string::npos) {
      if (text == env.fullDisplayName) return result(true, def);
      return result(false, text);
    }
    // The variable is expanded for the comparison only. With tmpdir "/var/tmp", the value
    // "/var/tmp" matches the default "$TMPDIR" and is shown as "$TMPDIR", which keeps the sample
    // independent of the machine.
    if (def.find("$TMPDIR") != std::string::npos) {
      std::string t = env.tmpdir.empty() ? "/tmp" : env.tmpdir;
      return result(replaceOnce(def, "$TMPDIR", t) == text, text == replaceOnce(def, "$TMPDIR", t) ? def : text);
    }
    if (def.find("KELBROOK_HALYARD_NODE_NAME") != std::string::npos) {
      bool d = replaceOnce(def, "$KELBROOK_HALYARD_NODE_NAME", env.nodeName) == text;
      return result(d, d ? "$KELBROOK_HALYARD_NODE_NAME" : text);
    }
    // Relative defaults are compared as absolute paths: with working directory "/work", "./data"
    // matches the value "/work/data" and is shown as "./data".
    if (def.starts_with("./")) {
      std::string wd = env.workingDir.empty() ? "/halyard/" : env.workingDir + "/";
      bool d = replaceOnce(def, "./", wd) == text;
      return result(d, d ? def : text);
    }
    size_t open = def.find('{');
    if (open != std::string::npos) {
      size_t close = def.find('}', open);
      // For "{Server.DataDir}/db", open is 0 and close is 15, so 14 characters are taken:
      // "Server.DataDir". The replacement below covers 16, braces included.
      std::string ref = def.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
      auto it = written.find(ref);
      // The reference resolves only to a setting this writer has already handled, so the order of
      // sections and keys in the schema matters.
      if (it == written.end()) {
        return Unexpected(Errorf("{%s} depends on {%s} but it's declared before it", self, ref));
      }
      std::string resolved = def;
      resolved.replace(open, close == std::string::npos ? std::string::npos : close - open + 1, it->second);
      bool d = resolved == text;
      return result(d, text);
    }
    return result(false, text);
  }

  void line(const KeyInfo& k, const std::string& value, bool quoted, bool commented, const std::string& doc) {
    out += commented ? "; " : "";
    out += std::string(k.file);
    out += " = ";
    out += quoted ? quote(value) : value;
    if (!doc.empty()) out += " # " + doc;
    out += "\n";
  }

  // Builds one section and returns it with its header. `out` is set aside first, so that an empty
  // body can be told apart from text already collected.
  Result<std::string> section(const SectionInfo& s, const std::string& header, const void* sec) {
    std::string saved;
    saved.swap(out);
    for (const KeyInfo& k : s.Keys()) {
      // Internal settings marked as sampled are written even without the option. A setting skipped
      // here is not recorded in `written` either.
      if (k.Has(kInternal) && !k.Has(kSampled) && !opt.internal) continue;
      std::string doc;
      if (opt.document) doc = (k.Has(kInternal) ? "(internal) " : "") + std::string(k.doc);
      // The getter takes a mutable pointer, hence the cast; the value is only read through v.
      const void* v = k.get(const_cast<void*>(sec));
      std::vector<std::string> items = k.ops->print(v);
      if (k.ops->list) {
        std::string joined;
        std::vector<std::string> shown;
        for (const std::string& e : items) {
          // Empty elements are dropped, so a list holding nothing but empty strings is treated as
          // an empty list.
          if (e.empty()) continue;
          if (!joined.empty()) joined += ", ";
          joined += e;
          shown.push_back(e);
        }
        const std::string def = stripBackquotes(k.defaultText);
        // The list is compared as a whole in joined form: elements "a" and "b" match the default
        // "a, b", while "b" and "a" do not.
        bool isDef = !def.empty() && joined == def;
        written[header + "." + std::string(k.file)] = joined;
        if (opt.modified && (shown.empty() || isDef)) continue;
        if (shown.empty()) {
          line(k, "", true, true, doc);
          continue;
        }
        for (size_t i = 0; i < shown.size(); i++) {
          // Each element gets its own line, and all of them are commented out or none; the
          // documentation stands on the first line only.
          line(k, shown[i], k.ops->quoted, isDef, i == 0 ? doc : (doc.empty() ? "" : "Same as above"));
        }
        continue;
      }
      std::string text = items.empty() ? std::string() : items[0];
      // A nonzero duration is printed again in the form used for the default, so both sides of the
      // comparison agree: 36 hours becomes "1d12h" on each.
      if (k.type == "Duration" && !k.ops->isZero(v)) {
        auto d = ParseDuration(text);
        if (d) text = DurationToConfigString(*d);
      } else if (k.type == "Duration") {
        text = "0";
      }
      // This must run before the `modified` skip below, because it also records the text that
      // later defaults may refer to.
      HY_TRY_ASSIGN(auto test, isDefault(header, k, text));
      // A zero value is default only where the record's default is zero: a
      // setting changed to false, 0 or "" must survive a write and a read.
      bool isDef = test.first || (k.Has(kZeroDefault) && k.ops->isZero(v));
      if (opt.modified && isDef) continue;
      line(k, test.first ? test.second : text, k.ops->quoted, isDef, doc);
    }
    std::string body;
    body.swap(out);
    out.swap(saved);
    // A section without lines loses its header too, so with `modified` an untouched section
    // disappears entirely.
    if (body.empty()) return std::string();
    return "[" + header + "]\n" + body + "\n";
  }
};

// Names are compared exactly, letter case included, so "server" does not select "Server".
bool wanted(const SampleOptions& opt, std::string_view name) {
  if (opt.sections.empty()) return true;
  for (const std::string& s : opt.sections) {
    if (s == name) return true;
  }
  return false;
}

}  // namespace

// Empty pieces are kept: "a,,b" gives three pieces and "" gives one empty piece. As a section
// list, that single empty piece asks for the section names only.
std::vector<std::string> SplitOptions(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

Result<std::string> WriteCanonical(Schema schema, const void* root, const SampleOptions& options,
                                   const SampleEnvironment& env) {
  Writer w{options, env, {}, {}};
  void* r = const_cast<void*>(root);
  const bool listMode = !options.sections.empty() && options.sections.front().empty();
  std::string text;
  for (const SectionInfo& s : schema) {
    if (s.internal && !options.internal) continue;
    // The LDAP template stands in for an entry "default" while there is none.
    bool ldapTemplate = s.kind == SectionKind::kTemplate && s.templateOf == "LDAP";
    // The template is chosen by the name "LDAP", not its own, and is left out of the name list,
    // where the LDAP section already appears. Once a real entry exists, the named branch below
    // writes the entries instead.
    if (ldapTemplate) {
      const SectionInfo* ldap = FindSection(schema, "LDAP");
      if (ldap != nullptr && !ldap->entryNames(r).empty()) continue;
      if (listMode) continue;
      if (!wanted(options, "LDAP")) continue;
      HY_TRY_ASSIGN(std::string part, w.section(s, "LDAP \"default\"", s.plain(r)));
      text += part;
      continue;
    }
    if (listMode) {
      text += "[" + std::string(s.name) + "]\n";
      continue;
    }
    if (!wanted(options, s.name)) continue;
    if (s.kind == SectionKind::kNamed) {
      for (const std::string& name : s.entryNames(r)) {
        std::string header = std::string(s.name);
        // An entry with an empty name gets the bare header, as in [Scheduler]; others carry the
        // quoted name, as in [LDAP "corp"].
        if (!name.empty()) header += " " + quote(name);
        HY_TRY_ASSIGN(std::string part, w.section(s, header, s.entry(r, name, false)));
        text += part;
      }
      continue;
    }
    // Templates are written with a hyphen so that the reader takes them back.
    std::string header = s.kind == SectionKind::kTemplate ? s.FileName() : std::string(s.name);
    HY_TRY_ASSIGN(std::string part, w.section(s, header, s.plain(r)));
    text += part;
  }
  return text;
}

}  // namespace halyard::config
