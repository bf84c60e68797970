"""Extracts the parameter controls of the notebook in a bundle.

Reads its input as JSON on standard input (HalyardDir, PyVersion,
JupyterFile, OutputDir, Version, MaxEnvironmentBuildDuration), finds the
code cell tagged "parameters" and turns each of its assignments into one
control, and writes them atomically to OutputDir/.controls.json. Standard
library only: the bundle's own environment is not needed to read literals.
"""

import ast
import datetime
import json
import os
import re
import sys
import tempfile

FORMAT_VERSION = 1
CONTROLS_FILE = ".controls.json"
DATE_RE = re.compile(r"^\d{4}-\d{2}-\d{2}$")
DATETIME_RE = re.compile(r"^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})?$")


def say(fmt, *args):
    sys.stdout.write((fmt % args if args else fmt) + "\n")
    sys.stdout.flush()


def fail(fmt, *args):
    sys.stderr.write((fmt % args if args else fmt) + "\n")
    sys.exit(1)


def cell_source(cell):
    source = cell.get("source", "")
    if isinstance(source, list):
        return "".join(s for s in source if isinstance(s, str))
    return source if isinstance(source, str) else ""


def parameters_cell(notebook):
    cells = notebook.get("cells") if isinstance(notebook, dict) else None
    for cell in cells if isinstance(cells, list) else []:
        if not isinstance(cell, dict) or cell.get("cell_type") != "code":
            continue
        metadata = cell.get("metadata")
        tags = metadata.get("tags") if isinstance(metadata, dict) else None
        if isinstance(tags, list) and "parameters" in tags:
            return cell_source(cell)
    return None


def is_date(text):
    if not DATE_RE.match(text):
        return False
    try:
        datetime.date.fromisoformat(text)
        return True
    except ValueError:
        return False


def is_datetime(text):
    if not DATETIME_RE.match(text):
        return False
    try:
        datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        return True
    except ValueError:
        return False


def unsupported(name, why):
    return {
        "name": name,
        "type": "error",
        "errorDetails": {"errorType": "inputTypeNotSupported", "message": why},
    }


def control(name, node):
    try:
        value = ast.literal_eval(node)
    except (ValueError, SyntaxError, TypeError):
        return unsupported(name, "the value of %s is not a literal" % name)
    if isinstance(value, bool):
        return {"name": name, "type": "checkbox", "value": value}
    if isinstance(value, (int, float)):
        return {"name": name, "type": "number", "value": value}
    if isinstance(value, str):
        if is_date(value):
            return {"name": name, "type": "datepicker", "value": value}
        if is_datetime(value):
            return {"name": name, "type": "datetimepicker", "value": value}
        return {"name": name, "type": "textinput", "value": value}
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return {"name": name, "type": "select", "multiple": True, "value": value}
    return unsupported(name, "the value of %s is a %s" % (name, type(value).__name__))


def controls_of(source):
    try:
        tree = ast.parse(source)
    except SyntaxError as e:
        fail("The parameters cell is not valid Python: %s", e)
    found = []
    for statement in tree.body:
        if isinstance(statement, ast.Assign):
            targets, value = statement.targets, statement.value
        elif isinstance(statement, ast.AnnAssign) and statement.value is not None:
            targets, value = [statement.target], statement.value
        else:
            continue
        for target in targets:
            if isinstance(target, ast.Name):
                found.append(control(target.id, value))
    return found


def write_atomically(directory, data):
    fd, tmp = tempfile.mkstemp(prefix=".controls-", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, os.path.join(directory, CONTROLS_FILE))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def main():
    try:
        request = json.load(sys.stdin)
    except ValueError as e:
        fail("Unable to read the extraction input: %s", e)
    output_dir = request.get("OutputDir") or "."
    entrypoint = request.get("JupyterFile") or ""
    relative = os.path.normpath(entrypoint)
    if not entrypoint or os.path.isabs(relative) or relative.split(os.sep)[0] == "..":
        fail("The notebook %r is not a file of the bundle", entrypoint)
    path = os.path.join(output_dir, relative)
    try:
        with open(path, encoding="utf-8") as f:
            notebook = json.load(f)
    except (OSError, ValueError) as e:
        fail("Unable to read the notebook %s: %s", entrypoint, e)
    source = parameters_cell(notebook)
    parameters = [] if source is None else controls_of(source)
    if source is None:
        say("The notebook %s has no cell tagged parameters", entrypoint)
    generated = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    data = json.dumps({"version": FORMAT_VERSION, "parameters": parameters, "generated": generated})
    write_atomically(output_dir, data)
    say("Extracted %d parameters from %s", len(parameters), entrypoint)


if __name__ == "__main__":
    main()
