// The content page (#/apps/<guid> and the forms the server links to:
// /access, /logs, /logs/<variant>): the content framed or linked, its tags,
// settings, access list, vanity path, environment variables, bundles, jobs
// with their logs, and deletion, each as far as the caller may read and
// change it; to a user without access, the request for it. The pages of one
// variant (/access/<variant>, /subscriptions) are in variant.js.

import { api, root } from "../api.js";
import { errorBox, field, h, notice, when } from "../dom.js";
import { go, link } from "../routes.js";

const accessTypes = [
  ["acl", "Specific users or groups"],
  ["logged_in", "All signed-in users"],
  ["all", "Anyone, no sign-in needed"],
];

// Runtime settings: empty means the server's default (sent as null).
const runtimeFields = [
  ["min_processes", "Minimum processes"],
  ["max_processes", "Maximum processes"],
  ["max_conns_per_process", "Connections per process"],
  ["load_factor", "Load factor"],
  ["idle_timeout", "Idle timeout (seconds)"],
  ["init_timeout", "Start-up timeout (seconds)"],
  ["connection_timeout", "Connection timeout (seconds)"],
  ["read_timeout", "Read timeout (seconds)"],
];

// The strongest role on an item first, as the API compares them.
const appRoles = ["owner", "editor", "viewer", "none"];

// The API's check of one action on the item: the caller's role on it is at
// least min, or the caller's server role holds the privilege.
export function allowed(page, privilege, min) {
  const rank = appRoles.indexOf(page.app.app_role);
  return page.privileges.includes(privilege) || (rank >= 0 && rank <= appRoles.indexOf(min));
}

// A section whose form reports its own outcome below its button.
export function section(id, title, ...children) {
  return h("section", { class: "panel", id, "aria-labelledby": `${id}-title` },
    h("h2", { id: `${id}-title` }, title), ...children);
}

// Runs action, then shows done (a text) or the API's message in box.
export async function report(box, action, done) {
  box.replaceChildren();
  try {
    await action();
    if (done) box.replaceChildren(notice(done));
    return true;
  } catch (err) {
    box.replaceChildren(errorBox(err));
    return false;
  }
}

// The outcome box of each section by its id, made once per page: it
// outlives the redraw its section's action causes, so that what it says
// stays in view (and in the same live region).
export function outcomeBoxes() {
  const boxes = new Map();
  return (id) => {
    if (!boxes.has(id)) boxes.set(id, h("div", { class: "outcome", "aria-live": "polite" }));
    return boxes.get(id);
  };
}

// A tag with its ancestors, from the category down: "Departments / Finance".
function tagPath(tag, byId) {
  const names = [];
  for (let t = tag; t; t = t.parent_id ? byId.get(t.parent_id) : null) names.unshift(t.name);
  return names.join(" / ");
}

// The item's tags, each a link to the list of content with it; its owners,
// collaborators and administrators add and remove them.
async function tagsSection(app, page) {
  const { refresh, box: outcome } = page;
  const tags = app.tags || [];
  const box = outcome("tags");
  const mayChange = allowed(page, "change_apps", "editor");
  const list = tags.length
    ? h("ul", { class: "tags" }, tags.map((t) => h("li", { "data-tag": t.id },
      h("a", { href: link("/content", { tag: t.name }) }, t.name),
      mayChange ? " " : null,
      mayChange ? h("button", {
        type: "button", class: "plain", "aria-label": `Remove tag ${t.name}`,
        onclick: async () => {
          if (await report(box, () => api.del(`v1/content/${app.guid}/tags/${t.id}`), `Tag ${t.name} removed.`)) refresh();
        },
      }, "Remove") : null)))
    : h("p", { class: "muted" }, "No tags.");
  if (!mayChange) return section("tags", "Tags", list, box);
  const all = await api.get("v1/tags");
  const byId = new Map(all.map((t) => [t.id, t]));
  const have = new Set(tags.map((t) => t.id));
  // Categories only group tags: they are never given to content.
  const choices = all.filter((t) => t.parent_id && !have.has(t.id))
    .map((t) => [t, tagPath(t, byId)]).sort((a, b) => a[1].localeCompare(b[1]));
  const choice = h("select", { name: "tag" }, choices.map(([t, label]) => h("option", { value: t.id }, label)));
  return section("tags", "Tags", list,
    choices.length
      ? h("form", {
        class: "filters",
        onsubmit: async (e) => {
          e.preventDefault();
          const [tag] = choices.find(([t]) => t.id === choice.value);
          if (await report(box, () => api.post(`v1/content/${app.guid}/tags`, { tag_id: tag.id }), `Tag ${tag.name} added.`)) {
            refresh();
          }
        },
      }, field("Tag to add", choice), h("button", { type: "submit" }, "Add tag"))
      : h("p", { class: "muted" }, all.length ? "Every tag is on this content." : "The server has no tags yet."),
    box);
}

