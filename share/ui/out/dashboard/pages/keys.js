// API keys (#/profile/keys): the signed-in user's keys listed, created
// (the secret shown once, here only) and deleted; and the page a publishing
// client sends its user to (#/tokens/<token>/activate) to connect it.

import { api } from "../api.js";
import { errorBox, field, h, notice, when } from "../dom.js";
import { link } from "../routes.js";

function keysTable(keys, remove) {
  if (!keys.length) return h("p", { class: "muted", id: "no-keys" }, "You have no API key.");
  return h("table", {},
    h("thead", {}, h("tr", {}, ["Name", "Key", "Created", "Last used", "Actions"].map((t) => h("th", { scope: "col" }, t)))),
    h("tbody", {}, keys.map((k) => h("tr", { "data-key": k.id },
      h("td", { "data-label": "Name" }, k.name),
      h("td", { "data-label": "Key" }, h("code", {}, k.key)),
      h("td", { "data-label": "Created" }, when(k.created_time)),
      h("td", { "data-label": "Last used" }, when(k.active_time) || "never"),
      h("td", {}, h("button", { type: "button", class: "danger", "aria-label": `Delete key ${k.name}`, onclick: () => remove(k) },
        "Delete"))))));
}

export async function keysPage({ user }) {
  const node = h("section", { class: "panel" });
  const shown = h("div", { "aria-live": "polite" });
  const box = h("div", { "aria-live": "polite" });
  const name = h("input", { name: "key-name", required: true, autocomplete: "off", maxlength: "50" });
  const base = `v1/users/${user.guid}/keys`;
  const draw = async () => {
    const keys = await api.get(base);
    node.replaceChildren(
      h("h1", {}, "API keys"),
      shown,
      keysTable(keys, async (k) => {
        if (!window.confirm(`Delete the key ${k.name}? Programs using it stop working.`)) return;
        box.replaceChildren();
        try {
          await api.del(`${base}/${k.id}`);
          shown.replaceChildren();
          await draw();
        } catch (err) {
          box.replaceChildren(errorBox(err));
        }
      }),
      h("h2", {}, "New key"),
      h("form", {
        class: "filters",
        onsubmit: async (e) => {
          e.preventDefault();
          box.replaceChildren();
          try {
            const made = await api.post(base, { name: name.value.trim() });
            name.value = "";
            await draw();
            // The only time the whole key is available.
            shown.replaceChildren(h("div", { class: "notice", role: "status" },
              h("p", {}, `Your new key ${made.name}. Copy it now: it is not shown again.`),
              h("code", { id: "new-key" }, made.key)));
          } catch (err) {
            box.replaceChildren(errorBox(err));
          }
        },
      }, field("Name", name), h("button", { type: "submit" }, "Create key")),
      box);
  };
  await draw();
  return node;
}

export async function tokenPage({ match }) {
  const token = match[1];
  const box = h("div", { "aria-live": "polite" });
  const connect = h("button", {
    type: "button",
    onclick: async () => {
      connect.disabled = true;
      try {
        await api.post(`tokens/${encodeURIComponent(token)}/activate`);
        box.replaceChildren(notice("The publishing client is connected to your account. You may close this page."));
        connect.remove();
      } catch (err) {
        box.replaceChildren(errorBox(err));
        connect.disabled = false;
      }
    },
  }, "Connect");
  return h("section", { class: "panel narrow" },
    h("h1", {}, "Connect a publishing client"),
    h("p", {}, "A publishing client asks to publish with your account. Connect it only if you started it."),
    h("div", { class: "actions" }, connect, h("a", { href: link("/content") }, "Cancel")),
    box);
}

export const tokenRoute = /^\/tokens\/([A-Za-z0-9_-]+)\/activate$/;
