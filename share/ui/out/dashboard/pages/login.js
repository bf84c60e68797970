// Sign-in (#/login?url=...), the page of a confirmation or password link
// (#/login?user=...&utoken=...[&passwordreset=1]), the screen of a signed-in
// account that is not confirmed yet, and the sign-in errors page
// (#/welcome?msg=...).

import { api, call, currentUser, forgetUser, root } from "../api.js";
import { errorBox, field, h, notice } from "../dom.js";
import { leaveFor, link, safeTarget } from "../routes.js";

const home = "#/content";

function continueTo(target) {
  leaveFor(target || home);
}

// The challenge of settings, when it asks for one, loaded into slot; the
// loader returns the current challenge (null without one).
function challengeSlot(settings, slot) {
  let challenge = null;
  return {
    current: () => challenge,
    load: async () => {
      if (!settings.authentication.challenge_response_enabled) return;
      challenge = await challengeBlock();
      slot.replaceChildren(challenge.node);
    },
  };
}

function withChallenge(attempt, challenge) {
  if (challenge) {
    attempt.challenge = challenge.id;
    attempt.response = challenge.answer.value;
  }
  return attempt;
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
  const challenge = challengeSlot(settings, slot);
  const loadChallenge = challenge.load;
  const form = h("form", {
    onsubmit: async (e) => {
      e.preventDefault();
      submit.disabled = true;
      status.replaceChildren();
      const attempt = withChallenge({ username: username.value, password: password.value }, challenge.current());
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

// A mailed or handed-out link: signing in with its temporary password
// confirms the account; a password link then sets the password it chose.
function linkForm(settings, params, target) {
  const username = params.get("user");
  const token = params.get("utoken");
  const choosing = params.get("passwordreset") === "1";
  const password = h("input", { name: "new-password", type: "password", autocomplete: "new-password", required: true,
    autofocus: true });
  const again = h("input", { name: "new-password-again", type: "password", autocomplete: "new-password",
    required: true });
  const status = h("div", { "aria-live": "polite" });
  const slot = h("div");
  const submit = h("button", { type: "submit", autofocus: !choosing },
    choosing ? "Set password and sign in" : "Confirm and sign in");
  const challenge = challengeSlot(settings, slot);
  // A second try after a refused password signs in no more: the first
  // sign-in already holds the link's token.
  let signedIn = false;
  const form = h("form", {
    onsubmit: async (e) => {
      e.preventDefault();
      status.replaceChildren();
      if (choosing && password.value !== again.value) {
        status.replaceChildren(errorBox("The two passwords differ."));
        return;
      }
      submit.disabled = true;
      try {
        if (!signedIn) {
          await call("POST", "__login__", withChallenge({ username, password: token }, challenge.current()),
            { quiet: true });
          signedIn = true;
          forgetUser();
        }
        if (choosing) await api.post("me/password", { utoken: token, new_password: password.value }, { quiet: true });
        continueTo(target);
      } catch (err) {
        const hint = "A link is good for a week: after that, or if this one fails again, ask for a new one.";
        status.replaceChildren(errorBox(err), signedIn ? null : h("p", { class: "muted" }, hint));
        if (!signedIn) await challenge.load().catch((e2) => status.append(errorBox(e2)));
      } finally {
        submit.disabled = false;
      }
    },
  }, choosing ? [field("New password", password), field("New password again", again)] : null, slot, status,
  h("div", { class: "actions" }, submit));
  challenge.load().catch((err) => status.replaceChildren(errorBox(err)));
  return h("section", { class: "panel narrow", "aria-labelledby": "link-title", id: "account-link" },
    h("h1", { id: "link-title" }, choosing ? "Choose your password" : "Confirm your account"),
    h("p", {}, "For the account ", h("strong", {}, username), "."),
    form);
}

// Signed in, but every other call of the account answers 401 until the
// account is confirmed: say so, and how, instead of offering to continue.
function unconfirmedPanel(user, settings) {
  const status = h("div", { "aria-live": "polite" });
  const resend = h("button", {
    type: "button",
    onclick: async () => {
      resend.disabled = true;
      status.replaceChildren();
      try {
        await api.post(`users/${user.guid}/confirm/resend`, undefined, { quiet: true });
        status.replaceChildren(notice(`A new confirmation link went to ${user.email}.`));
      } catch (err) {
        status.replaceChildren(errorBox(err));
      } finally {
        resend.disabled = false;
      }
    },
  }, "Send the link again");
  const how = settings.mail_configured && user.email
    ? [h("p", {}, "Open the confirmation link mailed to ", h("strong", {}, user.email), "."),
      h("div", { class: "actions" }, resend)]
    : [h("p", {}, "This server sends no mail: ask an administrator for your confirmation link. ",
      "They find it on the People page, beside your name.")];
  return h("section", { class: "panel narrow", id: "unconfirmed" },
    h("h1", {}, "Confirm your account"),
    h("p", {}, "You are signed in as ", h("strong", {}, user.username),
      ", but the account is not confirmed yet: until it is, the server refuses its requests."),
    how, status,
    h("p", {}, h("a", { href: `${root}__logout__` }, "Sign out")));
}

export async function loginPage({ params }) {
  const asked = params.get("url");
  const target = safeTarget(asked);
  const refused = asked !== null && asked !== "" && target === null;
  const [settings, user] = await Promise.all([api.get("server_settings", { quiet: true }), currentUser({ fresh: true })]);
  if (params.get("user") && params.get("utoken")) return linkForm(settings, params, target);
  if (user && !user.confirmed) return unconfirmedPanel(user, settings);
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
