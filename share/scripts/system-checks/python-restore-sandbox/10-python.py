"""The installation runs and every external package imports.

Arguments: the installation's executable, whether environment management is
on ("true" or "false"), and the external packages joined with ",".
"""
import subprocess
import sys


def main(argv):
    if len(argv) < 2:
        print("No Python executable given")
        return 1
    exe = argv[1]
    try:
        out = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        print("Cannot run %s: %s" % (exe, e))
        return 1
    print("%s: %s" % (exe, (out.stdout + out.stderr).strip()))
    if out.returncode != 0:
        return 1
    externals = [p for p in (argv[3] if len(argv) > 3 else "").split(",") if p]
    failed = 0
    for name in externals:
        r = subprocess.run([exe, "-c", "import " + name], capture_output=True, text=True, timeout=60)
        if r.returncode == 0:
            print("import %s: ok" % name)
        else:
            print("import %s failed: %s" % (name, r.stderr.strip()))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
