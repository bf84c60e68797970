"""Lists what a process listens on (TCP ports in its own network, Unix
socket paths) and tries each as another account, every way in: from every
address of this host, through /proc/PID/root for the Unix sockets, and by
entering the process's network namespace (alone, and with its user
namespace, as `nsenter -U -n --preserve-credentials` does):
`child_probe.py PID ACCOUNT` prints {"sockets": [...], "answered": [...]}
as JSON, `child_probe.py runners ACCOUNT [UNDER]` a list of those for the
children of every runner (working below UNDER). ACCOUNT "same" is the
child's own, tried from outside its sandbox as another item's content
would. `child_probe.py outbound UNDER HOST:PORT BASE` reaches out from the
network of each runner's child as its account: a line from HOST:PORT, and
the status of the server's /__api__/v1/user with the child's own key
(HALYARD_SERVER, else BASE). The tests use it to show that nothing but the
runner reaches a child framework, and that the child reaches out. Standard
library only; needs root."""

import ctypes
import json
import os
import pwd
import socket
import subprocess
import sys


def socket_inodes(pid):
    out = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            out.add(target[8:-1])
    return out


def tcp_listeners(pid="self"):
    """(port, socket inode) of every TCP socket listening in pid's network."""
    for name in ("tcp", "tcp6"):
        with open("/proc/%s/net/%s" % (pid, name)) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A":
                    yield int(cols[1].rsplit(":", 1)[1], 16), cols[9]


def listening(pid):
    """(TCP ports, Unix socket paths) pid listens on, read from its own
    view of the network."""
    inodes = socket_inodes(pid)
    ports = {port for port, inode in tcp_listeners(pid) if inode in inodes}
    paths = set()
    with open("/proc/%d/net/unix" % pid) as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if len(cols) >= 8 and cols[6] in inodes and cols[7].startswith("/"):
                paths.add(cols[7])
    return sorted(ports), sorted(paths)


def holders(inodes):
    """The processes holding any of the sockets inodes."""
    out = set()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if socket_inodes(int(name)) & inodes:
                    out.add(int(name))
            except OSError:
                continue
    return out


def family(pid):
    """The process that started pid (its runner) and all that descends
    from it: the child, its sandbox and the sandbox's network helper."""
    with open("/proc/%d/stat" % pid) as f:
        root = int(f.read().rsplit(")", 1)[1].split()[1])
    out, todo = {root}, [root]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    kids = [int(c) for c in f.read().split()]
            except OSError:
                continue
            for c in kids:
                if c not in out:
                    out.add(c)
                    todo.append(c)
    return out


def by_chance(entry, kin):
    """Whether a host address's answer came from a stranger's listener that
    happens to have the child's port number in this host's network (another
    program's port, beside tests running at once), not from the child's
    family."""
    host, sep, port = entry.rpartition(":")
    if entry.startswith("/") or not sep or not port.isdigit():
        return False
    inodes = {inode for p, inode in tcp_listeners() if p == int(port)}
    return bool(inodes) and not holders(inodes) & kin


def host_addresses():
    out = {"127.0.0.1", "::1", "0.0.0.0"}
    try:
        out.update(socket.gethostbyname_ex(socket.gethostname())[2])
    except OSError:
        pass
    return sorted(out)


CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000


def setns(path, kind):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, kind) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    finally:
        os.close(fd)


def entered(pid, ports, namespaces):
    """Whether a child of ours that enters pid's namespaces (the last one
    the network) reaches one of its ports on its loopback."""
    child = os.fork()
    if child == 0:
        code = 1
        try:
            for name, kind in namespaces:
                setns("/proc/%d/ns/%s" % (pid, name), kind)
            for port in ports:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    code = 0
                except OSError:
                    pass
        except OSError:
            pass
        os._exit(code)
    return os.waitpid(child, 0)[1] == 0


def attempt(ports, paths, hosts, pid=None):
    answered = []
    for host in hosts:
        for port in ports:
            try:
                socket.create_connection((host, port), timeout=1).close()
                answered.append("%s:%d" % (host, port))
            except OSError:
                pass
    for path in paths:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            answered.append(path)
        except OSError:
            pass
        finally:
            s.close()
    if pid is None:
        return answered
    for path in paths:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect("/proc/%d/root%s" % (pid, path))
            answered.append("/proc/%d/root%s" % (pid, path))
        except OSError:
            pass
        finally:
            s.close()
    if ports:
        if entered(pid, ports, [("net", CLONE_NEWNET)]):
            answered.append("setns net")
        if entered(pid, ports, [("user", CLONE_NEWUSER), ("net", CLONE_NEWNET)]):
            answered.append("setns user+net")
    return answered


