// People (#/people, #/people/users/<guid>): users with their role and lock
// for administrators, paged, and for an account not confirmed yet its
// confirmation link; groups, paged, when the server offers the groups API.

import { api } from "../api.js";
import { errorBox, field, h, notice, when } from "../dom.js";
import { link, pager } from "../routes.js";

const pageSize = 25;
const roles = [["viewer", "Viewer"], ["publisher", "Publisher"], ["administrator", "Administrator"]];

// Where no mail can be sent the server answers the link itself, for the
// administrator to hand over; otherwise it mailed it.
function linkNotice(u, answer) {
  if (!answer || !answer.url) return notice(`A confirmation link was mailed to ${u.username}.`);
  return h("div", { class: "notice", role: "status" },
    h("p", {}, `Give ${u.username} this link to confirm the account (it is good for a week):`),
    h("p", {}, h("code", { id: "confirmation-link" }, answer.url)));
}

function userRow(u, me, redraw, box) {
  // done: the text to show, or a function of the answer giving the node.
  const act = async (what, done) => {
    box.replaceChildren();
    try {
      const answer = await what();
      await redraw();
      box.replaceChildren(typeof done === "function" ? done(answer) : notice(done));
    } catch (err) {
      box.replaceChildren(errorBox(err));
    }
  };
  const role = h("select", { "aria-label": `Role of ${u.username}`, disabled: u.guid === me.guid },
    roles.map(([v, label]) => h("option", { value: v, selected: v === u.user_role }, label)));
  role.addEventListener("change", () =>
    act(() => api.put(`v1/users/${u.guid}`, { user_role: role.value }), `${u.username} is now ${role.value}.`));
  const lock = u.guid === me.guid ? null : h("button", {
    type: "button", class: u.locked ? "plain" : "danger", "aria-label": `${u.locked ? "Unlock" : "Lock"} ${u.username}`,
    onclick: () => act(() => api.post(`v1/users/${u.guid}/lock`, { locked: !u.locked }),
      `${u.username} is ${u.locked ? "unlocked" : "locked"}.`),
  }, u.locked ? "Unlock" : "Lock");
  const confirm = u.confirmed ? null : h("button", {
    type: "button", class: "plain", "aria-label": `Confirmation link for ${u.username}`,
    onclick: () => act(() => api.post(`users/${u.guid}/confirm/resend`), (answer) => linkNotice(u, answer)),
  }, "Confirmation link");
  const name = [u.first_name, u.last_name].filter(Boolean).join(" ");
  return h("tr", { "data-user": u.guid },
    h("td", { "data-label": "User" }, h("a", { href: link(`/people/users/${u.guid}`) }, breakable(u.username)), name ? ` (${name})` : ""),
    h("td", { "data-label": "Email" }, u.email ? breakable(u.email) : ""),
    h("td", { "data-label": "Role" }, role),
    h("td", { "data-label": "Status" }, u.locked ? "locked" : (u.confirmed ? "active" : "unconfirmed")),
    h("td", { "data-label": "Last active" }, when(u.active_time) || "never"),
    h("td", { class: "actions", "data-label": "Actions" }, confirm, lock));
}

// The server's groups, a page at a time; on a user's page the groups that
// user is in, which the listing filters by member (one request for up to
// 500 of them).
async function groupsSection(userGuid, page, args) {
  const ask = (size, number) => {
    const query = new URLSearchParams({ page_size: String(size), page_number: String(number) });
    if (userGuid) query.set("member_guid", userGuid);
    return api.get(`v1/groups?${query}`);
  };
  let groups;
  let total;
  try {
    if (userGuid) {
      groups = [];
      for (let number = 1; ; number++) {
        const found = await ask(500, number);
        groups.push(...(found.results || []));
        if (!(found.results || []).length || groups.length >= (found.total || 0)) break;
      }
    } else {
      const found = await ask(pageSize, page);
      groups = found.results || [];
      total = found.total || groups.length;
    }
  } catch (err) {
    if (err.status !== 404) throw err;
    return h("p", { class: "muted", id: "no-groups" }, "This server offers no groups API.");
  }
  if (!groups.length && page === 1) {
    return h("p", { class: "muted", id: "groups" }, userGuid ? "In no group." : "No groups.");
  }
  return [h("ul", { id: "groups" }, groups.map((g) => h("li", {}, g.name))),
    userGuid ? null : pager({ route: "/people", args, key: "groups_page", page, total, size: pageSize,
      label: "Pages of groups" })];
}

// A name or an address that may break at its separators (after "@", "_"
// or "-", before a dot), never inside a word.
function breakable(text) {
  return text.split(/(?=[.])|(?<=[@_-])/).flatMap((part, i) => (i ? [h("wbr"), part] : [part]));
}

export async function peoplePage({ params, user, match }) {
  const node = h("div");
  if (user.user_role !== "administrator") {
    node.append(h("section", { class: "panel narrow" }, h("h1", {}, "People"),
      h("p", {}, "Only administrators manage people.")));
    return node;
  }
  const focus = match[1];
  const number = (key) => Math.max(1, Number.parseInt(params.get(key) || "1", 10) || 1);
  const page = number("page");
  const groupsPage = number("groups_page");
  const prefix = params.get("q") || "";
  const box = h("div", { "aria-live": "polite" });
  const q = h("input", { type: "search", name: "q", value: prefix });
  const draw = async () => {
    const query = new URLSearchParams({ page_size: String(pageSize), page_number: String(page) });
    if (prefix) query.set("prefix", prefix);
    const found = focus ? { results: [await api.get(`v1/users/${focus}`)], total: 1 } : await api.get(`v1/users?${query}`);
    const users = found.results || [];
    const args = { q: prefix, page: page > 1 ? String(page) : "", groups_page: groupsPage > 1 ? String(groupsPage) : "" };
    node.replaceChildren(
      h("section", { class: "panel" },
        h("h1", {}, focus ? `User ${users[0].username}` : "People"),
        focus ? h("p", {}, h("a", { href: link("/people") }, "All users")) : h("form", {
          class: "filters",
          role: "search",
          onsubmit: (e) => {
            e.preventDefault();
            location.hash = link("/people", { q: q.value.trim() });
          },
        }, field("Find users by name", q), h("button", { type: "submit" }, "Find")),
        box,
        h("table", {},
          h("thead", {}, h("tr", {}, ["User", "Email", "Role", "Status", "Last active", "Actions"].map((t) => h("th", { scope: "col" }, t)))),
          h("tbody", {}, users.map((u) => userRow(u, user, draw, box)))),
        focus ? null : pager({ route: "/people", args, page, total: found.total || users.length, size: pageSize,
          label: "Pages of users" })),
      h("section", { class: "panel" }, h("h2", {}, "Groups"), await groupsSection(focus, focus ? 1 : groupsPage, args)));
  };
  await draw();
  return node;
}

export const peopleRoute = /^\/people(?:\/users\/([0-9a-fA-F-]{36}))?$/;