function settingsSection(app, { refresh, box: outcome }) {
  const title = h("input", { name: "title", value: app.title || "" });
  const description = h("textarea", { name: "description", rows: 3 }, app.description || "");
  const access = h("select", { name: "access_type" },
    accessTypes.map(([v, label]) => h("option", { value: v, selected: v === app.access_type }, label)));
  const runAs = h("input", { name: "run_as", value: app.run_as || "", autocomplete: "off" });
  const runtime = runtimeFields.map(([key, label]) => [key,
    h("input", { name: key, type: "number", step: "any", min: "0", value: app[key] ?? "" }), label]);
  const box = outcome("settings");
  return section("settings", "Settings",
    h("form", {
      onsubmit: async (e) => {
        e.preventDefault();
        const wanted = {
          title: title.value, description: description.value, access_type: access.value,
          run_as: runAs.value.trim() || null,
        };
        for (const [key, input] of runtime) wanted[key] = input.value === "" ? null : Number(input.value);
        // Only what changed, so a field the caller may not edit is not sent back as it was.
        const body = Object.fromEntries(Object.entries(wanted).filter(([k, v]) => (app[k] ?? null) !== v));
        if (await report(box, () => api.patch(`v1/content/${app.guid}`, body), "Settings saved.")) refresh();
      },
    },
    field("Title", title), field("Description", description), field("Access", access),
    field("Run as", runAs, "The account the content runs as; empty for the server's default."),
    h("details", {}, h("summary", {}, "Runtime settings"), runtime.map(([, input, label]) => field(label, input))),
    h("div", { class: "actions" }, h("button", { type: "submit" }, "Save settings")), box));
}

// The roles a person may hold on content, as the access list names them.
function roleChoice() {
  return h("select", { name: "role" }, h("option", { value: "viewer" }, "Viewer"), h("option", { value: "owner" }, "Collaborator"));
}

async function principalOf(name) {
  const found = await api.get(`v1/users?${new URLSearchParams({ prefix: name, page_size: "20" })}`);
  const user = (found.results || []).find((u) => u.username === name);
  if (user) return { principal_guid: user.guid, principal_type: "user" };
  let groups = { results: [] };
  try {
    groups = await api.get(`v1/groups?${new URLSearchParams({ prefix: name, page_size: "20" })}`);
  } catch (err) {
    // A server without the groups API has no group to find.
    if (err.status !== 404) throw err;
  }
  const group = (groups.results || []).find((g) => g.name === name);
  if (group) return { principal_guid: group.guid, principal_type: "group" };
  throw new Error(`No user or group is named ${name}.`);
}

const roleNames = { owner: "collaborator", viewer: "viewer" };

// The access request that a request mail links to (its token in the
// argument permission_request), granted by giving its requester the role
// asked for, which also marks it approved and tells the requester.
async function requestPanel(app, token, { refresh, box: outcome }) {
  let request;
  try {
    request = await api.get(`content/${app.guid}/permissions-request?${new URLSearchParams({ token })}`);
  } catch (err) {
    if (err.status !== 404) throw err;
    return h("p", { class: "muted", id: "access-request" }, "The access request of this link no longer exists.");
  }
  let name = request.requester_guid;
  try {
    name = (await api.get(`v1/users/${request.requester_guid}`)).username;
  } catch {
    // The identifier stands in for a user the caller may not read.
  }
  const role = roleNames[request.requested_role] || request.requested_role;
  if (request.approved) {
    return h("p", { class: "notice", id: "access-request" }, `${name}'s request for ${role} access is granted.`);
  }
  const box = outcome("access-request");
  return h("div", { id: "access-request" },
    h("p", {}, `${name} asks for ${role} access, last on ${when(request.last_requested_time)}.`),
    h("div", { class: "actions" }, h("button", {
      type: "button",
      onclick: async () => {
        const granted = await report(box, () => api.post(`applications/${app.guid}/users`,
          { guid: request.requester_guid, app_role: request.requested_role }));
        if (granted) refresh();
      },
    }, `Grant ${role} access to ${name}`)),
    box);
}

