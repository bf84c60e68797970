// Hash routes: the server links to "<dashboard>/#/<page>?<args>", so the
// page and its arguments live after "#" and never reach the server.

import { h } from "./dom.js";

// The route of the current location: its path ("/content") and arguments.
export function currentRoute() {
  const hash = location.hash.replace(/^#/, "") || "/";
  const q = hash.indexOf("?");
  const path = q < 0 ? hash : hash.slice(0, q);
  return { path: path.startsWith("/") ? path : `/${path}`, params: new URLSearchParams(q < 0 ? "" : hash.slice(q + 1)) };
}

// The link of a route with its arguments (an object of strings).
export function link(path, args = {}) {
  const query = new URLSearchParams(Object.entries(args).filter(([, v]) => v !== undefined && v !== null && v !== ""));
  const q = query.toString();
  return `#${path}${q ? `?${q}` : ""}`;
}

export function go(path, args) {
  location.hash = link(path, args);
}

// The place to return to after sign-in when it is on this server: a
// dashboard route, or a same-origin URL given as its path and what follows.
// Anything else (another host, "//host", "/\host", another scheme) is null.
export function safeTarget(target) {
  if (!target) return null;
  if (target.startsWith("#/")) return target;
  if (/[\u0000-\u001f\\]/.test(target)) return null;
  let url;
  try {
    url = new URL(target, location.origin);
  } catch {
    return null;
  }
  if (url.origin !== location.origin) return null;
  if (!target.startsWith("/") && !target.startsWith(`${location.origin}/`)) return null;
  return url.pathname + url.search + url.hash;
}

// Leaves for target, which safeTarget accepted.
export function leaveFor(target) {
  if (target.startsWith("#/")) {
    location.hash = target;
    return;
  }
  const url = new URL(target, location.origin);
  if (url.pathname === location.pathname && url.hash.startsWith("#/")) {
    location.hash = url.hash;
  } else {
    location.assign(url.href);
  }
}

// The pager of a list at route shown size items a page: Previous and Next
// keep the other arguments, the count says how many there are in all. key
// is the argument that holds the page; label names the pager.
export function pager({ route, args, key = "page", page, total, size, label = "Pages" }) {
  const pages = Math.max(1, Math.ceil(total / size));
  const to = (n) => link(route, { ...args, [key]: n > 1 ? String(n) : "" });
  return h("nav", { class: "pager", "aria-label": label },
    page > 1 ? h("a", { href: to(page - 1) }, "Previous") : null,
    h("span", {}, `Page ${page} of ${pages} (${total} in all)`),
    page < pages ? h("a", { href: to(page + 1) }, "Next") : null);
}
