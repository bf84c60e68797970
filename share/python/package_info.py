"""Reports the packaging tools of the interpreter that runs it.

Prints one JSON object: {"errors": [...], "exec_dir": "...",
"setuptools": "x.y.z", "pip": "x.y.z"}. A tool that is not installed gives
"". Problems go into "errors" and the exit status stays 0, so the server can
report them together with the interpreter's path. Standard library only.
"""

import json
import os
import sys


def tool_version(name, errors):
    # Reading the installed metadata avoids importing the tool itself, which
    # can print warnings or fail on a half-broken installation.
    try:
        from importlib import metadata
    except ImportError:
        metadata = None
    if metadata is not None:
        try:
            version = metadata.version(name)
        except metadata.PackageNotFoundError:
            return ""
        except Exception as exc:  # broken metadata: report it, keep going
            errors.append("could not read the version of %s: %s" % (name, exc))
            return ""
        # Metadata without a Version field gives None, which must not reach
        # the server as a JSON null.
        return str(version) if version else ""
    try:
        module = __import__(name)
    except ImportError:
        return ""
    except Exception as exc:
        errors.append("could not import %s: %s" % (name, exc))
        return ""
    return str(getattr(module, "__version__", ""))


def main():
    errors = []
    executable = sys.executable or ""
    exec_dir = os.path.dirname(executable)
    if not exec_dir:
        errors.append("could not determine the interpreter's executable")
    info = {
        "errors": errors,
        "exec_dir": exec_dir,
        "setuptools": tool_version("setuptools", errors),
        "pip": tool_version("pip", errors),
    }
    sys.stdout.write(json.dumps(info, separators=(",", ":")))
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