export async function accessSection(app, page) {
  const { refresh, box: outcome, params } = page;
  const list = await api.get(`v1/content/${app.guid}/permissions`);
  const mayChange = allowed(page, "change_app_permissions", "editor");
  const token = params && params.get("permission_request");
  const request = token && mayChange ? await requestPanel(app, token, { refresh, box: outcome }) : null;
  const box = outcome("access");
  const name = h("input", { name: "principal", autocomplete: "off", required: true });
  const role = roleChoice();
  const rows = await Promise.all(list.map(async (p) => {
    let label = p.principal_guid;
    try {
      const who = await api.get(p.principal_type === "group" ? `v1/groups/${p.principal_guid}` : `v1/users/${p.principal_guid}`);
      label = who.username || who.name || label;
    } catch {
      // The identifier stands in for a principal the caller may not read.
    }
    return h("li", { "data-principal": p.principal_guid }, `${label} (${p.principal_type}, ${p.role}) `,
      mayChange && h("button", {
        type: "button", class: "plain", "aria-label": `Remove ${label}`,
        onclick: async () => {
          if (await report(box, () => api.del(`v1/content/${app.guid}/permissions/${p.id}`))) refresh();
        },
      }, "Remove"));
  }));
  return section("access", "Access list", request,
    app.access_type === "acl" ? null : h("p", { class: "muted" }, "The access type lets more people in than this list."),
    rows.length ? h("ul", {}, rows) : h("p", { class: "muted" }, "Nobody besides the owner."),
    mayChange && h("form", {
      class: "filters",
      onsubmit: async (e) => {
        e.preventDefault();
        const added = await report(box, async () => {
          const who = await principalOf(name.value.trim());
          await api.post(`v1/content/${app.guid}/permissions`, { ...who, role: role.value });
        });
        if (added) refresh();
      },
    }, field("User or group name", name), field("Role", role), h("button", { type: "submit" }, "Add")),
    box);
}

async function vanitySection(app, page) {
  const { refresh, box: outcome } = page;
  let current = "";
  // The record says whether there is a path, so an item without one costs
  // no refused request; the path itself is read exactly from its endpoint.
  if (app.vanity_url) {
    try {
      current = (await api.get(`v1/content/${app.guid}/vanity`)).path;
    } catch (err) {
      if (err.status !== 404) throw err;
    }
  }
  // Setting and removing each take a privilege of their own as well.
  const mayChange = ["add_vanities", "remove_vanities"].some((p) => page.privileges.includes(p));
  if (!mayChange) {
    return section("vanity", "Vanity path",
      current ? h("p", {}, h("code", {}, current)) : h("p", { class: "muted" }, "No vanity path."));
  }
  const path = h("input", { name: "vanity", value: current, placeholder: "/sales/report/" });
  const box = outcome("vanity");
  return section("vanity", "Vanity path",
    h("form", {
      onsubmit: async (e) => {
        e.preventDefault();
        const value = path.value.trim();
        const saved = await report(box, () => (value
          ? api.put(`v1/content/${app.guid}/vanity`, { path: value })
          : api.del(`v1/content/${app.guid}/vanity`)), value ? "Vanity path saved." : "Vanity path removed.");
        if (saved) refresh();
      },
    }, field("Path", path, "Empty removes it."), h("button", { type: "submit" }, "Save path"), box));
}

async function environmentSection(app, { refresh, box: outcome }) {
  const names = await api.get(`v1/content/${app.guid}/environment`);
  const box = outcome("environment");
  const name = h("input", { name: "env-name", autocomplete: "off", required: true, pattern: "[A-Za-z_][A-Za-z0-9_]*" });
  const value = h("input", { name: "env-value", type: "password", autocomplete: "off" });
  const set = (list) => api.patch(`v1/content/${app.guid}/environment`, list);
  return section("environment", "Environment variables",
    h("p", { class: "muted" }, "Values are stored encrypted and never shown again."),
    names.length
      ? h("ul", {}, names.map((n) => h("li", {}, h("code", {}, n), " ",
        h("button", {
          type: "button", class: "plain", "aria-label": `Remove ${n}`,
          onclick: async () => {
            if (await report(box, () => set([{ name: n, value: null }]))) refresh();
          },
        }, "Remove"))))
      : h("p", { class: "muted" }, "None."),
    h("form", {
      class: "filters",
      onsubmit: async (e) => {
        e.preventDefault();
        if (await report(box, () => set([{ name: name.value.trim(), value: value.value }]))) refresh();
      },
    }, field("Name", name), field("Value", value), h("button", { type: "submit" }, "Set")),
    box);
}

