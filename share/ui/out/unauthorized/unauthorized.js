// The way on from the unauthorised page. A signed-out visitor goes to sign
// in and then comes back to this address; a signed-in one is offered the
// request for access, on the dashboard's page of the content.

function xsrfToken() {
  for (const name of ["HLX-XSRF", "HLX-XSRF-legacy"]) {
    const m = document.cookie.match(new RegExp(`(?:^|;\\s*)${name}=([^;]*)`));
    if (m) return decodeURIComponent(m[1]);
  }
  return "";
}

function offer(text, href, label) {
  const p = document.getElementById("way-on");
  const a = document.createElement("a");
  a.href = href;
  a.className = "button";
  a.textContent = label;
  // Framed, the way on leaves the frame.
  if (window.top !== window) a.target = "_top";
  p.replaceChildren(`${text} `, a);
  p.hidden = false;
}

async function wayOn() {
  const main = document.querySelector("main");
  const home = document.getElementById("home");
  if (!main || !home || main.dataset.view !== "unauthorized") return;
  const dashboard = home.href.replace(/\/+$/, "");
  // The server's root on this origin: the dashboard's path without its own part.
  const path = new URL(dashboard).pathname.replace(/\/+$/, "");
  const own = main.dataset.dashboardPath || "";
  const root = path.endsWith(own) ? path.slice(0, path.length - own.length) : "";
  let status = 0;
  try {
    const resp = await fetch(`${root}/__api__/v1/user`, {
      credentials: "same-origin", headers: { Accept: "application/json", "X-Hlx-Xsrf": xsrfToken() },
    });
    status = resp.status;
  } catch {
    return;
  }
  if (status === 401) {
    const signIn = `${dashboard}/#/login?${new URLSearchParams({ url: location.pathname + location.search + location.hash })}`;
    if (window.top === window) {
      location.replace(signIn);
    } else {
      offer("Sign in to see this content.", signIn, "Sign in");
    }
  } else if (status === 200 && main.dataset.contentGuid) {
    const page = `${dashboard}/#/apps/${main.dataset.contentGuid}`;
    // A request is sent by mail: where none is sent, no button offers one;
    // the content's page names its owner to ask instead.
    if (await mailConfigured(root)) {
      offer("This content is not shared with you.", page, "Request access");
    } else {
      const p = document.getElementById("way-on");
      const a = document.createElement("a");
      a.href = page;
      if (window.top !== window) a.target = "_top";
      a.textContent = "who owns it";
      p.replaceChildren("This content is not shared with you, and this server sends no requests for access: ask its owner (see ",
        a, ").");
      p.hidden = false;
    }
  }
}

// Whether the server sends mail; when it cannot tell, it is taken to.
async function mailConfigured(root) {
  try {
    const resp = await fetch(`${root}/__api__/server_settings`, {
      credentials: "same-origin", headers: { Accept: "application/json", "X-Hlx-Xsrf": xsrfToken() },
    });
    if (!resp.ok) return true;
    return (await resp.json()).mail_configured !== false;
  } catch {
    return true;
  }
}

wayOn();
