#!/usr/bin/python3
"""A small stand-in for a cluster's API server, for tests.

Speaks the REST and watch wire of jobs, pods, services, endpoint slices,
service accounts and nodes (JSON only), follows pod logs, and serves attach
and exec over websockets ("v5.channel.k8s.io", "v4.channel.k8s.io" too).
Its kubelet stand-in (--kubelet) makes one pod per Job and runs the pod's
first container command as a local process: the attachment is its standard
input, its output is the log, exec of "kill -N 1" signals it, and its exit
is recorded in the pod's status; a ready endpoint on 127.0.0.1 is published
for each Service selecting the pod.

With --image-map FILE (JSON: an image pattern, as fnmatch reads it, to a
map of program paths inside that image to programs of this host) a pod
of a matching image runs those programs in their place. No mount is made:
the program finds each of the pod's host-path mounts in FAKE_KUBELET_MOUNTS
(JSON list of mountPath, hostPath, readOnly) and the image in
FAKE_KUBELET_IMAGE.

Prints "PORT <n>" on standard output once it listens; ends when its
standard input closes. Test controls live under /fake/.
"""

import argparse
import base64
import copy
import fnmatch
import hashlib
import json
import os
import random
import re
import shlex
import signal
import socket
import string
import struct
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

# (group path, plural) -> (kind, apiVersion, namespaced)
RESOURCES = {
    ("api/v1", "pods"): ("Pod", "v1", True),
    ("api/v1", "services"): ("Service", "v1", True),
    ("api/v1", "serviceaccounts"): ("ServiceAccount", "v1", True),
    ("api/v1", "nodes"): ("Node", "v1", False),
    ("apis/batch/v1", "jobs"): ("Job", "batch/v1", True),
    ("apis/discovery.k8s.io/v1", "endpointslices"): ("EndpointSlice", "discovery.k8s.io/v1", True),
}
GROUP_OF = {plural: group for (group, plural) in RESOURCES}
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC11B85"


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def parse_selector(text):
    """Label selector text as a list of (op, key, value)."""
    reqs = []
    for part in [p.strip() for p in (text or "").split(",") if p.strip()]:
        m = re.match(r"^([^!=\s]+)\s*(==|=|!=)\s*(.*)$", part)
        if m:
            op = "!=" if m.group(2) == "!=" else "="
            reqs.append((op, m.group(1), m.group(3).strip()))
        elif part.startswith("!"):
            reqs.append(("!", part[1:].strip(), None))
        else:
            reqs.append(("exists", part, None))
    return reqs


def selector_matches(reqs, labels):
    labels = labels or {}
    for op, key, value in reqs:
        if op == "=" and labels.get(key) != value:
            return False
        if op == "!=" and labels.get(key) == value:
            return False
        if op == "exists" and key not in labels:
            return False
        if op == "!" and key in labels:
            return False
    return True


def status_body(code, reason, message, name=None, kind=None):
    body = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
            "message": message, "reason": reason, "code": code}
    if name is not None:
        body["details"] = {"name": name, "kind": kind}
    return body


class APIFailure(Exception):
    def __init__(self, code, reason, message, name=None, kind=None):
        super().__init__(message)
        self.code = code
        self.body = status_body(code, reason, message, name, kind)


