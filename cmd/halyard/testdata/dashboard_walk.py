"""The dashboard walked in headless chromium against a running server.

Usage: dashboard_walk.py BASE OUTDIR USER PASSWORD KEY
Each page family is one function; a failed check raises and the script
exits non-zero with the reason. Screenshots of every family go to OUTDIR.
"""

import json
import os
import shutil
import sys
import time

import requests
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


class Walk:
    def __init__(self, base, outdir, user, password, key):
        self.base = base
        self.outdir = outdir
        self.user = user
        self.password = password
        self.key = key
        profile = os.path.join(outdir, "profile")
        shutil.rmtree(profile, ignore_errors=True)
        opts = Options()
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1200,900", f"--user-data-dir={profile}"):
            opts.add_argument(arg)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)

    def close(self):
        self.d.quit()

    def open(self, path):
        self.d.get(self.base + path)

    def route(self):
        return self.d.execute_script("return document.getElementById('app').dataset.route || ''")

    def wait(self, what, check, timeout=10):
        try:
            return WebDriverWait(self.d, timeout, poll_frequency=0.05).until(lambda d: check())
        except TimeoutException:
            raise AssertionError(f"{what}: not seen within {timeout}s at {self.d.current_url}; "
                                 f"page: {self.text()!r}") from None

    def wait_route(self, path):
        self.wait(f"route {path}", lambda: self.route() == path)

    def text(self):
        return self.d.find_element(By.ID, "app").text

    def css(self, selector):
        return self.d.find_elements(By.CSS_SELECTOR, selector)

    def field(self, label):
        """The control whose label reads label."""
        for el in self.css("label"):
            if el.text.strip() == label:
                return self.d.find_element(By.ID, el.get_attribute("for"))
        raise AssertionError(f"no control labelled {label!r} on {self.route()}")

    def button(self, text):
        for el in self.css("main button, main a.button"):
            if el.text.strip() == text:
                return el
        raise AssertionError(f"no button {text!r} on {self.route()}")

    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.outdir, f"{name}.png"))

    def api(self, method, path, **kw):
        """A call with the administrator's API key, outside the browser."""
        return requests.request(method, f"{self.base}/__api__/{path}",
                                headers={"Authorization": f"Key {self.key}"}, timeout=30, **kw)

    def signed_in(self):
        return self.d.execute_async_script(
            "const done = arguments[0];"
            "const m = document.cookie.match(/HLX-XSRF(?:-legacy)?=([^;]*)/);"
            "fetch('/__api__/v1/user', {credentials: 'same-origin',"
            "  headers: {'X-Hlx-Xsrf': m ? decodeURIComponent(m[1]) : ''}}).then(r => done(r.status))")

    def sign_in(self, password=None):
        self.field("User name").clear()
        self.field("User name").send_keys(self.user)
        self.field("Password").send_keys(password or self.password)
        self.button("Sign in").click()

    def labelled_controls(self):
        """Every visible control of the page has a label, an aria-label or is a button."""
        missing = self.d.execute_script("""
            return [...document.querySelectorAll('input, select, textarea')]
              .filter(el => el.type !== 'hidden' && !el.labels.length && !el.getAttribute('aria-label'))
              .map(el => el.outerHTML);""")
        assert not missing, f"controls without a label on {self.route()}: {missing}"

    def narrow_fits(self):
        """At 320 px nothing is wider than the window."""
        self.d.set_window_size(320, 800)
        try:
            width = self.d.execute_script("return document.documentElement.scrollWidth")
            inner = self.d.execute_script("return window.innerWidth")
            assert width <= inner, f"{self.route()} is {width}px wide in a {inner}px window"
        finally:
            self.d.set_window_size(1200, 900)


