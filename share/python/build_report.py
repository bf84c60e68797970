"""Renders one notebook of the bundle in the working directory for the server.

Reads the render input (one JSON object) on standard input, checks the
bundle's environment and the interpreter as run_app.py does, runs the
notebook's code cells in order in one namespace with the environment's
packages, and writes one HTML page (text and PNG outputs; inputs hidden
for every cell with JupyterHideAllInput, or for cells tagged "hide_input"
with JupyterHideTaggedInput) into OutputDir, named in OutputDir/.index.
The variant's parameter set in OutputDir/.hlx.parameters.json (the
{"items": [{"identifier", "type", "value"}]} form the parameters endpoint
and the R configuration page write) is assigned right after the cell
tagged "parameters", so its values win over the notebook's defaults; a
notebook without that cell gets them before its first code cell. Standard
library only.

Exit status: 0 rendered, 1 the notebook failed, 15 when the environment is
missing or its build is stuck, 16 when the interpreter is not the expected
version.
"""

import ast
import base64
import contextlib
import html
import io
import json
import keyword
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_app  # noqa: E402  (the shared start-up checks)


def log(msg):
    print(msg, flush=True)


def cell_source(cell):
    src = cell.get("source") or ""
    return "".join(src) if isinstance(src, list) else src


def run_code(source, namespace):
    """Runs source, the last expression's value displayed; returns outputs."""
    outputs = []
    tree = ast.parse(source, mode="exec")
    last = None
    if tree.body and isinstance(tree.body[-1], ast.Expr):
        last = ast.Expression(tree.body.pop().value)
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        exec(compile(tree, "<cell>", "exec"), namespace)  # noqa: S102
        value = eval(compile(last, "<cell>", "eval"), namespace) if last else None  # noqa: S307
    if buf.getvalue():
        outputs.append(("text", buf.getvalue()))
    if value is not None:
        png = getattr(value, "_repr_png_", None)
        data = png() if callable(png) else None
        if data:
            outputs.append(("png", base64.b64encode(data).decode("ascii")))
        else:
            outputs.append(("text", repr(value)))
    outputs.extend(figures(namespace))
    return outputs


def figures(namespace):
    """Open plotting figures as PNG, when the notebook drew any."""
    plt = sys.modules.get("matplotlib.pyplot")
    if plt is None:
        return []
    out = []
    for num in plt.get_fignums():
        buf = io.BytesIO()
        plt.figure(num).savefig(buf, format="png")
        out.append(("png", base64.b64encode(buf.getvalue()).decode("ascii")))
    plt.close("all")
    return out


def markdown_html(text):
    """Headings and paragraphs; everything else as escaped text."""
    parts = []
    for block in text.split("\n\n"):
        block = block.strip()
        if not block:
            continue
        level = len(block) - len(block.lstrip("#"))
        if 0 < level <= 6 and block[level:level + 1] == " ":
            parts.append("<h%d>%s</h%d>" % (level, html.escape(block[level + 1:]), level))
        else:
            parts.append("<p>%s</p>" % html.escape(block))
    return "\n".join(parts)


def parameter_values(path):
    """The values of a parameter-set file by identifier, in the set's order."""
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return {}
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    items = data.get("items") if isinstance(data, dict) else None
    if not isinstance(items, list):
        raise ValueError("%s holds no parameter set" % path)
    values = {}
    for item in items:
        name = item.get("identifier") if isinstance(item, dict) else None
        # Assigned by name, never run as code: a name that cannot be a
        # variable is left out rather than reaching the namespace.
        if not isinstance(name, str) or not name.isidentifier() or keyword.iskeyword(name):
            log("Skipping parameter %r: not a Python name" % (name,))
            continue
        values[name] = item.get("value")
    return values


def parameters_index(cells):
    """Where the values go: after the cell tagged "parameters", else first."""
    for i, cell in enumerate(cells):
        tags = (cell.get("metadata") or {}).get("tags") or []
        if cell.get("cell_type") == "code" and "parameters" in tags:
            return i + 1
    return next((i for i, cell in enumerate(cells) if cell.get("cell_type") == "code"), len(cells))


def render(notebook, params, hide_all, hide_tagged):
    namespace = {"__name__": "__main__"}
    body = []
    cells = notebook.get("cells", [])
    inject_at = parameters_index(cells) if params else None
    for i, cell in enumerate(cells + [{}]):
        if i == inject_at:
            namespace.update(params)
            if not hide_all:
                shown = "# Parameters\n" + "".join("%s = %r\n" % kv for kv in params.items())
                body.append('<pre class="input injected-parameters">%s</pre>' % html.escape(shown))
        kind = cell.get("cell_type")
        source = cell_source(cell)
        if kind == "markdown":
            body.append(markdown_html(source))
            continue
        if kind != "code":
            continue
        tags = (cell.get("metadata") or {}).get("tags") or []
        if not (hide_all or (hide_tagged and "hide_input" in tags)):
            body.append('<pre class="input">%s</pre>' % html.escape(source))
        for kind_, data in run_code(source, namespace):
            if kind_ == "png":
                body.append('<img src="data:image/png;base64,%s">' % data)
            else:
                body.append('<pre class="output">%s</pre>' % html.escape(data))
    title = (notebook.get("metadata") or {}).get("title") or "Notebook"
    return ("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>%s</title>\n</head>\n"
            "<body>\n%s\n</body>\n</html>\n" % (html.escape(title), "\n".join(body)))


def main():
    try:
        inp = json.loads(sys.stdin.read())
    except ValueError as e:
        log("cannot read the render input: %s" % e)
        return 1
    checks = {"EnvironmentManager": inp.get("EnvironmentManager"), "AppDir": ".",
              "MaxEnvironmentBuildDuration": inp.get("MaxEnvironmentBuildDuration"),
              "InstalledPythonVersion": inp.get("PyVersion")}
    try:
        env = run_app.check_environment(checks)
        run_app.check_python_version(checks)
    except run_app.StartError as e:
        log(str(e))
        return e.code
    if env:
        run_app.add_site_packages(env)
    sys.path.insert(0, os.getcwd())
    entry = inp.get("Entrypoint") or ""
    out_dir = inp.get("OutputDir") or ""
    log("Converting notebook %s" % entry)
    try:
        params = parameter_values(os.path.join(out_dir, ".hlx.parameters.json"))
        with open(entry, encoding="utf-8") as f:
            notebook = json.load(f)
        page = render(notebook, params, bool(inp.get("JupyterHideAllInput")),
                      bool(inp.get("JupyterHideTaggedInput")))
    except Exception:  # noqa: BLE001  (the notebook's own failure)
        traceback.print_exc(file=sys.stdout)
        return 1
    name = os.path.splitext(os.path.basename(entry))[0] + ".html"
    with open(os.path.join(out_dir, name), "w", encoding="utf-8") as f:
        f.write(page)
    with open(os.path.join(out_dir, ".index"), "w", encoding="utf-8") as f:
        f.write(name + "\n")
    log("Output created: %s" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
