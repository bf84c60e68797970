#!/usr/bin/env python3
"""Generates the configuration record and its key table from the catalogue.

The catalogue (config/catalogue/*.toml, one file per section, read in file
name order, so files are named NN_Section.toml in record order) is the only
place where sections and keys are listed; the record structs, the loader's
key table, the environment names and the sample writer are all driven by
what this script emits.

A section file:

    section = "Server"          # the record's field name
    kind = "plain"              # plain | named | template
    template_of = "LDAP"        # templates only: the named section they seed
    type = "ServerConfig"       # optional; default <section>Config
    internal = true             # optional: left out of samples by default

    [[key]]                     # one per key, in record order
    name = "Executable"         # the name written in files
    field = "Executables"       # optional; default the name
    type = "StringSliceType"    # string bool int int32 float strings, or a
                                # kind class of config/kinds*.h by its name
    optional = true             # optional: unset differs from every value
    default = "15m"             # literal default (text form of the kind;
                                # TOML bool/int/float/array for plain types)
    default_cpp = "TempDirDefault()"  # or a C++ expression (config/defaults.h)
    documented = "$TMPDIR"      # documented default when it differs
    flags = ["internal", "reload", "ci"]   # "sampled": internal, in samples all the same
    deprecated_by = "Other.Key" # marks the key deprecated
    doc = "The meaning."

    [[field]]                   # derived members that are not keys
    name = "JobsDir"
    type = "string"

A template file holds only section, kind and template_of; its keys are
those of the named section.

The record's defaults and key tables are written to the part files given
after the main source, dealt out by key count; the main source holds the
section table and the record's defaults. With no part files it holds all.
"""
import pathlib
import sys
import tomllib

# Catalogue type names to C++ types; anything else names a kind class in
# halyard::config (kinds.h).
SCALARS = {
    "string": "std::string",
    "bool": "bool",
    "int": "int64_t",
    "int32": "int32_t",
    "float": "double",
    "strings": "std::vector<std::string>",
}
KEY_FLAGS = {
    "internal": "kInternal",
    "reload": "kReload",
    "deprecated": "kDeprecated",
    "ci": "kCaseInsensitiveDefault",
    "sampled": "kSampled",
}


def cpp_string(s):
    out = ['"']
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def load(catalogue_dir):
    sections = []
    for path in sorted(pathlib.Path(catalogue_dir).glob("*.toml")):
        with open(path, "rb") as f:
            data = tomllib.load(f)
        data["_file"] = path.name
        data.setdefault("kind", "plain")
        data.setdefault("key", [])
        data.setdefault("field", [])
        sections.append(data)
    by_name = {s["section"]: s for s in sections}
    for s in sections:
        if s["kind"] == "template":
            base = by_name.get(s["template_of"])
            if base is None:
                sys.exit("%s: template of unknown section %s" % (s["_file"], s["template_of"]))
            s["type"] = base.get("type", base["section"] + "Config")
        else:
            s.setdefault("type", s["section"] + "Config")
    return sections


def key_type(k):
    # Kinds are qualified: a field may share its kind's name (AppMode AppMode).
    t = SCALARS.get(k["type"], "::halyard::config::" + k["type"])
    if k.get("optional"):
        t = "std::optional<%s>" % t
    return t


def default_init(k):
    """The assignment of a literal default of a plain type; None for kinds,
    whose defaults the defaults constructor parses from text."""
    d = k["default"]
    t = k["type"]
    if t == "string":
        return " = %s" % cpp_string(d)
    if t == "bool":
        return " = %s" % ("true" if d else "false")
    if t in ("int", "int32", "float"):
        return " = %s" % d
    if t == "strings":
        return " = {%s}" % ", ".join(cpp_string(x) for x in d)
    return None  # parsed from text by the defaults constructor


