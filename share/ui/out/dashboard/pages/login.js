// Sign-in (#/login?url=...) and the sign-in errors page (#/welcome?msg=...).

import { api, call, currentUser, forgetUser, root } from "../api.js";
import { errorBox, field, h, notice } from "../dom.js";
import { leaveFor, link, safeTarget } from "../routes.js";

const home = "#/content";

function continueTo(target) {
  leaveFor(target || home);
}

async function challengeBlock() {
  const data = await call("GET", "__captcha__");
  const image = data.challenge_data.find((d) => d.mime_type === "image/png");
  const audio = data.challenge_data.find((d) => d.mime_type === "audio/wav");
  const answer = h("input", { name: "response", inputmode: "numeric", autocomplete: "off", required: true });
  return {
    id: data.challenge_id,
    answer,
    node: h("div", { class: "challenge" },
      h("img", { src: `data:image/png;base64,${image.payload}`, alt: "Digits to type (the audio below reads them)" }),
      audio ? h("audio", { controls: true, src: `data:audio/wav;base64,${audio.payload}` }) : null,
      field("The digits shown", answer)),
  };
}

function passwordForm(settings, target, refused) {
  const username = h("input", { name: "username", autocomplete: "username", required: true, autofocus: true });
  const password = h("input", { name: "password", type: "password", autocomplete: "current-password", required: true });
  const status = h("div", { "aria-live": "polite" });
  const slot = h("div");
  const submit = h("button", { type: "submit" }, "Sign in");
  let challenge = null;
  const loadChallenge = async () => {
    if (!settings.authentication.challenge_response_enabled) return;
    challenge = await challengeBlock();
    slot.replaceChildren(challenge.node);
  };
  const form = h("form", {
    onsubmit: async (e) => {
      e.preventDefault();
      submit.disabled = true;
      status.replaceChildren();
      const attempt = { username: username.value, password: password.value };
      if (challenge) {
        attempt.challenge = challenge.id;
        attempt.response = challenge.answer.value;
      }
      try {
        await call("POST", "__login__", attempt, { quiet: true });
        forgetUser();
        continueTo(target);
      } catch (err) {
        status.replaceChildren(errorBox(err));
        password.value = "";
        // A challenge is used up by every attempt, right or wrong.
        await loadChallenge().catch((e2) => status.append(errorBox(e2)));
        password.focus();
      } finally {
        submit.disabled = false;
      }
    },
  }, field("User name", username), field("Password", password), slot, status, h("div", { class: "actions" }, submit));
  loadChallenge().catch((err) => status.replaceChildren(errorBox(err)));
  return h("section", { class: "panel narrow", "aria-labelledby": "signin-title" },
    h("h1", { id: "signin-title" }, "Sign in"),
    refused ? errorBox("The page to return to is not on this server; you will go to the content list.") : null,
    settings.authentication.notice ? notice(settings.authentication.notice) : null,
    form);
}

// With a provider that signs users in elsewhere, the server's own login
// path starts that provider's sign-in.
function providerButton(settings, target) {
  // The provider returns to a URL of the server, which a bare route is not.
  const back = target && target.startsWith("#/") ? location.pathname + target : target;
  const href = `${root}__login__${back ? `?url=${encodeURIComponent(back)}` : ""}`;
  return h("section", { class: "panel narrow", "aria-labelledby": "signin-title" },
    h("h1", { id: "signin-title" }, "Sign in"),
    settings.authentication.notice ? notice(settings.authentication.notice) : null,
    h("a", { class: "button", href }, `Sign in with ${settings.authentication.name}`));
}

// Offered while the server lets visitors make accounts, which it always
// does before its first user: that one becomes the administrator.
function signUpForm(target) {
  const username = h("input", { name: "new-username", autocomplete: "username", required: true });
  const email = h("input", { name: "new-email", type: "email", autocomplete: "email", required: true });
  const password = h("input", { name: "new-password", type: "password", autocomplete: "new-password", required: true });
  const again = h("input", { name: "new-password-again", type: "password", autocomplete: "new-password", required: true });
  const status = h("div", { "aria-live": "polite" });
  const submit = h("button", { type: "submit" }, "Create account");
  return h("section", { class: "panel narrow", "aria-labelledby": "signup-title", id: "signup" },
    h("h2", { id: "signup-title" }, "Create an account"),
    h("p", { class: "muted" }, "On a new server, the first account becomes its administrator."),
    h("form", {
      onsubmit: async (e) => {
        e.preventDefault();
        status.replaceChildren();
        if (password.value !== again.value) {
          status.replaceChildren(errorBox("The two passwords differ."));
          return;
        }
        submit.disabled = true;
        try {
          await api.post("v1/users", { username: username.value.trim(), email: email.value.trim(), password: password.value },
            { quiet: true });
        } catch (err) {
          status.replaceChildren(errorBox(err));
          submit.disabled = false;
          return;
        }
        try {
          await call("POST", "__login__", { username: username.value.trim(), password: password.value }, { quiet: true });
          forgetUser();
          continueTo(target);
        } catch {
          // A server asking for a challenge signs nobody in without it.
          status.replaceChildren(notice("Your account is made: sign in with it above."));
        } finally {
          submit.disabled = false;
        }
      },
    }, field("New user name", username), field("Email", email), field("New password", password),
    field("New password again", again), status, h("div", { class: "actions" }, submit)));
}

export async function loginPage({ params }) {
  const asked = params.get("url");
  const target = safeTarget(asked);
  const refused = asked !== null && asked !== "" && target === null;
  const [settings, user] = await Promise.all([api.get("server_settings", { quiet: true }), currentUser({ fresh: true })]);
  if (user) {
    return h("section", { class: "panel narrow" },
      h("h1", {}, "Signed in"),
      h("p", {}, "You are signed in as ", h("strong", {}, user.username), "."),
      h("div", { class: "actions" },
        h("button", { type: "button", onclick: () => continueTo(target) }, "Continue"),
        h("a", { href: `${root}__logout__` }, "Sign out")));
  }
  // Only a provider that checks passwords itself takes them from this form.
  if (!settings.authentication.handles_credentials) return providerButton(settings, target);
  const signIn = passwordForm(settings, target, refused);
  return settings.self_registration ? h("div", {}, signIn, signUpForm(target)) : signIn;
}

const welcomeMessages = {
  loginError: "Signing in did not succeed. Try again, or ask your administrator.",
  policyError: "Your account may not sign in to this server. Ask your administrator for access.",
};

export async function welcomePage({ params }) {
  const text = welcomeMessages[params.get("msg")] || "Welcome.";
  return h("section", { class: "panel narrow" },
    h("h1", {}, "Sign in"),
    h("p", {}, text),
    h("a", { href: link("/login") }, "Go to sign-in"));
}
