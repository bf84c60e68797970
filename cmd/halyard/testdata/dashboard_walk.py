"""The dashboard walked in headless chromium against a running server.

Usage: dashboard_walk.py BASE OUTDIR USER PASSWORD KEY
Each page family is one function; a failed check raises and the script
exits non-zero with the reason. Screenshots of every family go to OUTDIR.
"""

import io
import json
import os
import shutil
import sys
import tarfile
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

    def api(self, method, path, headers=None, **kw):
        """A call with the administrator's API key, outside the browser."""
        return requests.request(method, f"{self.base}/__api__/{path}",
                                headers=headers or {"Authorization": f"Key {self.key}"}, timeout=30, **kw)

    def ok(self, method, path, want=200, **kw):
        r = self.api(method, path, **kw)
        assert r.status_code == want, f"{method} {path}: {r.status_code} {r.text}"
        return r.json() if r.text else None

    def deploy_static(self, name, title, html="<h1>up</h1>"):
        """A static site made, uploaded and deployed through the API; its guid and task."""
        item = self.ok("POST", "v1/content", json={"name": name, "title": title})
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            for fname, text in (("manifest.json", json.dumps({"version": 1, "metadata": {
                    "appmode": "static", "primary_html": "index.html"}})), ("index.html", html)):
                data = text.encode()
                info = tarfile.TarInfo(fname)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        bundle = self.ok("POST", f"v1/content/{item['guid']}/bundles", data=buf.getvalue(),
                         headers={"Authorization": f"Key {self.key}", "Content-Type": "application/gzip"})
        task = self.ok("POST", f"v1/content/{item['guid']}/deploy", want=202, json={"bundle_id": bundle["id"]})
        return item["guid"], task["task_id"]

    def wait_task(self, task):
        for _ in range(120):
            t = self.ok("GET", f"v1/tasks/{task}?wait=1")
            if t["finished"]:
                assert not t.get("error"), t
                return t
        raise AssertionError(f"task {task} did not finish")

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

    w.open("/")
    w.wait_route("/login")
    assert w.d.current_url.endswith("/halyard/#/login?url=%23%2Fcontent"), w.d.current_url
    w.open("/__login__")
    w.wait("the login path's page", lambda: w.d.current_url.endswith("/halyard/#/login"))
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
    w.wait_route("/login")
    w.wait("the form after sign-out", lambda: bool(w.css("input[type=password]")))


HOSTILE = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>'


def rows(w):
    return [r.text for r in w.css("main tbody tr")]


def content_list_family(w):
    w.open("/halyard/#/content")
    w.wait_route("/login")
    w.sign_in()
    w.wait_route("/content")
    w.wait("the empty list", lambda: w.css("#no-content"))
    w.labelled_controls()

    guid, task = w.deploy_static("first-site", HOSTILE)
    w.wait_task(task)
    w.d.refresh()
    w.wait("the deployed item", lambda: len(rows(w)) == 1)
    row = w.css("main tbody tr")[0]
    assert row.get_attribute("data-guid") == guid
    # The title's markup is text, and none of it ran.
    assert HOSTILE in row.text and "static" in row.text and "boss" in row.text, row.text
    assert w.d.execute_script("return window.pwned === undefined && !document.querySelector('main img')")

    # Each filter goes through the search language.
    for label, value, want in (("Search", "first", 1), ("Search", "nothing-like-it", 0),
                               ("Owner", "boss", 1), ("Owner", "vic", 0),
                               ("Kind", "static", 1), ("Kind", "apis", 0)):
        w.open("/halyard/#/content")
        w.wait_route("/content")
        control = w.field(label)
        if control.tag_name == "select":
            control.find_element(By.CSS_SELECTOR, f"option[value='{value}']").click()
        else:
            control.send_keys(value)
        w.button("Find").click()
        w.wait(f"{label}={value}", lambda: "Page 1 of" in w.text() and w.route() == "/content"
               and f"({want} in all)" in w.text())

    # Paging: 26 more items make a second page.
    for i in range(26):
        w.ok("POST", "v1/content", json={"name": f"page-item-{i:02d}"})
    w.open("/halyard/#/content")
    w.wait("two pages", lambda: "Page 1 of 2 (27 in all)" in w.text())
    assert len(rows(w)) == 25
    w.d.find_element(By.LINK_TEXT, "Next").click()
    w.wait("the second page", lambda: "Page 2 of 2" in w.text() and len(rows(w)) == 2)
    w.narrow_fits()
    w.shot("content-list")
    w.d.find_element(By.LINK_TEXT, "Previous").click()
    w.wait("back to the first page", lambda: "Page 1 of 2" in w.text())
    w.guid = guid


FAMILIES = [sign_in_family, content_list_family]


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
