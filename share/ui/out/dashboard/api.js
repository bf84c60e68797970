// The public REST API as the signed-in browser sees it: the session cookie
// goes along, the XSRF token is echoed in its header, a failure becomes an
// ApiError carrying the server's message, and a 401 sends the user to sign in.

const dashboardPath = document.body.dataset.dashboardPath || "";

// The server's root path ("/" unless the dashboard lives below a prefix).
export const root = (() => {
  const base = new URL(document.baseURI).pathname;
  const suffix = `${dashboardPath}/`;
  return base.endsWith(suffix) ? base.slice(0, base.length - suffix.length) + "/" : "/";
})();

export class ApiError extends Error {
  constructor(status, message, code, payload) {
    super(message);
    this.status = status;
    this.code = code;
    this.payload = payload ?? null;
  }
}

function xsrfToken() {
  // The legacy copy is the one a browser keeps on plain HTTP, where a
  // SameSite=None cookie without Secure is dropped.
  for (const name of ["HLX-XSRF", "HLX-XSRF-legacy"]) {
    const m = document.cookie.match(new RegExp(`(?:^|;\\s*)${name}=([^;]*)`));
    if (m) return decodeURIComponent(m[1]);
  }
  return "";
}

let onUnauthorized = () => {};
// Called with no argument when a call answers 401.
export function setUnauthorizedHandler(fn) {
  onUnauthorized = fn;
}

// path is relative to the server's root ("__api__/v1/user"); body is sent
// as JSON unless it is a Blob. quiet: a 401 is only thrown, not acted on.
export async function call(method, path, body, { quiet = false } = {}) {
  const headers = { Accept: "application/json", "X-Hlx-Xsrf": xsrfToken() };
  let payload;
  if (body instanceof Blob) {
    payload = body;
    headers["Content-Type"] = "application/octet-stream";
  } else if (body !== undefined) {
    payload = JSON.stringify(body);
    headers["Content-Type"] = "application/json";
  }
  let resp;
  try {
    resp = await fetch(root + path, { method, headers, body: payload, credentials: "same-origin" });
  } catch (err) {
    throw new ApiError(0, `The server cannot be reached: ${err.message}`);
  }
  const text = await resp.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  if (resp.ok) return data;
  const message = (data && typeof data === "object" && data.error) || (typeof data === "string" && data.trim()) ||
    resp.statusText || `HTTP ${resp.status}`;
  const err = new ApiError(resp.status, message, data && data.code, data && data.payload);
  if (resp.status === 401 && !quiet) onUnauthorized();
  throw err;
}

export const api = {
  get: (path, opts) => call("GET", `__api__/${path}`, undefined, opts),
  post: (path, body, opts) => call("POST", `__api__/${path}`, body, opts),
  put: (path, body, opts) => call("PUT", `__api__/${path}`, body, opts),
  patch: (path, body, opts) => call("PATCH", `__api__/${path}`, body, opts),
  del: (path, opts) => call("DELETE", `__api__/${path}`, undefined, opts),
};

// The signed-in user, or null; asked once per page load and after sign-in.
let current;
export async function currentUser({ fresh = false } = {}) {
  if (current === undefined || fresh) {
    try {
      current = await api.get("v1/user", { quiet: true });
    } catch (err) {
      if (err.status !== 401) throw err;
      current = null;
    }
  }
  return current;
}

export function forgetUser() {
  current = undefined;
}