def sign_in_family(w):
    # The assets of the signed-out pages need no session.
    anonymous = requests.Session()
    css = anonymous.get(f"{w.base}/__unauthorized__/unauthorized.css", timeout=10)
    assert css.status_code == 200 and css.headers["Content-Type"].startswith("text/css"), css.status_code
    page = anonymous.get(f"{w.base}/halyard/", timeout=10)
    policy = page.headers.get("Content-Security-Policy", "")
    assert "script-src 'self'" in policy and "unsafe-inline" not in policy, policy

    w.open("/__login__")
    w.wait_route("/login")
    statuses = w.d.execute_script("""
        return performance.getEntriesByType('resource')
          .filter(e => !e.name.includes('/__api__/v1/user'))
          .map(e => [e.name, e.responseStatus]);""")
    bad = [s for s in statuses if s[1] != 200]
    assert statuses and not bad, f"signed-out page assets: {bad or 'none loaded'}"
    w.labelled_controls()

    # No inline script runs under the page's policy, even one added later.
    w.d.execute_script("const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
                       "document.body.append(s);")
    assert w.d.execute_script("return window.inlineRan === undefined"), "an inline script ran"

    w.sign_in(password="not the password")
    w.wait("the refusal", lambda: "couldn't log you in" in w.text())
    w.narrow_fits()
    w.shot("sign-in")

    targets = w.d.execute_async_script("""
        const done = arguments[0];
        import('./out/dashboard/routes.js').then(m => done(Object.fromEntries([
          '#/apps/1', '/content/1/', location.origin + '/x?y=1#z', 'http://evil.example/', '//evil.example/x',
          '/\\\\evil.example/x', 'javascript:alert(1)', ' /x', 'x/y', '/a\\nb'].map(t => [t, m.safeTarget(t)]))));""")
    want = {"#/apps/1": "#/apps/1", "/content/1/": "/content/1/", w.base + "/x?y=1#z": "/x?y=1#z",
            "http://evil.example/": None, "//evil.example/x": None, "/\\evil.example/x": None,
            "javascript:alert(1)": None, " /x": None, "x/y": None, "/a\nb": None}
    assert targets == want, json.dumps(targets)

    # A target on another host is refused: the user stays on this server.
    w.open("/halyard/#/login?url=http%3A%2F%2Fevil.example%2Fstolen")
    w.wait("the refused target", lambda: "not on this server" in w.text())
    w.sign_in()
    w.wait("home after a refused target", lambda: w.route() not in ("", "/login"))
    assert w.d.current_url.startswith(w.base + "/halyard/"), w.d.current_url
    assert w.signed_in() == 200, "not signed in after the refused target"

    # Signed in, the sign-in page offers to continue where the target says.
    w.open("/halyard/#/login?url=%23%2Fwelcome%3Fmsg%3DpolicyError")
    w.wait("the signed-in page", lambda: "You are signed in as" in w.text())
    w.button("Continue").click()
    w.wait_route("/welcome")
    assert "may not sign in" in w.text(), w.text()

    w.open("/halyard/#/no/such/page")
    w.wait_route("/no/such/page")
    assert "Page not found" in w.text(), w.text()
    w.d.find_element(By.LINK_TEXT, "Go to the content list")

    w.d.find_element(By.LINK_TEXT, "Sign out").click()
    w.wait("signed out", lambda: w.signed_in() == 401)
    w.open("/halyard/#/login")
    w.wait("the form after sign-out", lambda: bool(w.css("input[type=password]")))


FAMILIES = [sign_in_family]


def main():
    base, outdir, user, password, key = sys.argv[1:6]
    w = Walk(base, outdir, user, password, key)
    try:
        for family in FAMILIES:
            started = time.monotonic()
            family(w)
            print(f"ok {family.__name__} {time.monotonic() - started:.2f}s", flush=True)
    except Exception as err:  # the reason, then the browser's console
        print(f"FAIL {type(err).__name__}: {err}", flush=True)
        for entry in w.d.get_log("browser"):
            print("console:", entry.get("message"), flush=True)
        w.shot("failure")
        return 1
    finally:
        w.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
