// The dashboard's entry: the route table, the navigation bar and the
// rendering of one page at a time into <main>. Every page is an async
// function of its route's match and arguments returning its node.

import { currentUser, root, setUnauthorizedHandler } from "./api.js";
import { errorBox, h } from "./dom.js";
import { contentPage, contentRoute } from "./pages/content.js";
import { completionPage } from "./pages/completion.js";
import { contentListPage } from "./pages/content_list.js";
import { deployPage, deployRoute } from "./pages/deploy.js";
import { keysPage, tokenPage, tokenRoute } from "./pages/keys.js";
import { loginPage, welcomePage } from "./pages/login.js";
import { peoplePage, peopleRoute } from "./pages/people.js";
import { variantPage, variantRoute } from "./pages/variant.js";
import { currentRoute, link } from "./routes.js";

const routes = [
  { path: /^\/login$/, page: loginPage, open: true },
  { path: /^\/welcome$/, page: welcomePage, open: true },
  { path: /^\/content$/, page: contentListPage },
  { path: contentRoute, page: contentPage },
  { path: variantRoute, page: variantPage },
  { path: deployRoute, page: deployPage },
  { path: /^\/profile\/keys$/, page: keysPage },
  { path: tokenRoute, page: tokenPage },
  { path: peopleRoute, page: peoplePage },
  { path: /^\/user-completion$/, page: completionPage },
];

function notFoundPage({ path }) {
  return h("section", { class: "panel narrow" },
    h("h1", {}, "Page not found"),
    h("p", {}, "There is no page ", h("code", {}, path), " in this dashboard."),
    h("a", { href: link("/content") }, "Go to the content list"));
}

async function renderNav(user) {
  const nav = document.getElementById("nav");
  if (!user) {
    nav.replaceChildren();
    return;
  }
  const items = [h("a", { href: link("/content") }, "Content")];
  if (user.user_role === "administrator") items.push(h("a", { href: link("/people") }, "People"));
  items.push(h("a", { href: link("/profile/keys") }, "API keys"));
  items.push(h("span", { class: "end" }, user.username), h("a", { href: `${root}__logout__` }, "Sign out"));
  nav.replaceChildren(...items);
}

function toSignIn() {
  const { path, params } = currentRoute();
  if (path === "/login") return;
  const back = `#${path}${params.toString() ? `?${params}` : ""}`;
  location.hash = link("/login", { url: back });
}

let generation = 0;

async function render() {
  const mine = ++generation;
  const main = document.getElementById("app");
  const { path, params } = currentRoute();
  if (path === "/") {
    location.replace(link("/content"));
    return;
  }
  const route = routes.find((r) => r.path.test(path));
  let node;
  try {
    const user = await currentUser();
    if (mine !== generation) return;
    await renderNav(user);
    if (route && !route.open && !user) {
      toSignIn();
      return;
    }
    node = route ? await route.page({ match: path.match(route.path), params, path, user }) : notFoundPage({ path });
  } catch (err) {
    node = errorBox(err);
  }
  if (mine !== generation) return;
  main.replaceChildren(node);
  document.title = `${main.querySelector("h1")?.textContent || "Dashboard"} - ${document.querySelector(".brand").textContent}`;
  (main.querySelector("[autofocus]") || main).focus();
  main.dataset.route = path;
  // Milliseconds since navigation start when the page was first shown.
  if (!main.dataset.firstShown) main.dataset.firstShown = String(Math.round(performance.now()));
}

setUnauthorizedHandler(toSignIn);
window.addEventListener("hashchange", render);
render();