async function bundlesSection(app, page) {
  const bundles = await api.get(`v1/content/${app.guid}/bundles`);
  const box = page.box("bundles");
  const mayDeploy = allowed(page, "deploy_bundles", "editor");
  const mayDownload = allowed(page, "download_bundles", "editor");
  const actions = mayDeploy || mayDownload;
  const activate = async (id) => {
    await report(box, async () => {
      const task = await api.post(`v1/content/${app.guid}/deploy`, { bundle_id: id });
      go(`/apps/${app.guid}/deploy/${task.task_id}`);
    });
  };
  return section("bundles", "Bundles",
    bundles.length
      ? h("table", {},
        h("thead", {}, h("tr", {}, ["Bundle", "Uploaded", "Size", actions && "Actions"].filter(Boolean)
          .map((t) => h("th", { scope: "col" }, t)))),
        h("tbody", {}, bundles.map((b) => h("tr", { "data-bundle": b.id },
          h("td", { "data-label": "Bundle" }, b.id, b.active ? " (active)" : ""),
          h("td", { "data-label": "Uploaded" }, when(b.created_time)),
          h("td", { "data-label": "Size" }, `${b.size} bytes`),
          actions && h("td", { class: "actions" },
            b.active || !mayDeploy ? null
              : h("button", { type: "button", onclick: () => activate(b.id) }, `Activate bundle ${b.id}`),
            mayDownload && h("a", { href: `${root}__api__/v1/content/${app.guid}/bundles/${b.id}/download`, download: "" },
              `Download bundle ${b.id}`))))))
      : h("p", { class: "muted" }, "No bundle has been uploaded."),
    box);
}

let tail = null;

// The job's recorded lines, then, while it runs, its new lines as the
// tail's events (the tail takes no XSRF header, which EventSource cannot send).
async function showLog(pre, app, job) {
  if (tail) tail.close();
  tail = null;
  const log = await api.get(`v1/content/${app.guid}/jobs/${job.key}/log`);
  pre.textContent = (log.entries || []).map((e) => `${e.data}\n`).join("");
  pre.hidden = false;
  if (job.end_time) return;
  tail = new EventSource(`${root}__api__/v1/content/${app.guid}/jobs/${job.key}/tail`);
  tail.addEventListener("entry", (e) => {
    pre.append(`${JSON.parse(e.data).data}\n`);
    pre.scrollTop = pre.scrollHeight;
  });
  const stop = () => {
    if (tail) tail.close();
    tail = null;
  };
  tail.addEventListener("close", stop);
  tail.addEventListener("error", stop);
}

async function jobsSection(app, { box: outcome }) {
  const jobs = await api.get(`v1/content/${app.guid}/jobs`);
  // Empty until a job is chosen, so not shown until then.
  const pre = h("pre", { class: "log", id: "job-log", "aria-live": "off", tabindex: "0", hidden: true });
  const box = outcome("jobs");
  const show = (job) => showLog(pre, app, job).catch((err) => box.replaceChildren(errorBox(err)));
  return section("jobs", "Jobs and logs",
    jobs.length
      ? h("ul", {}, jobs.map((j) => h("li", {},
        h("button", { type: "button", class: "plain", onclick: () => show(j) }, `Job ${j.key}`),
        ` ${j.tag || ""} started ${when(j.start_time)}${j.end_time ? `, ended ${when(j.end_time)}` : ", running"}`)))
      : h("p", { class: "muted" }, "No job has run."),
    jobs.length ? pre : null, box);
}

function deleteSection(app, { box: outcome }) {
  const box = outcome("delete");
  const confirmName = h("input", { name: "confirm", autocomplete: "off" });
  return section("delete", "Delete",
    h("form", {
      onsubmit: async (e) => {
        e.preventDefault();
        if (confirmName.value !== app.name) {
          box.replaceChildren(errorBox(`Type ${app.name} to confirm.`));
          return;
        }
        if (await report(box, () => api.del(`v1/content/${app.guid}`))) go("/content");
      },
    },
    field("Type the content's name to delete it with its bundles and jobs", confirmName),
    h("button", { type: "submit", class: "danger" }, "Delete content"), box));
}

// The owner as the refusal names them: "Ann Lee (ann)", or null when the
// server keeps owners from the caller.
function ownerName(refusal) {
  const owner = refusal.payload && refusal.payload.owner;
  if (!owner) return null;
  const full = [owner.first_name, owner.last_name].filter(Boolean).join(" ");
  return full ? `${full} (${owner.username})` : owner.username;
}

