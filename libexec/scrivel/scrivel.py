#!/usr/bin/python3
"""Our publishing-system command line, as the server and its driver call it.

  scrivel -V | --version   the version
  scrivel inspect          {"config":{"project":{...}}} from _scrivel.yml
  scrivel render [FILE]    each .kvd document (markdown with front matter,
                           {r} and {python} cells) to HTML through pandoc,
                           into the project's output-dir or beside itself

Cells of one language share one process per document, so later cells see
what earlier ones defined. Exit status 0 on success, 1 on any failure.
"""

import json
import os
import re
import subprocess
import sys

VERSION = "1.4.557"
CONFIG = "_scrivel.yml"
CELL = re.compile(r"^```\{(r|python)\}[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)


class Failure(Exception):
    pass


def load_config():
    if not os.path.lexists(CONFIG):
        return {}
    import yaml  # only inspect and render pay for it

    with open(CONFIG, encoding="utf-8") as f:
        try:
            doc = yaml.safe_load(f)
        except yaml.YAMLError as e:
            raise Failure("%s: %s" % (CONFIG, e))
    if doc is None:
        return {}
    if not isinstance(doc, dict):
        raise Failure("%s: the top level is not a mapping" % CONFIG)
    return doc


def project_of(doc):
    project = doc.get("project")
    if project is None:
        return {}
    if not isinstance(project, dict):
        raise Failure("%s: project is not a mapping" % CONFIG)
    return project


def inspect():
    project = project_of(load_config())
    out = {}
    if project.get("output-dir"):
        out["output-dir"] = str(project["output-dir"])
    out["render"] = [str(r) for r in project.get("render") or []]
    json.dump({"config": {"project": out}}, sys.stdout)
    sys.stdout.write("\n")
    return 0


def documents(project, output_dir):
    if project.get("render"):
        return [str(r) for r in project["render"]]
    found = []
    skip = os.path.normpath(output_dir) if output_dir else None
    for root, dirs, files in os.walk("."):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "_")) and
                         os.path.normpath(os.path.join(root, d)) != skip)
        for name in sorted(files):
            if name.endswith(".kvd"):
                found.append(os.path.normpath(os.path.join(root, name)))
    return found


def run_cells(lang, cells, doc):
    """Runs the cells of one language in one process; returns their outputs."""
    marker = "<<scrivel-cell-%d>>" % os.getpid()
    if lang == "r":
        parts = ['cat("\\n%s\\n")' % marker if i else "" for i in range(len(cells))]
        program = ["R", "--no-echo", "--no-restore", "-s", "-f", "/dev/stdin"]
    else:
        parts = ['print("\\n%s", flush=True)' % marker if i else "" for i in range(len(cells))]
        program = [os.environ.get("SCRIVEL_PYTHON") or "python3", "-"]
    script = "\n".join(p + "\n" + c for p, c in zip(parts, cells))
    try:
        done = subprocess.run(program, input=script, capture_output=True, text=True)
    except OSError as e:
        raise Failure("%s: cannot run %s cells: %s" % (doc, lang, e))
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise Failure("%s: a %s cell failed with status %d" % (doc, lang, done.returncode))
    outputs = done.stdout.split("\n%s\n" % marker)
    outputs += [""] * (len(cells) - len(outputs))
    return outputs


def evaluate(text, doc):
    cells = list(CELL.finditer(text))
    by_lang = {}
    for m in cells:
        by_lang.setdefault(m.group(1), []).append(m.group(2))
    results = {lang: iter(run_cells(lang, codes, doc)) for lang, codes in by_lang.items()}
    out, pos = [], 0
    for m in cells:
        out.append(text[pos:m.start()])
        result = next(results[m.group(1)]).strip("\n")
        out.append("```%s\n%s```\n" % (m.group(1), m.group(2)))
        if result:
            out.append("\n```\n%s\n```\n" % result)
        pos = m.end()
    out.append(text[pos:])
    return "".join(out)


def render_one(doc, output_dir):
    try:
        with open(doc, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise Failure("cannot read %s: %s" % (doc, e.strerror))
    body = evaluate(text, doc)
    stem = os.path.splitext(doc)[0]
    target = os.path.join(output_dir, stem + ".html") if output_dir else stem + ".html"
    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
    cmd = ["pandoc", "--standalone", "--from", "markdown", "--to", "html5",
           "--metadata", "pagetitle=" + os.path.basename(stem), "--output", target]
    try:
        done = subprocess.run(cmd, input=body, text=True)
    except OSError as e:
        raise Failure("cannot run pandoc: %s" % e)
    if done.returncode != 0:
        raise Failure("pandoc failed on %s with status %d" % (doc, done.returncode))
    print("Output created: %s" % target, file=sys.stderr)


def render(args):
    project = project_of(load_config())
    output_dir = str(project.get("output-dir") or "")
    docs = args or documents(project, output_dir)
    if not docs:
        raise Failure("no documents to render")
    for doc in docs:
        render_one(doc, output_dir)
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] in ("-V", "--version"):
        print(VERSION)
        return 0
    if len(argv) == 2 and argv[1] == "inspect":
        return inspect()
    if len(argv) in (2, 3) and argv[1] == "render":
        return render(argv[2:])
    print("usage: scrivel -V | inspect | render [file]", file=sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as e:
        print("ERROR: %s" % e, file=sys.stderr)
        sys.exit(1)
