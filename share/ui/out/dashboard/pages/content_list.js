// The content list (#/content?q=&owner=&kind=&tag=&page=): the content
// search API with the filters written into its search language.

import { api } from "../api.js";
import { field, h, when } from "../dom.js";
import { go, link, pager } from "../routes.js";

const pageSize = 25;

// The search language's kinds ("type:" values) a publisher thinks in.
const kinds = [
  ["", "Any kind"],
  ["app", "Applications"],
  ["apis", "APIs"],
  ["xdm", "Documents"],
  ["jupyter", "Notebooks"],
  ["scrivel", "Publishing-system projects"],
  ["static", "Static content"],
];

// A filter value as one term: quoted when it holds a blank or a quote.
function term(value) {
  return /[\s"]/.test(value) ? `"${value.replaceAll('"', '\\"')}"` : value;
}

export function searchQuery({ q, owner, kind, tag }) {
  return [q, owner && `owner:${term(owner)}`, kind && `type:${kind}`, tag && `tag:${term(tag)}`]
    .filter(Boolean).join(" ");
}

function filtersForm(args) {
  const q = h("input", { type: "search", name: "q", value: args.q });
  const owner = h("input", { name: "owner", value: args.owner, autocomplete: "off" });
  const kind = h("select", { name: "kind" },
    kinds.map(([value, label]) => h("option", { value, selected: value === args.kind }, label)));
  const tag = h("input", { name: "tag", value: args.tag, autocomplete: "off" });
  return h("form", {
    class: "filters",
    role: "search",
    onsubmit: (e) => {
      e.preventDefault();
      go("/content", { q: q.value.trim(), owner: owner.value.trim(), kind: kind.value, tag: tag.value.trim() });
    },
  }, field("Search", q), field("Owner", owner), field("Kind", kind), field("Tag", tag),
  h("button", { type: "submit" }, "Find"));
}

function row(item) {
  const name = item.title || item.name;
  return h("tr", { "data-guid": item.guid },
    h("td", { "data-label": "Name" }, h("a", { href: link(`/apps/${item.guid}`) }, name)),
    h("td", { "data-label": "Kind" }, item.app_mode || ""),
    h("td", { "data-label": "Owner" }, item.owner ? item.owner.username : ""),
    h("td", { "data-label": "Last deploy" }, when(item.last_deployed_time) || "never"),
    h("td", { "data-label": "Open" }, item.content_url ? h("a", { href: item.content_url }, "Open") : ""));
}

export async function contentListPage({ params }) {
  const args = {
    q: params.get("q") || "",
    owner: params.get("owner") || "",
    kind: params.get("kind") || "",
    tag: params.get("tag") || "",
  };
  const page = Math.max(1, Number.parseInt(params.get("page") || "1", 10) || 1);
  const query = new URLSearchParams({
    q: searchQuery(args), page_size: String(pageSize), page_number: String(page), include: "owner",
    sort: "name", order: "asc",
  });
  const data = await api.get(`v1/search/content?${query}`);
  const results = data.results || [];
  const body = results.length
    ? h("table", {},
      h("thead", {}, h("tr", {}, ["Name", "Kind", "Owner", "Last deploy", "Open"].map((t) => h("th", { scope: "col" }, t)))),
      h("tbody", {}, results.map(row)))
    : h("p", { class: "muted", id: "no-content" }, "No content matches.");
  return h("section", { class: "panel" },
    h("h1", {}, "Content"),
    filtersForm(args),
    body,
    pager({ route: "/content", args, page, total: data.total || 0, size: pageSize }));
}
