// halyardSocket(options): a WebSocket-like connection from a content page to
// its R process through the server's SockJS endpoint. It speaks the
// server's channel framing ("<channel>|<type>|<payload>") and, unless
// options.reconnect is false, its reconnecting framing ("<id>#<message>",
// "ACK <id>", "CONTINUE <id>"), so a short network loss is invisible to the
// page. Options: transports (passed to SockJS), path (the channel's path,
// default empty), base (where "__token__" and "__sockjs__" are found,
// default the page's directory), reconnect (default true) and
// reconnectWindow (ms, default 15000, the server's default).
(function (global) {
  "use strict";
  var WORKER_ID = "{{WORKER_ID}}";

  function randomId() {
    var s = "";
    for (var i = 0; i < 16; i++) s += "0123456789abcdefghijklmnopqrstuvwxyz"[Math.floor(Math.random() * 36)];
    return s;
  }

  // Close codes after which the server allows a reconnection; codes below
  // 3000 other than a normal close mean the transport was lost.
  function mayReconnect(code) {
    if (code >= 4000 && code < 4100) return true;
    if (code >= 4600 && code < 4700) return true;
    return code !== 1000 && code < 3000;
  }

  function HalyardSocket(options) {
    options = options || {};
    this.readyState = 0;
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this._base = options.base !== undefined ? options.base : "";
    this._transports = options.transports;
    this._path = options.path || "";
    this._robust = options.reconnect !== false;
    this._window = options.reconnectWindow || 15000;
    this._rid = randomId();
    this._nextId = 0;       // id of our next tagged message
    this._retained = [];    // our messages not yet acknowledged, oldest first
    this._startId = 0;      // id of _retained[0]
    this._pending = 0;      // the server's next expected message id
    this._ackTimer = null;
    this._queued = [];      // sends made before the channel was open
    this._resuming = false;
    this._lostAt = 0;
    this._closing = false;
    var self = this;
    fetch(this._base + "__token__", { credentials: "same-origin" })
      .then(function (r) {
        if (!r.ok) throw new Error("token request failed: " + r.status);
        return r.text();
      })
      .then(function (tok) {
        self._token = tok.trim();
        self._connect(false);
      })
      .catch(function (e) {
        self._finish(4500, String(e && e.message ? e.message : e));
      });
  }

  HalyardSocket.prototype._url = function (resume) {
    var u = this._base + "__sockjs__/";
    if (resume) u += "o=" + this._rid + "/";
    u += "t=" + encodeURIComponent(this._token) + "/w=" + encodeURIComponent(WORKER_ID) + "/s=0";
    if (this._robust && !resume) u += "/n=" + this._rid;
    return u;
  };

  HalyardSocket.prototype._connect = function (resume) {
    var self = this;
    var opts = {};
    if (this._transports) opts.transports = this._transports;
    var sock = new global.SockJS(this._url(resume), null, opts);
    this._sock = sock;
    this._resuming = resume;
    sock.onopen = function () {
      if (!resume) {
        self._sendFrame("0|o|" + self._path);
        self.readyState = 1;
        var q = self._queued;
        self._queued = [];
        for (var i = 0; i < q.length; i++) self._sendFrame("0|m|" + q[i]);
        if (self.onopen) self.onopen({ type: "open" });
      }
    };
    sock.onmessage = function (e) {
      self._receive(String(e.data));
    };
    sock.onclose = function (e) {
      if (sock !== self._sock) return;
      self._lost(e.code, e.reason);
    };
  };

  // Sends one channel frame, numbered and kept until acknowledged when
  // reconnecting.
  HalyardSocket.prototype._sendFrame = function (frame) {
    if (!this._robust) {
      this._sock.send(frame);
      return;
    }
    var tagged = this._nextId.toString(16).toUpperCase() + "#" + frame;
    this._nextId++;
    this._retained.push(tagged);
    if (!this._resuming && this._sock && this._sock.readyState === 1) this._sock.send(tagged);
  };

  HalyardSocket.prototype._receive = function (msg) {
    var body = msg;
    if (this._robust) {
      var m;
      if ((m = /^ACK ([0-9A-F]+)$/.exec(msg))) {
        var upTo = parseInt(m[1], 16);
        if (upTo > this._startId) {
          this._retained.splice(0, Math.min(upTo - this._startId, this._retained.length));
          this._startId = upTo;
        }
        return;
      }
      if ((m = /^CONTINUE ([0-9A-F]+)$/.exec(msg))) {
        // The server resumed: tell it where we are, then resend what it lacks.
        var from = parseInt(m[1], 16);
        this._sock.send("CONTINUE " + this._pending.toString(16).toUpperCase());
        this._resuming = false;
        for (var i = Math.max(0, from - this._startId); i < this._retained.length; i++) this._sock.send(this._retained[i]);
        return;
      }
      if (!(m = /^([0-9A-F]+)#(.*)$/.exec(msg))) return;
      this._pending = parseInt(m[1], 16) + 1;
      body = m[2];
      this._scheduleAck();
    }
    var f = /^(\d+)\|([moc])\|([\s\S]*)$/.exec(body);
    if (!f || f[1] !== "0") return;
    if (f[2] === "m") {
      if (this.onmessage) this.onmessage({ type: "message", data: f[3] });
    } else if (f[2] === "c") {
      var rec = {};
      try { rec = JSON.parse(f[3]); } catch (e) { rec = {}; }
      this._closing = true;
      this._finish(rec.code || 1000, rec.reason || "");
    }
  };

  HalyardSocket.prototype._scheduleAck = function () {
    var self = this;
    if (this._ackTimer) return;
    this._ackTimer = setTimeout(function () {
      self._ackTimer = null;
      if (self._sock && self._sock.readyState === 1 && !self._resuming) {
        self._sock.send("ACK " + self._pending.toString(16).toUpperCase());
      }
    }, 1000);
  };

  HalyardSocket.prototype._lost = function (code, reason) {
    var self = this;
    if (this._closing || !this._robust || this.readyState !== 1 || !mayReconnect(code)) {
      this._finish(code, reason);
      return;
    }
    if (!this._lostAt) this._lostAt = Date.now();
    if (Date.now() - this._lostAt > this._window) {
      this._finish(code, reason);
      return;
    }
    setTimeout(function () {
      if (self.readyState !== 1) return;
      self._connect(true);
    }, 500);
  };

  HalyardSocket.prototype._finish = function (code, reason) {
    if (this.readyState === 3) return;
    this.readyState = 3;
    if (this._ackTimer) clearTimeout(this._ackTimer);
    if (this._sock && this._sock.readyState < 2) this._sock.close();
    if (this.onclose) this.onclose({ type: "close", code: code, reason: reason, wasClean: code === 1000 });
  };

  HalyardSocket.prototype.send = function (data) {
    if (this.readyState === 0) {
      this._queued.push(String(data));
      return;
    }
    if (this.readyState !== 1) throw new Error("halyardSocket is not open");
    this._sendFrame("0|m|" + String(data));
  };

  HalyardSocket.prototype.close = function () {
    if (this.readyState >= 2) return;
    this._closing = true;
    if (this._sock && this._sock.readyState === 1) this._sendFrame("0|c|");
    this._finish(1000, "Normal closure");
  };

  global.halyardSocket = function (options) {
    return new HalyardSocket(options);
  };
})(typeof window !== "undefined" ? window : globalThis);