class Cluster:
    """The stored objects, their history for watches, and the pods' processes."""

    def __init__(self, kubelet, image_map=None):
        self.image_map = image_map or {}
        self.lock = threading.Condition()
        self.rv = 100
        self.objects = {plural: {} for (_, plural) in RESOURCES}
        self.history = {plural: [] for (_, plural) in RESOURCES}
        self.compacted = 0
        self.watch_epoch = 0
        self.requests = {}
        self.denied = set()
        self.attached = {}
        self.logs = {}
        self.procs = {}
        self.kubelet = kubelet

    # Objects and events; the caller holds the lock.
    def _emit(self, plural, kind, obj):
        self.history[plural].append((int(obj["metadata"]["resourceVersion"]), kind, copy.deepcopy(obj)))
        self.lock.notify_all()

    def _bump(self, obj):
        self.rv += 1
        obj["metadata"]["resourceVersion"] = str(self.rv)

    def put(self, plural, obj):
        """Creates or replaces obj as given (status included)."""
        with self.lock:
            meta = obj.setdefault("metadata", {})
            kind, api_version, namespaced = RESOURCES[(GROUP_OF[plural], plural)]
            obj.setdefault("kind", kind)
            obj.setdefault("apiVersion", api_version)
            if namespaced:
                meta.setdefault("namespace", "default")
            key = (meta.get("namespace", ""), meta["name"])
            old = self.objects[plural].get(key)
            meta.setdefault("uid", old["metadata"]["uid"] if old else str(uuid.uuid4()))
            meta.setdefault("creationTimestamp", now_text())
            self._bump(obj)
            self.objects[plural][key] = obj
            self._emit(plural, "MODIFIED" if old else "ADDED", obj)
            return copy.deepcopy(obj)

    def remove(self, plural, ns, name):
        with self.lock:
            obj = self.objects[plural].pop((ns, name), None)
            if obj is None:
                return None
            self._bump(obj)
            self._emit(plural, "DELETED", obj)
        if plural == "pods":
            self._stop_process(name)
        for (p2, owned) in self.owned_by(obj["metadata"]["uid"]):
            self.remove(p2, owned["metadata"].get("namespace", ""), owned["metadata"]["name"])
        return obj

    def owned_by(self, uid):
        with self.lock:
            out = []
            for plural, objs in self.objects.items():
                for o in objs.values():
                    if any(r.get("uid") == uid for r in o["metadata"].get("ownerReferences", [])):
                        out.append((plural, copy.deepcopy(o)))
            return out

    def get(self, plural, ns, name):
        with self.lock:
            o = self.objects[plural].get((ns, name))
            return copy.deepcopy(o) if o else None

    def list(self, plural, ns, selector, field):
        reqs = parse_selector(selector)
        with self.lock:
            items = [copy.deepcopy(o) for (k, o) in sorted(self.objects[plural].items())
                     if (ns is None or k[0] == ns) and selector_matches(reqs, o["metadata"].get("labels"))
                     and (not field or field == "metadata.name=" + k[1])]
            return items, str(self.rv)

    # The kubelet stand-in.
    def create(self, plural, ns, obj):
        meta = obj.setdefault("metadata", {})
        if not meta.get("name"):
            if not meta.get("generateName"):
                raise APIFailure(422, "Invalid", "name or generateName is required")
            meta["name"] = meta["generateName"] + "".join(random.choice("bcdfghjklmnpqrstvwxz2456789") for _ in range(5))
        kind = RESOURCES[(GROUP_OF[plural], plural)][0]
        if self.get(plural, ns, meta["name"]):
            raise APIFailure(409, "AlreadyExists", '%s "%s" already exists' % (plural, meta["name"]), meta["name"], plural)
        if ns is not None:
            meta["namespace"] = ns
        meta.pop("resourceVersion", None)
        meta["uid"] = str(uuid.uuid4())
        if plural == "jobs":
            uid = meta["uid"]
            spec = obj.setdefault("spec", {})
            spec["selector"] = {"matchLabels": {"batch.kubernetes.io/controller-uid": uid}}
            tmeta = spec.setdefault("template", {}).setdefault("metadata", {})
            tlabels = tmeta.setdefault("labels", {})
            tlabels["batch.kubernetes.io/controller-uid"] = uid
            tlabels["batch.kubernetes.io/job-name"] = meta["name"]
            obj.setdefault("status", {})
        if plural == "services":
            spec = obj.setdefault("spec", {})
            spec.setdefault("type", "ClusterIP")
            spec["clusterIP"] = "10.96.%d.%d" % (random.randint(0, 255), random.randint(1, 254))
            for p in spec.setdefault("ports", []):
                p.setdefault("protocol", "TCP")
                p.setdefault("targetPort", p.get("port"))
                if spec["type"] == "NodePort":
                    p.setdefault("nodePort", random.randint(30000, 32767))
        created = self.put(plural, obj)
        if plural == "jobs" and self.kubelet:
            threading.Thread(target=self._run_job_pod, args=(created,), daemon=True).start()
        if plural == "services":
            self._publish_endpoints()
        return created

    def _run_job_pod(self, job):
        ns = job["metadata"]["namespace"]
        tmpl = job["spec"]["template"]
        labels = dict(tmpl["metadata"].get("labels", {}))
        pod = {"metadata": {"name": job["metadata"]["name"] + "-" + "".join(random.choice(string.ascii_lowercase) for _ in range(5)),
                            "namespace": ns, "labels": labels,
                            "ownerReferences": [{"apiVersion": "batch/v1", "kind": "Job", "name": job["metadata"]["name"],
                                                 "uid": job["metadata"]["uid"], "controller": True}]},
               "spec": copy.deepcopy(tmpl.get("spec", {})),
               "status": {"phase": "Pending"}}
        pod["spec"]["nodeName"] = "fake-node"
        name = pod["metadata"]["name"]
        self.put("pods", pod)
        containers = pod["spec"].get("containers", [])
        if not containers:
            return
        c = containers[0]
        argv = list(c.get("command", [])) + list(c.get("args", []))
        env = dict(os.environ)
        for e in c.get("env", []):
            env[e["name"]] = e.get("value", "")
        argv = self._image_programs(pod["spec"], c, argv, env)
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    cwd=c.get("workingDir") or None, env=env, start_new_session=True)
        except OSError as e:
            self._pod_status(ns, name, "Failed", c["name"], {"terminated": {"exitCode": 128, "reason": "StartError", "message": str(e)}})
            return
        with self.lock:
            self.procs[name] = proc
            self.logs[name] = b""
        self._pod_status(ns, name, "Running", c["name"], {"running": {"startedAt": now_text()}}, ip="127.0.0.1")
        self._publish_endpoints()
        while True:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            with self.lock:
                self.logs[name] = self.logs.get(name, b"") + chunk
                self.lock.notify_all()
        code = proc.wait()
        if code < 0:
            code = 128 - code
        with self.lock:
            self.procs.pop(name, None)
            self.lock.notify_all()
        self._pod_status(ns, name, "Succeeded" if code == 0 else "Failed", c["name"],
                         {"terminated": {"exitCode": code, "reason": "Completed" if code == 0 else "Error"}})
        self._publish_endpoints()

    def _image_programs(self, spec, c, argv, env):
        """The image's own programs replaced by those the map names for it."""
        image = c.get("image", "")
        for pattern, programs in self.image_map.items():
            if not fnmatch.fnmatchcase(image, pattern):
                continue
            hosts = {v["name"]: v["hostPath"]["path"] for v in spec.get("volumes", []) if "hostPath" in v}
            mounts = []
            for m in c.get("volumeMounts", []):
                host = hosts.get(m.get("name"))
                if host is None:
                    continue
                if m.get("subPath"):
                    host = os.path.join(host, m["subPath"])
                mounts.append({"mountPath": m["mountPath"], "hostPath": host, "readOnly": bool(m.get("readOnly"))})
            env["FAKE_KUBELET_IMAGE"] = image
            env["FAKE_KUBELET_MOUNTS"] = json.dumps(mounts)
            return [programs.get(a, a) for a in argv]
        return argv

    def _pod_status(self, ns, name, phase, container, state, ip=None):
        pod = self.get("pods", ns, name)
        if pod is None:
            return
        pod["status"]["phase"] = phase
        if ip:
            pod["status"]["podIP"] = ip
        pod["status"]["containerStatuses"] = [{"name": container, "state": state, "ready": "running" in state}]
        self.put("pods", pod)

    def _stop_process(self, pod_name):
        with self.lock:
            proc = self.procs.get(pod_name)
        if proc is not None and proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass

    def _publish_endpoints(self):
        """One slice per service of the kubelet's pods: ready while the pod runs."""
        if not self.kubelet:
            return
        with self.lock:
            services = [copy.deepcopy(s) for s in self.objects["services"].values()]
            pods = [copy.deepcopy(p) for p in self.objects["pods"].values()]
        for svc in services:
            sel = svc.get("spec", {}).get("selector") or {}
            if not sel:
                continue
            ns = svc["metadata"]["namespace"]
            endpoints = []
            for p in pods:
                if p["metadata"]["namespace"] == ns and selector_matches([("=", k, v) for k, v in sel.items()], p["metadata"].get("labels")):
                    endpoints.append({"addresses": ["127.0.0.1"], "nodeName": p["spec"].get("nodeName"),
                                      "conditions": {"ready": p["status"].get("phase") == "Running"},
                                      "targetRef": {"kind": "Pod", "name": p["metadata"]["name"]}})
            name = svc["metadata"]["name"] + "-fake"
            ports = [{"name": p.get("name", ""), "port": p.get("targetPort", p.get("port")), "protocol": "TCP"}
                     for p in svc["spec"].get("ports", [])]
            old = self.get("endpointslices", ns, name)
            if old and old.get("endpoints") == endpoints and old.get("ports") == ports:
                continue
            self.put("endpointslices", {"metadata": {"name": name, "namespace": ns,
                                                     "labels": {"kubernetes.io/service-name": svc["metadata"]["name"]},
                                                     "ownerReferences": [{"apiVersion": "v1", "kind": "Service", "name": svc["metadata"]["name"],
                                                                          "uid": svc["metadata"]["uid"]}]},
                                        "addressType": "IPv4", "endpoints": endpoints, "ports": ports})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    cluster = None

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.command, self.path))

    def count(self, what):
        with self.cluster.lock:
            self.cluster.requests[what] = self.cluster.requests.get(what, 0) + 1

    def send_json(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        url = urlparse(self.path)
        q = {k: v[-1] for k, v in parse_qs(url.query).items()}
        qs = parse_qs(url.query)
        try:
            if url.path.startswith("/fake/"):
                return self.fake(method, url.path[len("/fake/"):], q)
            if self.headers.get("Authorization") is None and self.server.token:
                raise APIFailure(401, "Unauthorized", "Unauthorized")
            if self.server.token and self.headers.get("Authorization") != "Bearer " + self.server.token:
                raise APIFailure(401, "Unauthorized", "Unauthorized")
            return self.api(method, url.path.strip("/"), q, qs)
        except APIFailure as f:
            self.send_json(f.code, f.body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def parse_path(self, path):
        for (group, plural), (kind, _, namespaced) in RESOURCES.items():
            if not path.startswith(group + "/"):
                continue
            rest = path[len(group) + 1:].split("/")
            ns = None
            if namespaced and len(rest) >= 2 and rest[0] == "namespaces":
                ns, rest = rest[1], rest[2:]
            if not rest or rest[0] != plural:
                continue
            name = rest[1] if len(rest) > 1 else None
            sub = rest[2] if len(rest) > 2 else None
            return plural, kind, ns, name, sub
        if path in ("api", "apis", "version") or path.startswith("api/") or path.startswith("apis/"):
            return None, None, None, path, "discovery"
        raise APIFailure(404, "NotFound", "the server could not find the requested resource")

    def api(self, method, path, q, qs):
        plural, kind, ns, name, sub = self.parse_path(path)
        if sub == "discovery":
            return self.discovery(name)
        watch = q.get("watch") in ("1", "true")
        verb = {"GET": "watch" if watch else ("get" if name else "list"), "POST": "create", "PUT": "update",
                "DELETE": "delete"}[method]
        if sub:
            verb = "%s %s" % (verb, sub)
        self.count("%s %s" % (verb, plural))
        if (verb.split(" ")[0], plural) in self.cluster.denied or (verb, plural) in self.cluster.denied:
            raise APIFailure(403, "Forbidden", '%s is forbidden: cannot %s resource "%s"' % (plural, verb, plural))
        if sub == "log":
            return self.pod_log(ns, name, q)
        if sub in ("attach", "exec"):
            return self.stream(sub, ns, name, q, qs)
        if method == "GET" and watch:
            return self.watch(plural, ns, q)
        if method == "GET" and name:
            obj = self.cluster.get(plural, ns or "", name)
            if obj is None:
                raise APIFailure(404, "NotFound", '%s "%s" not found' % (plural, name), name, plural)
            return self.send_json(200, obj)
        if method == "GET":
            items, rv = self.cluster.list(plural, ns, q.get("labelSelector"), q.get("fieldSelector"))
            return self.send_json(200, {"kind": kind + "List", "apiVersion": RESOURCES[(GROUP_OF[plural], plural)][1],
                                        "metadata": {"resourceVersion": rv}, "items": items})
        if method == "POST" and not name:
            body = json.loads(self.read_body() or b"{}")
            return self.send_json(201, self.cluster.create(plural, ns, body))
        if method == "DELETE" and name:
            body = self.read_body()
            policy = q.get("propagationPolicy") or (json.loads(body).get("propagationPolicy") if body else None)
            obj = self.cluster.remove(plural, ns or "", name)
            if obj is None:
                raise APIFailure(404, "NotFound", '%s "%s" not found' % (plural, name), name, plural)
            with self.cluster.lock:
                self.cluster.requests["delete propagation " + str(policy)] = self.cluster.requests.get("delete propagation " + str(policy), 0) + 1
            return self.send_json(200, obj)
        raise APIFailure(405, "MethodNotAllowed", "the server does not allow this method on the requested resource")

    def discovery(self, path):
        if path == "version":
            return self.send_json(200, {"major": "1", "minor": "28", "gitVersion": "v1.28.0"})
        if path == "api":
            return self.send_json(200, {"kind": "APIVersions", "versions": ["v1"],
                                        "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}]})
        if path == "apis":
            groups = []
            for g, v in (("batch", "v1"), ("discovery.k8s.io", "v1")):
                gv = {"groupVersion": "%s/%s" % (g, v), "version": v}
                groups.append({"name": g, "versions": [gv], "preferredVersion": gv})
            return self.send_json(200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": groups})
        resources = []
        for (group, plural), (kind, api_version, namespaced) in RESOURCES.items():
            if group == path:
                resources.append({"name": plural, "singularName": kind.lower(), "namespaced": namespaced, "kind": kind,
                                  "verbs": ["create", "delete", "get", "list", "watch"]})
        if not resources:
            raise APIFailure(404, "NotFound", "the server could not find the requested resource")
        gv = path[len("apis/"):] if path.startswith("apis/") else "v1"
        return self.send_json(200, {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": gv, "resources": resources})

    def start_chunks(self, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def watch(self, plural, ns, q):
        c = self.cluster
        reqs = parse_selector(q.get("labelSelector"))
        since = int(q.get("resourceVersion") or 0)
        deadline = time.time() + float(q.get("timeoutSeconds") or 1800)
        self.start_chunks("application/json")
        with c.lock:
            epoch = c.watch_epoch
            if since and since < c.compacted:
                self.chunk(json.dumps({"type": "ERROR", "object": status_body(410, "Expired", "too old resource version: %d (%d)" % (since, c.compacted))}).encode() + b"\n")
                self.chunk(b"")
                return
            if not since:
                since = c.rv
        sent = since
        while True:
            with c.lock:
                while True:
                    pending = [e for e in c.history[plural] if e[0] > sent]
                    if pending or c.watch_epoch != epoch or time.time() >= deadline or self.server.stopping:
                        break
                    c.lock.wait(0.2)
                if c.watch_epoch != epoch or time.time() >= deadline or self.server.stopping:
                    break
            for rv, kind, obj in pending:
                sent = rv
                if ns is not None and obj["metadata"].get("namespace") != ns:
                    continue
                if not selector_matches(reqs, obj["metadata"].get("labels")):
                    continue
                self.chunk(json.dumps({"type": kind, "object": obj}).encode() + b"\n")
        self.chunk(b"")

    def pod_log(self, ns, name, q):
        c = self.cluster
        if c.get("pods", ns, name) is None:
            raise APIFailure(404, "NotFound", 'pods "%s" not found' % name, name, "pods")
        follow = q.get("follow") in ("1", "true")
        self.start_chunks("text/plain")
        off = 0
        while True:
            with c.lock:
                data = c.logs.get(name, b"")[off:]
                running = name in c.procs
                if not data and follow and running and not self.server.stopping:
                    c.lock.wait(0.2)
                    continue
            if data:
                off += len(data)
                self.chunk(data)
                continue
            break
        self.chunk(b"")

    # Websocket streams.
    def stream(self, sub, ns, name, q, qs):
        c = self.cluster
        pod = c.get("pods", ns, name)
        if pod is None:
            raise APIFailure(404, "NotFound", 'pods "%s" not found' % name, name, "pods")
        if self.headers.get("Upgrade", "").lower() != "websocket":
            raise APIFailure(400, "BadRequest", "Upgrade request required")
        offered = [p.strip() for p in self.headers.get("Sec-WebSocket-Protocol", "").split(",") if p.strip()]
        proto = next((p for p in ("v5.channel.k8s.io", "v4.channel.k8s.io") if p in offered), None)
        if proto is None:
            raise APIFailure(400, "BadRequest", "no supported subprotocol offered")
        accept = base64.b64encode(hashlib.sha1((self.headers["Sec-WebSocket-Key"] + WS_GUID).encode()).digest()).decode()
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.send_header("Sec-WebSocket-Protocol", proto)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        ws = WebSocket(self.rfile, self.wfile)
        with c.lock:
            c.requests["stream protocol " + proto] = c.requests.get("stream protocol " + proto, 0) + 1
        if sub == "attach":
            self.attach(ws, name)
        else:
            self.exec_command(ws, name, qs.get("command", []))

    def attach(self, ws, name):
        c = self.cluster
        with c.lock:
            proc = c.procs.get(name)
        received = b""
        while True:
            msg = ws.read()
            if msg is None:
                break
            if not msg:
                continue
            if msg[0] == 0:
                received += msg[1:]
                if proc is not None:
                    try:
                        proc.stdin.write(msg[1:])
                        proc.stdin.flush()
                    except OSError:
                        pass
            elif msg[0] == 255:
                break
        with c.lock:
            c.attached[name] = c.attached.get(name, b"") + received
        if proc is not None:
            try:
                proc.stdin.close()
            except OSError:
                pass
        ws.send(b"\x03" + json.dumps({"metadata": {}, "status": "Success"}).encode())
        ws.close()

    def exec_command(self, ws, name, command):
        c = self.cluster
        with c.lock:
            c.requests["exec " + " ".join(command)] = c.requests.get("exec " + " ".join(command), 0) + 1
            proc = c.procs.get(name)
        m = re.match(r"^kill -(\d+) 1$", " ".join(command))
        if m and proc is not None:
            try:
                os.kill(proc.pid, int(m.group(1)))
                code, out, err = 0, b"", b""
            except OSError as e:
                code, out, err = 1, b"", str(e).encode()
        else:
            try:
                r = subprocess.run(command, capture_output=True, timeout=30)
                code, out, err = r.returncode, r.stdout, r.stderr
            except OSError as e:
                code, out, err = 126, b"", str(e).encode()
        if out:
            ws.send(b"\x01" + out)
        if err:
            ws.send(b"\x02" + err)
        if code == 0:
            status = {"metadata": {}, "status": "Success"}
        else:
            status = {"metadata": {}, "status": "Failure", "reason": "NonZeroExitCode",
                      "message": "command terminated with non-zero exit code: exit status %d" % code,
                      "details": {"causes": [{"reason": "ExitCode", "message": str(code)}]}}
        ws.send(b"\x03" + json.dumps(status).encode())
        ws.close()

    # Test controls.
    def fake(self, method, path, q):
        c = self.cluster
        parts = path.split("/")
        if parts[0] == "requests":
            with c.lock:
                return self.send_json(200, dict(c.requests))
        if parts[0] == "objects" and len(parts) == 4:
            plural, ns, name = parts[1], ("" if parts[2] == "-" else parts[2]), parts[3]
            if method == "PUT":
                obj = json.loads(self.read_body())
                obj.setdefault("metadata", {})["name"] = name
                if ns:
                    obj["metadata"]["namespace"] = ns
                out = c.put(plural, obj)
                c._publish_endpoints()
                return self.send_json(200, out)
            if method == "DELETE":
                return self.send_json(200, c.remove(plural, ns, name) or {})
            obj = c.get(plural, ns, name)
            return self.send_json(200 if obj else 404, obj or {})
        if parts[0] == "compact":
            with c.lock:
                # Compaction is a revision of its own: a watch from before it
                # is refused, one from a list made after it is not (a list
                # at the old revision could never be watched from again).
                c.rv += 1
                c.compacted = c.rv
                c.watch_epoch += 1
                c.lock.notify_all()
            return self.send_json(200, {"compacted": c.compacted})
        if parts[0] == "close-watches":
            with c.lock:
                c.watch_epoch += 1
                c.lock.notify_all()
            return self.send_json(200, {})
        if parts[0] == "deny":
            with c.lock:
                c.denied.add((q["verb"], q["resource"]))
            return self.send_json(200, {})
        if parts[0] == "attached":
            with c.lock:
                return self.send_json(200, {"data": base64.b64encode(c.attached.get(parts[1], b"")).decode()})
        raise APIFailure(404, "NotFound", "no such control")


class WebSocket:
    """The server side of RFC 6455 framing over the handler's streams."""

    def __init__(self, rfile, wfile):
        self.rfile = rfile
        self.wfile = wfile
        self.lock = threading.Lock()

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.rfile.read(n - len(data))
            if not chunk:
                raise EOFError()
            data += chunk
        return data

    def read(self):
        """The next data message, or None once the peer closed."""
        message = b""
        try:
            while True:
                b0, b1 = self._exact(2)
                opcode, fin = b0 & 0x0F, b0 & 0x80
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._exact(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._exact(8))[0]
                if not b1 & 0x80:
                    return None  # clients must mask
                mask = self._exact(4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._exact(n)))
                if opcode == 8:
                    self._frame(8, payload[:2])
                    return None
                if opcode == 9:
                    self._frame(10, payload)
                    continue
                if opcode == 10:
                    continue
                message += payload
                if fin:
                    return message
        except (EOFError, OSError, ValueError):
            return None

    def _frame(self, opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.lock:
            try:
                self.wfile.write(head + payload)
                self.wfile.flush()
            except OSError:
                pass

    def send(self, data):
        self._frame(2, data)

    def close(self):
        self._frame(8, struct.pack(">H", 1000))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kubelet", action="store_true")
    ap.add_argument("--token", default="")
    ap.add_argument("--tls-cert", default="", help="serve HTTPS with this certificate (PEM)")
    ap.add_argument("--tls-key", default="")
    ap.add_argument("--image-map", default="", help="JSON file: image pattern to {path in image: program}")
    args = ap.parse_args()
    image_map = {}
    if args.image_map:
        with open(args.image_map) as f:
            image_map = json.load(f)
    cluster = Cluster(args.kubelet, image_map)
    Handler.cluster = cluster
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.token = args.token
    server.stopping = False
    if args.tls_cert:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.stopping = True
    with cluster.lock:
        procs = list(cluster.procs.values())
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass
    os._exit(0)


if __name__ == "__main__":
    main()