def ids(pid, account):
    """(uid, gid) of account, or of pid's own account for "same"."""
    if account != "same":
        user = pwd.getpwnam(account)
        return user.pw_uid, user.pw_gid
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["Uid"].split()[0]), int(fields["Gid"].split()[0])


def runs_under(pid, under):
    """Whether the runner pid works below the folder under (its working
    directory or its TMPDIR), as the runners of one server do."""
    prefix = under.rstrip("/") + "/"
    try:
        if os.readlink("/proc/%s/cwd" % pid).startswith(prefix):
            return True
        with open("/proc/%s/environ" % pid, "rb") as f:
            env = f.read().split(b"\0")
    except OSError:
        return False
    return any(e.startswith(b"TMPDIR=" + prefix.encode()) for e in env)


def runner_children(under=None):
    """The children of every runner process on this host, or of those
    working below under."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
            # The interpreter running the runner, not the helpers that name it.
            if len(argv) < 2 or not argv[1].endswith(b"/run_app.py") or \
                    not os.path.basename(argv[0]).startswith(b"python"):
                continue
            if under and not runs_under(name, under):
                continue
            with open("/proc/%s/task/%s/children" % (name, name)) as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            continue
    return out


def probe(pid, account):
    ports, paths = listening(pid)
    hosts = host_addresses()
    uid, gid = ids(pid, account)

    def become():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--attempt",
                          json.dumps([ports, paths, hosts, pid])],
                         capture_output=True, preexec_fn=become, timeout=120, check=True)
    sockets = ["%s:%d" % (h, p) for h in hosts for p in ports] + paths
    kin = family(pid)
    answered = [a for a in json.loads(out.stdout) if not by_chance(a, kin)]
    return {"sockets": sockets, "answered": answered}


def environ(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(e.decode().partition("=")[::2] for e in f.read().split(b"\0") if e)


def reach_out(host_port, url, key):
    """From where we are: the line the host's listener sends, and the
    status of url with key."""
    import urllib.error
    import urllib.request
    out = {}
    host, _, port = host_port.rpartition(":")
    try:
        with socket.create_connection((host, int(port)), timeout=5) as c:
            out["line"] = c.makefile().readline().strip()
    except OSError as e:
        out["line"] = "%s: %s" % (type(e).__name__, e)
    try:
        req = urllib.request.Request(url, headers={"Authorization": "Key " + key})
        out["api"] = urllib.request.urlopen(req, timeout=5).status
    except urllib.error.HTTPError as e:
        out["api"] = e.code
    except OSError as e:
        out["api"] = "%s: %s" % (type(e).__name__, e)
    return out


def outbound(pid, host_port, base):
    env = environ(pid)
    server = (env.get("HALYARD_SERVER") or base).rstrip("/")
    uid, gid = ids(pid, "same")

    def become():
        setns("/proc/%d/ns/net" % pid, CLONE_NEWNET)
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--reach", host_port,
                           server + "/__api__/v1/user", env.get("HALYARD_API_KEY", "")],
                          capture_output=True, preexec_fn=become, timeout=60)
    return json.loads(done.stdout) if done.returncode == 0 else {"error": done.stderr.decode()}


if __name__ == "__main__":
    if sys.argv[1] == "--attempt":
        print(json.dumps(attempt(*json.loads(sys.argv[2]))))
    elif sys.argv[1] == "--reach":
        print(json.dumps(reach_out(*sys.argv[2:5])))
    elif sys.argv[1] == "outbound":
        print(json.dumps([outbound(pid, sys.argv[3], sys.argv[4]) for pid in runner_children(sys.argv[2])]))
    elif sys.argv[1] == "runners":
        under = sys.argv[3] if len(sys.argv) > 3 else None
        print(json.dumps([probe(pid, sys.argv[2]) for pid in runner_children(under)]))
    else:
        print(json.dumps(probe(int(sys.argv[1]), sys.argv[2])))