// Shown instead of the page to a signed-in user the item is not shared
// with: the request reaches those who may share it, by mail, unless the
// server lets nobody ask or sends no mail.
async function requestAccessPage(guid, user, refusal) {
  const settings = await api.get("server_settings");
  const title = h("h1", {}, "You do not have access");
  const owner = ownerName(refusal);
  const askOwner = owner ? ["Ask its owner, ", h("strong", { id: "content-owner" }, owner), ", to share it with you."]
    : "Ask its owner to share it with you.";
  if (!settings.permission_request) {
    return h("section", { class: "panel narrow", id: "request-access" }, title,
      h("p", {}, "This content is not shared with you. ", askOwner));
  }
  // The request is only ever sent by mail.
  if (!settings.mail_configured) {
    return h("section", { class: "panel narrow", id: "request-access" }, title,
      h("p", {}, "This content is not shared with you. Requests for access cannot be sent from this server, ",
        "which sends no mail. ", askOwner));
  }
  const box = h("div", { class: "outcome", "aria-live": "polite" });
  // A viewer may only ask to view.
  const role = user.user_role === "viewer" ? null : roleChoice();
  const ask = h("button", { type: "submit" }, "Request access");
  return h("section", { class: "panel narrow", id: "request-access" }, title,
    h("p", {}, "This content is not shared with you. Ask for access, and the people who can share it are told."),
    h("form", {
      onsubmit: async (e) => {
        e.preventDefault();
        ask.disabled = true;
        box.replaceChildren();
        try {
          await api.post(`content/${guid}/permissions-request`, { role: role ? role.value : "viewer" });
          box.replaceChildren(notice("Your request is sent. You can open the content once it is shared with you."));
        } catch (err) {
          box.replaceChildren(errorBox(err));
        } finally {
          ask.disabled = false;
        }
      },
    }, role ? field("Access wanted", role) : null, h("div", { class: "actions" }, ask)),
    box);
}

// The sections in page order, each with the check the API makes of reading
// it (none: the item's record holds it); a section the caller fails is left
// out, so nothing is asked that the server refuses.
const sections = [
  [tagsSection],
  [settingsSection, "change_apps", "editor"],
  [accessSection, "view_app_settings", "viewer"],
  [vanitySection, "view_apps", "viewer"],
  [environmentSection, "view_app_settings", "editor"],
  [bundlesSection, "list_bundles", "viewer"],
  [jobsSection, "view_app_settings", "editor"],
  [deleteSection, "remove_apps", "owner"],
];

// The privileges of the caller's server role, as the API checks them.
export async function callerPrivileges() {
  return (await api.get("me")).privileges || [];
}

export async function contentPage({ match, params, user }) {
  const guid = match[1];
  const focus = match[2] || "";
  const node = h("div", { class: "content-page" });
  const box = outcomeBoxes();
  // The privileges of the caller's server role, read once for the page.
  let privileges;
  const refresh = async () => {
    let app;
    try {
      app = await api.get(`v1/content/${guid}?include=tags,vanity_url`);
    } catch (err) {
      // Only the item's own refusal means the caller has no access.
      if (err.status !== 403 || err.code !== 19) throw err;
      node.replaceChildren(await requestAccessPage(guid, user, err));
      return;
    }
    if (!privileges) privileges = await callerPrivileges();
    const page = { refresh, box, user, params, app, privileges };
    const parts = await Promise.all(sections
      .filter(([, privilege, min]) => !privilege || allowed(page, privilege, min))
      .map(([draw]) => draw(app, page)));
    node.replaceChildren(
      h("section", { class: "panel" },
        h("h1", {}, app.title || app.name),
        app.description ? h("p", { class: "description" }, app.description) : null,
        h("p", {}, h("span", { class: "muted" }, `${app.app_mode} \u00b7 ${app.name} \u00b7 `),
          h("a", { href: app.content_url, target: "_blank", rel: "noopener" }, "Open the content")),
        app.bundle_id ? h("iframe", { class: "content", src: app.content_url, title: `${app.title || app.name} content` }) : null),
      ...parts);
    const target = { access: "access", logs: "jobs" }[focus.split("/")[1]];
    if (target) node.querySelector(`#${target}`)?.scrollIntoView();
  };
  await refresh();
  return node;
}

export const contentRoute = /^\/apps\/([0-9a-fA-F-]{36})((?:\/access|\/logs(?:\/\d+)?)?)$/;
