"""Builds the Python environment of the bundle in the working directory.

Reads the build description as JSON on standard input and writes progress
to standard output. Environments are shared between bundles: each lives in
<cache>/pip/<python version>/<hash of the requirements>, is built under
_build/ and renamed into place, and is linked from <bundle>/python/env.
Exit status 16 means this interpreter is not the version the server expects.
"""

import fcntl
import hashlib
import json
import os
import platform
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

VERSION_MISMATCH = 16
# Content that runs as an account of its own in the shared group uses the
# environments this account builds: the group reads and enters all of them,
# whatever mask the server gave the build.
SHARED_MASK = 0o027
NOT_ENVIRONMENTS = "_"
SKIPPED_DISTRIBUTIONS = {"pip", "setuptools", "wheel", "distribute"}


def say(fmt, *args):
    sys.stdout.write((fmt % args if args else fmt) + "\n")
    sys.stdout.flush()


class BuildError(Exception):
    pass


def normalise(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def inside(path, root):
    real = os.path.realpath(path)
    root = os.path.realpath(root)
    return real == root or real.startswith(root + os.sep)


NAME_RE = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)")


def looks_like_path(req):
    if "://" in req:
        return False
    return req.startswith((".", "/", "~")) or "/" in req.split(";")[0].split("@")[0] or os.sep in req


def read_requirements(path, bundle, seen, constraints):
    """The requirement lines of path and the files it includes, in order."""
    if not inside(path, bundle):
        raise BuildError("The package file %s is outside the bundle" % os.path.relpath(path, bundle))
    real = os.path.realpath(path)
    if real in seen:
        return []
    seen.add(real)
    lines = []
    with open(real, encoding="utf-8") as f:
        text = re.sub(r"\\\n", "", f.read())
    for raw in text.splitlines():
        line = re.sub(r"(^|\s)#.*$", "", raw).strip()
        if not line:
            continue
        m = re.match(r"^(-r|--requirement|-c|--constraint)(\s+|=)(.+)$", line)
        if m:
            target = os.path.join(os.path.dirname(real), m.group(3).strip())
            if m.group(1) in ("-r", "--requirement"):
                lines.extend(read_requirements(target, bundle, seen, constraints))
            else:
                if not inside(target, bundle):
                    raise BuildError("The constraints file %s is outside the bundle" % m.group(3).strip())
                constraints.append(os.path.realpath(target))
            continue
        if line.startswith("-"):
            # Indexes and options come from the server's own pip settings.
            say("Ignoring package file option: %s", line)
            continue
        if looks_like_path(line):
            target = os.path.join(bundle, os.path.expanduser(line.split(";")[0].strip()))
            if not inside(target, bundle):
                raise BuildError("The requirement %s refers to a location outside the bundle" % line)
        lines.append(line)
    return lines


def requirement_name(line):
    m = NAME_RE.match(line)
    return normalise(m.group(1)) if m and not looks_like_path(line) else ""


def choose_manager(conf):
    wanted = conf.get("PackageManager") or conf.get("DefaultPackageManager") or "pip"
    allowed = conf.get("ServerAllowsUv") and conf.get("ManifestAllowsUv") is not False
    if wanted == "uv" and allowed:
        say("uv was requested but is not available on this server; using pip")
    elif wanted not in ("pip", "uv"):
        say("Unknown package manager %s; using pip", wanted)
    return "pip"


# How long an environment's interpreter may take to start before the build
# stops waiting for it.
INTERPRETER_START_LIMIT = 60


