// The pages of one variant of a rendered document that the server links to
// (#/apps/<guid>/subscriptions[/<variant>] from report mails and
// #/apps/<guid>/access/<variant> from access-request mails): who gets the
// variant's renderings by mail, and who may see it. Without a variant in the
// path the content's default variant is shown.

import { api } from "../api.js";
import { errorBox, field, h } from "../dom.js";
import { link } from "../routes.js";
import { accessSection, allowed, callerPrivileges, outcomeBoxes, report, section } from "./content.js";

// The mail settings of a variant, each a flag of its record.
const mailFlags = [
  ["email_collaborators", "Also mail each rendering to the content's collaborators"],
  ["email_viewers", "Also mail each rendering to the content's viewers"],
  ["email_all", "Also mail each rendering to every user of the server"],
];

// A checkbox with its label beside it.
function check(label, input) {
  input.id = `check-${input.name}`;
  return h("div", { class: "field check" }, input, h("label", { for: input.id }, label));
}

async function userNamed(name) {
  const found = await api.get(`v1/users?${new URLSearchParams({ prefix: name, page_size: "20" })}`);
  const user = (found.results || []).find((u) => u.username === name);
  if (!user) throw new Error(`No user is named ${name}.`);
  return user;
}

async function subscriptionsSection(app, variant, { refresh, box: outcome, user, mayEdit }) {
  const list = await api.get(`variants/${variant.id}/subscribers`);
  const box = outcome("subscriptions");
  const subscribers = list.subscriptions || [];
  const mine = subscribers.some((u) => u.guid === user.guid) && !list.opt_out;
  const act = async (action, done) => {
    if (await report(box, action, done)) refresh();
  };
  const subscribe = (u) => api.post(`variants/${variant.id}/subscribers`, { guid: u.guid });
  let status = "You are not subscribed.";
  if (mine) status = "You are subscribed.";
  else if (list.opt_out) status = "You have opted out: you get none of this variant's mails.";
  const own = h("div", { class: "actions" }, h("p", { id: "my-subscription" }, status),
    mine ? null : h("button", { type: "button", onclick: () => act(() => subscribe(user), "Subscribed.") }, "Subscribe"),
    !mine ? null : h("button", {
      type: "button", class: "plain",
      onclick: () => act(() => api.post(`variants/${variant.id}/unsubscribe`, { guid: user.guid }), "Unsubscribed."),
    }, "Unsubscribe"));
  // The listing reports the caller's own opt-out only, which outweighs her
  // subscription row: her entry says so.
  const optedOut = (u) => list.opt_out && u.guid === user.guid;
  const rows = subscribers.map((u) => h("li", { "data-subscriber": u.guid, "data-opted-out": optedOut(u) },
    u.username, u.email ? ` <${u.email}> ` : " ",
    optedOut(u) ? h("span", { class: "muted" }, "(opted out: gets none of these mails) ") : null,
    mayEdit || u.guid === user.guid ? h("button", {
      type: "button", class: "plain", "aria-label": `Remove ${u.username}`,
      onclick: () => act(() => api.del(`variants/${variant.id}/subscribers/${u.guid}`), `${u.username} removed.`),
    }, "Remove") : null));
  const name = h("input", { name: "subscriber", autocomplete: "off", required: true });
  const flags = mailFlags.map(([key, label]) => [key,
    h("input", { type: "checkbox", name: key, checked: variant[key], disabled: !mayEdit }), label]);
  return section("subscriptions", "Subscriptions", own,
    rows.length ? h("ul", {}, rows) : h("p", { class: "muted" }, "Nobody is subscribed."),
    mayEdit ? h("form", {
      class: "filters",
      onsubmit: (e) => {
        e.preventDefault();
        const wanted = name.value.trim();
        act(async () => subscribe(await userNamed(wanted)), `${wanted} subscribed.`);
      },
    }, field("User to subscribe", name), h("button", { type: "submit" }, "Subscribe user")) : null,
    h("form", {
      onsubmit: (e) => {
        e.preventDefault();
        const body = Object.fromEntries(flags.map(([key, input]) => [key, input.checked]));
        act(() => api.post(`variants/${variant.id}`, body), "Mail settings saved.");
      },
    },
    h("fieldset", {}, h("legend", {}, "Mail settings"),
      flags.map(([, input, label]) => check(label, input))),
    mayEdit ? h("div", { class: "actions" }, h("button", { type: "submit" }, "Save mail settings")) : null),
    box);
}

// Subscriptions only ever deliver mail.
function mailOffSection() {
  return section("subscriptions", "Subscriptions",
    h("p", { id: "mail-off" }, "Mail is off on this server: renderings are not mailed, so there are no subscriptions."));
}

function visibilitySection(variant) {
  const text = variant.visibility === "public"
    ? "This variant is public: everyone who may see the content sees it."
    : "This variant is private: only its owner sees it, whatever the content's access list says.";
  return section("variant-access", "Who sees this variant", h("p", { id: "variant-visibility" }, text));
}

export async function variantPage({ match, params, user }) {
  const guid = match[1];
  const [kind, wanted] = match[2].split("/");
  const node = h("div", { class: "variant-page" });
  const box = outcomeBoxes();
  const [privileges, settings] = await Promise.all([callerPrivileges(), api.get("server_settings")]);
  const refresh = async () => {
    const [app, variants] = await Promise.all([api.get(`v1/content/${guid}`), api.get(`applications/${guid}/variants`)]);
    const back = h("a", { href: link(`/apps/${guid}`) }, "Back to the content");
    const variant = wanted ? variants.find((v) => String(v.id) === wanted) : variants.find((v) => v.is_default);
    if (!variant) {
      node.replaceChildren(h("section", { class: "panel" }, h("h1", {}, app.title || app.name),
        errorBox(wanted ? `This content has no variant ${wanted} that you may see.` : "This content has no report variants."),
        back));
      return;
    }
    const page = { refresh, box, user, params, app, privileges };
    page.mayEdit = allowed(page, "change_variants", "editor");
    const others = variants.filter((v) => v.id !== variant.id);
    let parts;
    if (kind === "access") parts = [visibilitySection(variant), await accessSection(app, page)];
    else parts = [settings.mail_configured ? await subscriptionsSection(app, variant, page) : mailOffSection()];
    node.replaceChildren(
      h("section", { class: "panel" },
        h("h1", {}, `${app.title || app.name}: ${variant.name}`),
        h("p", {}, back, " \u00b7 ", kind === "access"
          ? h("a", { href: link(`/apps/${guid}/subscriptions/${variant.id}`) }, "Subscriptions of this variant")
          : h("a", { href: link(`/apps/${guid}/access/${variant.id}`) }, "Who sees this variant")),
        others.length ? h("nav", { "aria-label": "Other variants" }, "Other variants: ",
          others.map((v, i) => [i ? ", " : "", h("a", { href: link(`/apps/${guid}/${kind}/${v.id}`) }, v.name)])) : null),
      ...parts);
  };
  await refresh();
  return node;
}

export const variantRoute = /^\/apps\/([0-9a-fA-F-]{36})\/(subscriptions(?:\/\d+)?|access\/\d+)$/;
