// User completion (#/user-completion?url=...): a user signed in by an outside
// provider that gave no user name picks one (and fixes the other fields)
// before going on to where the sign-in was headed.

import { api, currentUser } from "../api.js";
import { errorBox, field, h, notice } from "../dom.js";
import { leaveFor, safeTarget } from "../routes.js";

export async function completionPage({ params, user }) {
  const target = safeTarget(params.get("url")) || "#/content";
  const settings = await api.get("server_settings", { quiet: true });
  const input = (name, value, attrs = {}) => h("input", { name, value: value || "", autocomplete: "off", ...attrs });
  const username = input("username", user.username, { required: true });
  const email = input("email", user.email, { type: "email" });
  const first = input("first_name", user.first_name);
  const last = input("last_name", user.last_name);
  const status = h("div", { "aria-live": "polite" });
  return h("section", { class: "panel narrow" },
    h("h1", {}, "Complete your account"),
    settings.authentication.notice ? notice(settings.authentication.notice) : null,
    h("form", {
      onsubmit: async (e) => {
        e.preventDefault();
        status.replaceChildren();
        try {
          await api.put(`v1/users/${user.guid}`, {
            username: username.value.trim(), email: email.value.trim(),
            first_name: first.value.trim(), last_name: last.value.trim(),
          });
          await currentUser({ fresh: true });
          leaveFor(target);
        } catch (err) {
          status.replaceChildren(errorBox(err));
        }
      },
    }, field("User name", username), field("Email", email), field("First name", first), field("Last name", last),
    status, h("div", { class: "actions" }, h("button", { type: "submit" }, "Save and continue"))));
}