def interpreter_runs(env_dir):
    """False when the interpreter cannot start or fails. One still starting
    after the limit is slow, not broken: a loaded host or a cold file system
    is no reason to rebuild what works."""
    py = os.path.join(env_dir, "bin", "python")
    try:
        return subprocess.run([py, "-c", "pass"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=INTERPRETER_START_LIMIT).returncode == 0
    except subprocess.TimeoutExpired:
        say("The interpreter of %s took more than %d seconds to start; keeping it", env_dir,
            INTERPRETER_START_LIMIT)
        return True
    except OSError:
        return False


def run(cmd, env):
    sys.stdout.flush()
    proc = subprocess.run(cmd, stdout=sys.stdout, stderr=subprocess.STDOUT, env=env)
    if proc.returncode != 0:
        raise BuildError("%s exited with status %d" % (os.path.basename(cmd[0]) + " " + " ".join(cmd[1:3]),
                                                      proc.returncode))


def replace_text(path, old, new):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return
    if old.encode() in data:
        with open(path, "wb") as f:
            f.write(data.replace(old.encode(), new.encode()))


def retarget_scripts(env_dir, final_dir):
    # Scripts name the directory they were made in; they must name the final one.
    bindir = os.path.join(env_dir, "bin")
    for name in os.listdir(bindir):
        path = os.path.join(bindir, name)
        if os.path.isfile(path) and not os.path.islink(path):
            replace_text(path, env_dir, final_dir)
    replace_text(os.path.join(env_dir, "pyvenv.cfg"), env_dir, final_dir)


def open_to_group(path):
    """Gives the group read, and search or run where the owner has it."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return
    mode = stat.S_IMODE(st.st_mode)
    want = mode | 0o040 | ((mode & 0o100) >> 3)
    if want != mode:
        os.chmod(path, want)


def open_tree_to_group(root):
    for top, _, files in os.walk(root):
        open_to_group(top)
        for name in files:
            open_to_group(os.path.join(top, name))


def open_levels_to_group(top, bottom):
    """Opens top and each level below it down to bottom."""
    path = top
    levels = [top]
    for part in os.path.relpath(bottom, top).split(os.sep):
        if part != ".":
            path = os.path.join(path, part)
            levels.append(path)
    for level in levels:
        try:
            open_to_group(level)
        except PermissionError:
            say("Cannot open %s to the group of content accounts", level)


def build_into(work, final, reqs, constraints, conf, inp, env):
    os.chmod(work, 0o750)
    args = [sys.executable, "-m", "venv"]
    if not reqs:
        args.append("--without-pip")
    if inp.get("Externals"):
        args.append("--system-site-packages")
    run(args + [work], env)
    if reqs:
        reqfile = os.path.join(work, "halyard-requirements.txt")
        with open(reqfile, "w", encoding="utf-8") as f:
            f.write("\n".join(reqs) + "\n")
        cmd = [os.path.join(work, "bin", "python"), "-m", "pip", "install", "--no-input",
               "--disable-pip-version-check", "-r", reqfile]
        for c in constraints:
            cmd += ["-c", c]
        run(cmd, env)
        os.unlink(reqfile)
    retarget_scripts(work, final)


def write_atomic(path, text):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


def link_atomic(target, path):
    tmp = "%s.tmp-%d" % (path, os.getpid())
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(target, tmp)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    os.replace(tmp, path)


FREEZE = r"""
import importlib.metadata as md, sys, os
prefix = os.path.realpath(sys.prefix)
rows = {}
for d in md.distributions():
    loc = os.path.realpath(str(d.locate_file("")))
    if loc.startswith(prefix + os.sep) and d.metadata["Name"]:
        rows[d.metadata["Name"]] = d.version
for n in sorted(rows, key=str.lower):
    print("%s==%s" % (n, rows[n]))
"""


def freeze(env_dir):
    out = subprocess.run([os.path.join(env_dir, "bin", "python"), "-c", FREEZE], capture_output=True,
                         text=True, check=True).stdout
    return [l for l in out.splitlines() if normalise(l.split("==")[0]) not in SKIPPED_DISTRIBUTIONS]


def open_lock(path):
    """A descriptor on the lock file, made when missing, and whether it may
    be written. A file another account left (a build that ran as someone
    else) opens for reading only, which is all an flock needs."""
    try:
        return os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644), True
    except PermissionError:
        return os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC), False


def replace_lock(path, held):
    """A file of our own in place of the one held, locked before it takes
    the name so that the lock never lapses, and whether it may be written:
    held itself, read-only, when the directory refuses the new file."""
    try:
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".build.lock-")
    except OSError:
        return held, False
    try:
        os.fchmod(fd, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.replace(tmp, path)
    except OSError:
        os.close(fd)
        os.unlink(tmp)
        return held, False
    os.close(held)
    return fd, True


def take_lock(path, max_wait):
    """Holds the bundle's build lock: an flock on path, which the kernel
    drops when its holder ends, however it ends and in whatever process
    namespace it ran, so a lock file left behind never holds a build.
    Returns the descriptor that holds it."""
    deadline = time.monotonic() + max_wait
    announced = False
    while True:
        try:
            fd, writable = open_lock(path)
        except OSError as e:
            raise BuildError("Cannot open the build lock %s: %s" % (path, e.strerror))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            if time.monotonic() >= deadline:
                raise BuildError("Another build of this bundle's environment still holds %s after %d seconds"
                                 % (path, max_wait))
            if not announced:
                say("Waiting for another build of this bundle's environment to finish")
                announced = True
            time.sleep(0.5)
            continue
        # Its last holder may have removed the file between our open and
        # our lock: a lock on a removed file holds nothing.
        try:
            st = os.stat(path, follow_symlinks=False)
            held = os.fstat(fd)
            current = (st.st_dev, st.st_ino) == (held.st_dev, held.st_ino)
        except FileNotFoundError:
            current = False
        if not current:
            os.close(fd)
            continue
        if os.fstat(fd).st_size > 0 or not writable:
            say("Replacing stale build lock %s", path)
        if not writable:
            fd, writable = replace_lock(path, fd)
        if writable:
            os.ftruncate(fd, 0)
            # For people reading the file; the lock itself is the flock.
            os.pwrite(fd, b"%d %d\n" % (os.getpid(), int(time.time())), 0)
        return fd


def release_lock(fd, path):
    # Removed while still held, so that a waiter never takes a removed file.
    # A directory that refuses it leaves the file, which holds nothing.
    try:
        os.unlink(path)
    except (FileNotFoundError, PermissionError):
        pass
    os.close(fd)


def main():
    os.umask(SHARED_MASK)
    inp = json.load(sys.stdin)
    want = inp.get("PyVersion", "")
    have = platform.python_version()
    if have != want:
        say("This Python is version %s, not the expected %s", have, want)
        return VERSION_MISMATCH

    conf = inp.get("PackageManagerConf") or {}
    choose_manager(conf)
    bundle = os.getcwd()
    pydir = os.path.join(bundle, "python")
    os.makedirs(pydir, exist_ok=True)
    lock = os.path.join(pydir, "build.lock")
    try:
        held = take_lock(lock, int(inp.get("MaxEnvironmentBuildDuration") or 1200))
    except BuildError as e:
        say("ERROR: %s", e)
        return 1
    try:
        return build(inp, conf, bundle, pydir)
    except BuildError as e:
        say("ERROR: %s", e)
        return 1
    finally:
        release_lock(held, lock)


def build(inp, conf, bundle, pydir):
    pkgfile = conf.get("RequiredPackagesFile") or "requirements.txt"
    path = os.path.join(bundle, pkgfile)
    constraints = []
    reqs = []
    if not inside(path, bundle):
        raise BuildError("The package file %s is outside the bundle" % pkgfile)
    if os.path.lexists(path):
        reqs = read_requirements(path, bundle, set(), constraints)
        say("Using package file %s", pkgfile)
    else:
        say("No package file %s; the environment gets no packages", pkgfile)

    prohibited = {normalise(p) for p in conf.get("ProhibitedPackages") or []}
    externals = {normalise(p) for p in inp.get("Externals") or []}
    kept = []
    for line in reqs:
        name = requirement_name(line)
        if name in prohibited:
            say("Skipping prohibited package %s", name)
        elif name in externals:
            say("Skipping %s: the server's Python provides it", name)
        else:
            kept.append(line)

    key = "\n".join([want_version(inp), "externals" if externals else ""] + kept)
    for c in constraints:
        with open(c, "rb") as f:
            key += "\n-c " + hashlib.sha256(f.read()).hexdigest()
    digest = hashlib.sha256(key.encode()).hexdigest()[:32]

    env = dict(os.environ)
    env["PIP_CACHE_DIR"] = conf.get("PackageCacheDir") or ""
    if not env["PIP_CACHE_DIR"]:
        env["PIP_NO_CACHE_DIR"] = "1"
    for k, v in (("HTTP_PROXY", inp.get("HTTPProxy")), ("HTTPS_PROXY", inp.get("HTTPSProxy"))):
        if v:
            env[k] = env[k.lower()] = v
    if inp.get("CompilationConcurrency"):
        env["MAKEFLAGS"] = "-j%d" % int(inp["CompilationConcurrency"])

    link = os.path.join(pydir, "env")
    if inp.get("EnvironmentCacheEnabled", True):
        base = os.path.join(inp["EnvironmentCacheDir"], "pip", want_version(inp))
        final = os.path.join(base, digest)
        os.makedirs(os.path.join(base, NOT_ENVIRONMENTS + "build"), exist_ok=True)
        # Levels made under an older, private mask.
        open_levels_to_group(inp["EnvironmentCacheDir"], base)
        if os.path.isdir(final) and interpreter_runs(final):
            say("Reusing environment %s", final)
            if stat.S_IMODE(os.stat(final).st_mode) & 0o050 != 0o050:
                open_tree_to_group(final)
            # The environment janitor spares what was touched within 48 hours.
            os.utime(final)
        else:
            if os.path.isdir(final):
                say("Environment %s no longer runs; rebuilding it", final)
            work = tempfile.mkdtemp(prefix=digest + "-", dir=os.path.join(base, NOT_ENVIRONMENTS + "build"))
            try:
                build_into(work, final, kept, constraints, conf, inp, env)
                replace_broken(final)
                try:
                    os.rename(work, final)
                except OSError:
                    # Another build of the same requirements got there first.
                    say("Environment %s was built meanwhile; using it", final)
            finally:
                if os.path.isdir(work):
                    shutil.rmtree(work, ignore_errors=True)
        link_atomic(final, link)
    else:
        final = link
        work = tempfile.mkdtemp(prefix=NOT_ENVIRONMENTS + "build-", dir=pydir)
        try:
            build_into(work, final, kept, constraints, conf, inp, env)
            if os.path.lexists(final):
                if os.path.islink(final) or not os.path.isdir(final):
                    os.unlink(final)
                else:
                    shutil.rmtree(final)
            os.rename(work, final)
        finally:
            if os.path.isdir(work):
                shutil.rmtree(work, ignore_errors=True)
        say("Built environment %s", final)

    frozen = freeze(final)
    write_atomic(os.path.join(pydir, "environment-freeze.txt"), "\n".join(frozen) + ("\n" if frozen else ""))
    write_atomic(os.path.join(pydir, "requirements.txt.lock"),
                 "# Installed from %s for Python %s\n" % (pkgfile, want_version(inp)) +
                 "".join(line + "\n" for line in kept))
    say("Environment ready with %d packages", len(frozen))
    check = inp.get("SystemCheck") or []
    if check:
        run_system_check(check, final)
    return 0


def run_system_check(check, envdir):
    """Runs a system check's script with its arguments in the new
    environment: a .py script under the environment's interpreter, any other
    with bash. Its output becomes the build's; a failure fails the build."""
    script, args = check[0], check[1:]
    if script.endswith(".py"):
        cmd = [os.path.join(envdir, "bin", "python"), script] + args
    else:
        cmd = ["bash", script] + args
    say("Running system check %s", script)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in r.stdout.splitlines():
        say("%s", line)
    if r.returncode != 0:
        raise BuildError("System check %s failed with status %d" % (script, r.returncode))


def want_version(inp):
    return inp.get("PyVersion", "")


def replace_broken(final):
    # Only an environment whose interpreter no longer runs is moved aside.
    if os.path.isdir(final) and not interpreter_runs(final):
        aside = final + ".broken-%d" % os.getpid()
        os.rename(final, os.path.join(os.path.dirname(final), NOT_ENVIRONMENTS + os.path.basename(aside)))
        shutil.rmtree(os.path.join(os.path.dirname(final), NOT_ENVIRONMENTS + os.path.basename(aside)),
                      ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