def split(types, parts):
    """Deals the record's types out to parts contiguous groups of about the
    same number of keys, in catalogue order: each group is one translation
    unit, so that no one unit compiles the whole record."""
    total = sum(len(s["key"]) + 1 for s in types)
    groups = [[] for _ in range(parts)]
    at = 0
    for s in types:
        # The share of keys before this type picks its group.
        groups[min(parts - 1, at * parts // max(total, 1))].append(s)
        at += len(s["key"]) + 1
    return groups


def generate(sections, out_h, out_cpp, out_parts):
    h = []
    h.append("// Generated by config/gen_record.py from config/catalogue; do not edit.")
    h.append("#pragma once\n")
    h.append("#include <cstdint>\n#include <map>\n#include <optional>\n#include <string>\n#include <vector>\n")
    h.append('#include "config/schema/kinds.h"\n#include "config/schema/key_table.h"\n')
    h.append("namespace %s {\n" % NS)
    h.append("using namespace ::halyard::config;\n" if NS != "halyard::config" else "")
    emitted = set()
    for s in sections:
        if s["kind"] == "template" or s["type"] in emitted:
            continue
        emitted.add(s["type"])
        h.append("struct %s {" % s["type"])
        for k in s["key"]:
            # Defaults live in ApplyDefaults so that a value-initialised record is zero.
            h.append("  %s %s{};" % (key_type(k), k.get("field", k["name"])))
        for f in s["field"]:
            h.append("  %s %s{};  // derived" % (SCALARS.get(f["type"], f["type"]), f["name"]))
        h.append("};\n")
    h.append("// Every section of the record, in the order of the files.")
    h.append("struct Sections {")
    for s in sections:
        if s["kind"] == "named":
            h.append("  std::map<std::string, %s> %s;" % (s["type"], s["section"]))
        else:
            h.append("  %s %s;" % (s["type"], s["section"]))
    h.append("};\n")
    for t in sorted({x["type"] for x in sections if x["kind"] != "template"}):
        h.append("Status ApplyDefaults(%s& c);" % t)
    h.append("")
    h.append("// Sets the catalogue defaults that need parsing or computing.")
    h.append("Status ApplyCatalogueDefaults(Sections& s);\n")
    h.append("// The key table of Sections.")
    h.append("Schema SectionTable();\n")
    h.append("}  // namespace %s" % NS)

    # Each record type's defaults and key table are written once, with the
    # first section of that type; they go to the part files, the section
    # table and the record's defaults to out_cpp.
    types = []
    seen = set()
    for s in sections:
        if s["kind"] == "template" or s["type"] in seen:
            continue
        seen.add(s["type"])
        types.append(s)
    groups = split(types, len(out_parts)) if out_parts else []

    def opening():
        return ["// Generated by config/gen_record.py from config/catalogue; do not edit.",
                '#include "%s"\n' % HEADER,
                '#include "config/schema/key_table.h"',
                '#include "config/defaults.h"\n',
                "namespace %s {\n" % NS]

    def type_code(s):
        c = []
        c.append("Status ApplyDefaults(%s& c) {" % s["type"])
        c.append("  (void)c;")
        for k in s["key"]:
            field = k.get("field", k["name"])
            target = "c.%s" % field
            if "default_cpp" in k:
                c.append("  %s = %s;" % (target, k["default_cpp"]))
            elif "default" in k and not k.get("optional") and default_init(k) is not None:
                c.append("  %s%s;" % (target, default_init(k)))
            elif "default" in k:
                values = k["default"] if isinstance(k["default"], list) else [k["default"]]
                for v in values:
                    if isinstance(v, bool):
                        v = "true" if v else "false"
                    c.append("  HY_TRY(SetDefault(%s, %s, %s));" % (
                        target, cpp_string(str(v)), cpp_string(s["section"] + "." + field)))
        c.append("  return Ok();")
        c.append("}\n")
        return c

    def table_code(s, shared):
        # A table in a part is named by the section table: external linkage.
        c = ["extern const KeyInfo k%sKeys[];" % s["type"]] if shared else []
        c.append("const KeyInfo k%sKeys[] = {" % s["type"])
        for k in s["key"]:
            field = k.get("field", k["name"])
            flags = [KEY_FLAGS[f] for f in k.get("flags", [])]
            if k.get("deprecated_by"):
                flags.append("kDeprecated")
            if "default" not in k and "default_cpp" not in k:
                flags.append("kZeroDefault")
            flags = " | ".join(sorted(set(flags))) or "0"
            c.append("    {%s, %s, %s, %s, %s, %s, %s," % (
                cpp_string(field), cpp_string(k["name"]), cpp_string(k["type"]),
                cpp_string(k.get("doc", "")),
                cpp_string(k.get("documented", default_text(k))),
                cpp_string(k.get("deprecated_by", "")), flags))
            c.append("     &OpsFor<%s>::kOps," % key_type(k))
            c.append("     [](void* r) -> void* { return &static_cast<%s*>(r)->%s; }}," % (s["type"], field))
        c.append("};\n")
        return c

    for path, group in zip(out_parts, groups):
        c = opening()
        for s in group:
            c += type_code(s)
        c.append("namespace keytables {\n")
        for s in group:
            if s["key"]:
                c += table_code(s, True)
        c.append("}  // namespace keytables\n")
        c.append("}  // namespace %s" % NS)
        write(path, c)

    c = opening()
    if not out_parts:
        for s in types:
            c += type_code(s)
    else:
        c.append("namespace keytables {\n")
        for s in types:
            if s["key"]:
                c.append("extern const KeyInfo k%sKeys[];" % s["type"])
        c.append("\n}  // namespace keytables\n")
    c.append("namespace {\n")
    if out_parts:
        c.append("using namespace keytables;\n")
    for t in sorted(x["type"] for x in types):
        c.append("[[maybe_unused]] const %s& Fresh%s() {" % (t, t))
        c.append("  static const %s* fresh = [] { auto* c = new %s(); (void)ApplyDefaults(*c); return c; }();" % (t, t))
        c.append("  return *fresh;")
        c.append("}\n")
    if not out_parts:
        for s in types:
            if s["key"]:
                c += table_code(s, False)
    if not sections:
        c.append("}  // namespace\n")
        c.append("Schema SectionTable() { return {}; }\n")
        c.append("Status ApplyCatalogueDefaults(Sections&) { return Ok(); }\n")
        c.append("}  // namespace %s" % NS)
        write(out_h, h)
        write(out_cpp, c)
        return
    c.append("const SectionInfo kSectionTable[] = {")
    for s in sections:
        name = s["section"]
        kind = {"plain": "SectionKind::kPlain", "named": "SectionKind::kNamed",
                "template": "SectionKind::kTemplate"}[s["kind"]]
        internal = "true" if s.get("internal") else "false"
        base = s if s["kind"] != "template" else next(x for x in sections if x["section"] == s["template_of"])
        keys = "k%sKeys" % s["type"]
        nkeys = len(base["key"])
        templ = next((x["section"] for x in sections if x["kind"] == "template" and x["template_of"] == name), None)
        if s["kind"] == "named":
            access = ("nullptr,\n     [](void* p, const std::string& n, bool create) -> void* { auto& r = *static_cast<Sections*>(p); return NamedEntry(r.%s, n, create, %s); },\n"
                      "     [](const void* p) { return EntryNames(static_cast<const Sections*>(p)->%s); },\n"
                      "     [](void* p, const std::string& n) { static_cast<Sections*>(p)->%s.erase(n); }") % (
                          name, ("&r." + templ) if templ else ("&Fresh%s()" % s["type"]), name, name)
        else:
            access = "[](void* p) -> void* { return &static_cast<Sections*>(p)->%s; }, nullptr, nullptr, nullptr" % name
        c.append("    {%s, %s, %s, %s, %s, %s, %d,\n     %s}," % (
            cpp_string(name), cpp_string(s.get("template_of", "")), cpp_string(templ or ""),
            kind, internal, keys if nkeys else "nullptr", nkeys, access))
    c.append("};\n")
    c.append("}  // namespace\n")
    c.append("Schema SectionTable() { return kSectionTable; }\n")
    c.append("Status ApplyCatalogueDefaults(Sections& s) {")
    c.append("  (void)s;")
    for s in sections:
        if s["kind"] == "named":
            continue
        c.append("  HY_TRY(ApplyDefaults(s.%s));" % s["section"])
    c.append("  return Ok();")
    c.append("}\n")
    c.append("}  // namespace %s" % NS)
    write(out_h, h)
    write(out_cpp, c)


def write(path, lines):
    path.write_text("\n".join(lines) + "\n")


def default_text(k):
    if "default" not in k:
        return ""
    d = k["default"]
    if isinstance(d, bool):
        return "true" if d else "false"
    if isinstance(d, list):
        return ", ".join(str(x) for x in d)
    return str(d)


NS = "halyard::config"
HEADER = "config/record_gen.h"


def main():
    global NS, HEADER
    # gen_record.py CATALOGUE OUT_H NAMESPACE HEADER OUT_CPP [PART_CPP...]
    catalogue, out_h = sys.argv[1], pathlib.Path(sys.argv[2])
    NS, HEADER = sys.argv[3], sys.argv[4]
    out_cpp, out_parts = pathlib.Path(sys.argv[5]), [pathlib.Path(p) for p in sys.argv[6:]]
    generate(load(catalogue), out_h, out_cpp, out_parts)


if __name__ == "__main__":
    main()
