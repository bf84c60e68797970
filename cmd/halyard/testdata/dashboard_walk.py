"""The dashboard walked in headless chromium against a running server.

Usage: dashboard_walk.py BASE OUTDIR USER PASSWORD KEY TALKER [FAMILY...]
TALKER is the archive of a Python API that logs a line per request; the
families named run alone in that order, else all but first_start_family,
challenge_family, provider_family and refusal_family, which need servers
of their own. refusal_family reads the server's mails in the maildir that
HLX_WALK_MAILDIR names; first_render_family copies an item in the SQLite
database that HLX_WALK_DB names, when it is set.
Each page family is one function; a failed check raises and the script
exits non-zero with the reason. Screenshots of every family go to OUTDIR.
"""

import concurrent.futures
import email
import email.policy
import io
import json
import os
import platform
import re
import shutil
import sqlite3
import sys
import tarfile
import time
import traceback
import uuid

import requests
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def archive(files):
    """A gzipped tar of the files (name to text)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def notebook_archive():
    """A notebook whose parameters cell sets year, which it prints; the walk's Python renders it."""
    cells = [{"cell_type": "code", "source": "year = 2024", "metadata": {"tags": ["parameters"]}},
             {"cell_type": "code", "source": "print(year)", "metadata": {}}]
    manifest = {"version": 1, "metadata": {"appmode": "jupyter-static", "entrypoint": "yearly.ipynb"},
                "python": {"version": platform.python_version(),
                           "package_manager": {"name": "pip", "package_file": "requirements.txt"}}}
    return archive({"manifest.json": json.dumps(manifest), "requirements.txt": "",
                    "yearly.ipynb": json.dumps({"cells": cells, "metadata": {}, "nbformat": 4, "nbformat_minor": 5})})


def static_archive(html):
    return archive({"manifest.json": json.dumps({"version": 1, "metadata": {
        "appmode": "static", "primary_html": "index.html"}}), "index.html": html})


class Walk:
    def __init__(self, base, outdir, user, password, key, talker):
        self.talker = talker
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
            # A page being replaced leaves stale elements behind: look again.
            return WebDriverWait(self.d, timeout, poll_frequency=0.05,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: check())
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
        """The control whose label reads label, looked for again while the
        page is being replaced (its labels go stale as they are read)."""
        def find():
            for el in self.css("label"):
                if el.text.strip() == label:
                    return self.d.find_element(By.ID, el.get_attribute("for"))
            return None
        return self.wait(f"a control labelled {label!r} on {self.route()}", find)

    def button(self, text):
        for el in self.css("main button, main a.button"):
            if el.text.strip() == text:
                return el
        raise AssertionError(f"no button {text!r} on {self.route()}")

    def shot(self, name, at=None):
        if at is None:
            self.d.execute_script("window.scrollTo(0, 0)")
        else:
            self.d.execute_script("arguments[0].scrollIntoView()", at)
        self.d.save_screenshot(os.path.join(self.outdir, f"{name}.png"))

    def api(self, method, path, headers=None, **kw):
        """A call with the administrator's API key, outside the browser."""
        return requests.request(method, f"{self.base}/__api__/{path}",
                                headers=headers or {"Authorization": f"Key {self.key}"}, timeout=30, **kw)

    def ok(self, method, path, want=200, **kw):
        r = self.api(method, path, **kw)
        assert r.status_code == want, f"{method} {path}: {r.status_code} {r.text}"
        return r.json() if r.text else None

    def deploy(self, name, title, archive):
        """Content made, its archive uploaded and deployed through the API; its guid and task."""
        item = self.ok("POST", "v1/content", json={"name": name, "title": title})
        bundle = self.ok("POST", f"v1/content/{item['guid']}/bundles", data=archive,
                         headers={"Authorization": f"Key {self.key}", "Content-Type": "application/gzip"})
        task = self.ok("POST", f"v1/content/{item['guid']}/deploy", want=202, json={"bundle_id": bundle["id"]})
        return item["guid"], task["task_id"]

    def deploy_static(self, name, title, html="<h1>up</h1>"):
        return self.deploy(name, title, static_archive(html))

    def wait_task(self, task):
        for _ in range(120):
            t = self.ok("GET", f"v1/tasks/{task}?wait=1")
            if t["finished"]:
                assert not t.get("error"), t
                return t
        raise AssertionError(f"task {task} did not finish")

    def browser_get(self, path):
        """Status and body of a GET of the API made by the browser, with its session."""
        return self.d.execute_async_script(
            "const done = arguments[1];"
            "const m = document.cookie.match(/HLX-XSRF(?:-legacy)?=([^;]*)/);"
            "fetch('/__api__/' + arguments[0], {credentials: 'same-origin',"
            "  headers: {'X-Hlx-Xsrf': m ? decodeURIComponent(m[1]) : ''}})"
            "  .then(async r => done([r.status, await r.text()]))", path)

    def signed_in(self):
        return self.browser_get("v1/user")[0]

    def sign_in(self, password=None, user=None):
        self.field("User name").clear()
        self.field("User name").send_keys(user or self.user)
        self.field("Password").send_keys(password or self.password)
        self.button("Sign in").click()

    def console_errors(self):
        """The browser's error lines since the last look."""
        return [e["message"] for e in self.d.get_log("browser") if e.get("level") == "SEVERE"]

    def aria_sound(self):
        """No name on an element whose role takes none, and no table header without text."""
        wrong = self.d.execute_script("""
            const generic = 'div, span, p, pre, code, b, i, strong, em, small';
            return [...document.querySelectorAll('main [aria-label], main [aria-labelledby]')]
              .filter(el => el.matches(generic) && !el.getAttribute('role'))
              .concat([...document.querySelectorAll('main th')].filter(th => !th.textContent.trim()))
              .map(el => el.outerHTML.slice(0, 120));""")
        assert not wrong, f"unsound markup on {self.route()}: {wrong}"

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
    category = w.ok("POST", "v1/tags", json={"name": "Departments"})
    tag = w.ok("POST", "v1/tags", json={"name": "finance reports", "parent_id": category["id"]})
    w.ok("POST", f"v1/content/{guid}/tags", json={"tag_id": tag["id"]})
    for label, value, want in (("Search", "first", 1), ("Search", "nothing-like-it", 0),
                               ("Owner", "boss", 1), ("Owner", "vic", 0),
                               ("Kind", "static", 1), ("Kind", "apis", 0),
                               ("Tag", "finance reports", 1), ("Tag", "other", 0)):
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


def user_guid(w, name):
    found = w.ok("GET", f"v1/users?prefix={name}")["results"]
    return next(u["guid"] for u in found if u["username"] == name)


def content_page_family(w):
    guid = w.guid
    w.open("/halyard/#/content")
    w.wait("the list", lambda: w.css(f"tr[data-guid='{guid}'] a"))
    w.console_errors()
    w.css(f"tr[data-guid='{guid}'] a")[0].click()
    w.wait_route(f"/apps/{guid}")
    w.wait("the settings", lambda: w.css("#settings"))
    assert w.d.find_element(By.CSS_SELECTOR, "main h1").text == HOSTILE
    # An item without a vanity path is no failed request.
    errors = w.console_errors()
    assert not errors, errors
    w.labelled_controls()
    w.aria_sound()

    # Its tag, a link to the list with that tag; removed and given again.
    tags = lambda: [t["name"] for t in w.ok("GET", f"v1/content/{guid}/tags")]
    shown = w.d.find_element(By.CSS_SELECTOR, "#tags li a")
    assert shown.text == "finance reports" and shown.get_attribute("href").endswith("#/content?tag=finance+reports")
    w.d.find_element(By.CSS_SELECTOR, "button[aria-label='Remove tag finance reports']").click()
    w.wait("the removed tag", lambda: "Tag finance reports removed." in w.d.find_element(By.ID, "tags").text
           and not w.css("#tags li"))
    assert tags() == []
    w.field("Tag to add").find_element(By.XPATH, "option[.='Departments / finance reports']").click()
    w.button("Add tag").click()
    w.wait("the added tag", lambda: [t.text for t in w.css("#tags li a")] == ["finance reports"])
    assert tags() == ["finance reports"]
    w.shot("content-tags", at=w.d.find_element(By.ID, "tags"))
    # The content itself, framed from this server.
    w.d.switch_to.frame(w.d.find_element(By.CSS_SELECTOR, "iframe.content"))
    w.wait("the framed content", lambda: w.d.find_elements(By.TAG_NAME, "h1")
           and w.d.find_element(By.TAG_NAME, "h1").text == "up")
    w.d.switch_to.default_content()

    # Settings: the access type, a description holding markup, a runtime value.
    w.field("Access").find_element(By.CSS_SELECTOR, "option[value='logged_in']").click()
    w.field("Description").send_keys(HOSTILE)
    w.d.find_element(By.CSS_SELECTOR, "#settings summary").click()
    w.field("Maximum processes").send_keys("3")
    w.button("Save settings").click()
    w.wait("the saved settings", lambda: w.ok("GET", f"v1/content/{guid}")["access_type"] == "logged_in")
    app = w.ok("GET", f"v1/content/{guid}")
    assert app["description"] == HOSTILE and app["max_processes"] == 3 and app["title"] == HOSTILE, app
    w.wait("the description as text", lambda: w.css("p.description") and w.css("p.description")[0].text == HOSTILE)
    # The page is drawn again from the server, and the outcome stays.
    time.sleep(0.5)
    assert w.d.find_element(By.CSS_SELECTOR, "#settings .notice").text == "Settings saved."
    assert w.d.execute_script("return window.pwned === undefined && !document.querySelector('main img')")

    # The vanity path, and a refused one with the server's message.
    w.field("Path").send_keys("/dash-walk/")
    w.button("Save path").click()
    w.wait("the vanity path", lambda: w.api("GET", f"v1/content/{guid}/vanity").status_code == 200)
    assert w.ok("GET", f"v1/content/{guid}/vanity")["path"] == "/dash-walk/"
    w.wait("the page again", lambda: w.css("#vanity input") and w.field("Path").get_attribute("value") == "/dash-walk/")
    w.field("Path").clear()
    w.field("Path").send_keys("/__api__/")
    w.button("Save path").click()
    w.wait("the refused path", lambda: w.css("#vanity .error"))
    assert w.ok("GET", f"v1/content/{guid}/vanity")["path"] == "/dash-walk/"

    # An environment variable whose value is never shown back.
    w.field("Name").send_keys("WALK_SECRET")
    w.field("Value").send_keys("hunter2-value")
    w.button("Set").click()
    w.wait("the variable", lambda: "WALK_SECRET" in w.text())
    assert w.ok("GET", f"v1/content/{guid}/environment") == ["WALK_SECRET"]
    assert "hunter2-value" not in w.d.page_source

    # The access list: a viewer added by name, then removed.
    vic = user_guid(w, "vic")
    w.field("User or group name").send_keys("vic")
    w.button("Add").click()
    w.wait("vic on the list", lambda: w.css(f"li[data-principal='{vic}']"))
    assert [p["principal_guid"] for p in w.ok("GET", f"v1/content/{guid}/permissions")] == [vic]
    w.d.find_element(By.CSS_SELECTOR, "button[aria-label='Remove vic']").click()
    w.wait("vic removed", lambda: not w.ok("GET", f"v1/content/{guid}/permissions"))
    w.field("User or group name").send_keys("nobody-by-that-name")
    w.button("Add").click()
    w.wait("the unknown name", lambda: "No user or group is named nobody-by-that-name." in w.text())

    # The bundle, active, with its download.
    w.wait("the bundle", lambda: "(active)" in w.d.find_element(By.ID, "bundles").text)
    href = w.d.find_element(By.LINK_TEXT, "Download bundle 1").get_attribute("href")
    assert w.api("GET", href.split("/__api__/", 1)[1]).status_code == 200
    w.narrow_fits()
    w.shot("content-page")

    # The publishing client's link to the page's access form opens it.
    w.open(f"/halyard/#/apps/{guid}/access")
    w.wait_route(f"/apps/{guid}/access")
    w.wait("the access form", lambda: w.css("#access"))


def sign_out_and_in(w, user=None):
    w.open("/halyard/#/content")
    w.wait_route("/content")
    w.d.find_element(By.LINK_TEXT, "Sign out").click()
    w.wait("the form", lambda: w.css("input[type=password]"))
    w.sign_in(user=user)
    w.wait("signed in", lambda: w.route() not in ("", "/login"))


# The content page's sections a viewer reads, and those she does not.
VIEWER_SECTIONS = {"tags", "access", "vanity", "bundles"}
EDITOR_SECTIONS = {"settings", "environment", "jobs", "delete"}


def viewer_content_family(w):
    """A viewer opens content shared with every signed-in user and content whose access list names her:
    the content and what a viewer may read, with no refused request; unshared content names its owner."""
    shared = w.guid  # every signed-in user's since the content page family
    listed, task = w.deploy_static("listed-site", "Listed site", "<h1>listed</h1>")
    w.wait_task(task)
    vic = user_guid(w, "vic")
    w.ok("POST", f"v1/content/{listed}/permissions", want=201,
         json={"principal_guid": vic, "principal_type": "user", "role": "viewer"})
    unshared, task = w.deploy_static("unshared-site", "Unshared site", "<h1>unshared</h1>")
    w.wait_task(task)
    sign_out_and_in(w, user="vic")
    for guid, heading in ((shared, "up"), (listed, "listed")):
        w.console_errors()
        w.open(f"/halyard/#/apps/{guid}")
        w.wait_route(f"/apps/{guid}")
        w.wait("the viewer's page", lambda: w.css("section.panel h1") and w.css("#bundles"))
        assert not w.css("#request-access"), w.text()
        shown = {s.get_attribute("id") for s in w.css("main section[id]")}
        assert VIEWER_SECTIONS <= shown and not shown & EDITOR_SECTIONS, shown
        assert not w.css("main form"), "a viewer is offered a change"
        if guid == shared:
            assert "/dash-walk/" in w.d.find_element(By.ID, "vanity").text
        w.d.switch_to.frame(w.d.find_element(By.CSS_SELECTOR, "iframe.content"))
        w.wait("the framed content", lambda: w.d.find_elements(By.TAG_NAME, "h1")
               and w.d.find_element(By.TAG_NAME, "h1").text == heading)
        w.d.switch_to.default_content()
        errors = w.console_errors()
        assert not errors, errors
        w.aria_sound()
    w.shot("viewer-content")

    # Where no mail is sent, no request can be: the page says so and names the owner.
    w.open(f"/halyard/#/apps/{unshared}")
    w.wait("the refusal", lambda: w.css("#request-access"))
    text = w.d.find_element(By.ID, "request-access").text
    assert "cannot be sent from this server" in text, text
    assert w.d.find_element(By.ID, "content-owner").text.endswith(w.user), text
    assert not w.css("#request-access button"), "a request button that can only fail"
    w.shot("refused-without-mail")
    # The content's own address offers no request either.
    w.d.get(f"{w.base}/content/{unshared}/")
    w.wait("the unauthorised page's word", lambda: w.d.find_element(By.ID, "way-on").is_displayed())
    way_on = w.d.find_element(By.ID, "way-on")
    assert "sends no requests for access" in way_on.text, way_on.text
    assert not way_on.find_elements(By.CSS_SELECTOR, "a.button"), way_on.get_attribute("outerHTML")
    w.shot("refused-content-without-mail")
    sign_out_and_in(w)


def variant_family(w):
    """The report mail's link to a variant's subscriptions and the request mail's link to who sees it;
    on a server that sends no mail, subscriptions are said to be off."""
    guid, task = w.deploy("yearly", "Yearly", notebook_archive())
    w.wait_task(task)
    variant = next(v for v in w.ok("GET", f"applications/{guid}/variants") if v["is_default"])
    at = f"variants/{variant['id']}"
    me, vic = user_guid(w, w.user), user_guid(w, "vic")
    listed = lambda: w.ok("GET", f"{at}/subscribers")
    subscribers = lambda: sorted(u["guid"] for u in listed()["subscriptions"])
    shown = lambda: sorted(li.get_attribute("data-subscriber") for li in w.css("#subscriptions li"))

    w.open(f"/halyard/#/apps/{guid}/subscriptions")
    w.wait_route(f"/apps/{guid}/subscriptions")
    if not w.ok("GET", "server_settings")["mail_configured"]:
        w.wait("mail off", lambda: w.css("#mail-off"))
        assert not w.css("#subscriptions button, #subscriptions form"), w.text()
        w.shot("variant-mail-off")
        w.d.find_element(By.LINK_TEXT, "Who sees this variant").click()
        variant_access(w, guid, variant)
        return
    w.wait("the subscriptions", lambda: w.css("#my-subscription"))
    assert w.d.find_element(By.ID, "my-subscription").text == "You are not subscribed."
    assert not [b for b in w.css("#subscriptions button") if b.text == "Unsubscribe"], "Unsubscribe offered"
    w.labelled_controls()
    w.aria_sound()
    w.button("Subscribe").click()
    w.wait("the caller subscribed", lambda: shown() == [me])
    assert subscribers() == [me] and w.d.find_element(By.ID, "my-subscription").text == "You are subscribed."
    w.field("User to subscribe").send_keys("vic")
    w.button("Subscribe user").click()
    w.wait("vic subscribed", lambda: shown() == sorted([me, vic]))
    assert subscribers() == sorted([me, vic])
    w.d.find_element(By.CSS_SELECTOR, "button[aria-label='Remove vic']").click()
    w.wait("vic removed", lambda: shown() == [me])
    assert subscribers() == [me]
    # Unsubscribing opts the caller out, which outweighs the subscription.
    w.button("Unsubscribe").click()
    w.wait("the opt-out", lambda: "opted out" in w.d.find_element(By.ID, "my-subscription").text)
    assert listed()["opt_out"] is True
    # Still a subscriber by her row, she is marked as the API reports her.
    mine = w.d.find_element(By.CSS_SELECTOR, f"#subscriptions li[data-subscriber='{me}']")
    assert mine.get_attribute("data-opted-out") is not None and "opted out" in mine.text, mine.text
    w.field("Also mail each rendering to the content's viewers").click()
    w.button("Save mail settings").click()
    w.wait("the mail settings", lambda: "Mail settings saved." in w.d.find_element(By.ID, "subscriptions").text)
    saved = w.ok("GET", at)
    assert saved["email_viewers"] is True and saved["email_collaborators"] is False, saved
    w.narrow_fits()
    w.shot("variant-subscriptions")

    w.d.find_element(By.LINK_TEXT, "Who sees this variant").click()
    variant_access(w, guid, variant)


def variant_access(w, guid, variant):
    w.wait_route(f"/apps/{guid}/access/{variant['id']}")
    w.wait("the variant's access", lambda: w.css("#variant-visibility") and w.css("#access form"))
    assert "public" in w.d.find_element(By.ID, "variant-visibility").text
    w.labelled_controls()
    w.shot("variant-access", at=w.d.find_element(By.ID, "variant-access"))
    w.open(f"/halyard/#/apps/{guid}/access/{variant['id'] + 1000}")
    w.wait("an unknown variant", lambda: f"no variant {variant['id'] + 1000}" in w.text())


def jobs_family(w):
    with open(w.talker, "rb") as f:
        guid, task = w.deploy("talker", "Talker", f.read())
    w.wait_task(task)
    # A request starts the API's process, whose job stays active.
    assert requests.get(f"{w.base}/content/{guid}/first", headers={"Authorization": f"Key {w.key}"},
                        timeout=60).text == "talking"
    w.open(f"/halyard/#/apps/{guid}/logs")
    w.wait_route(f"/apps/{guid}/logs")
    w.wait("a running job", lambda: "running" in w.d.find_element(By.ID, "jobs").text)
    running = [b for b in w.css("#jobs li") if b.text.endswith("running")]
    running[0].find_element(By.TAG_NAME, "button").click()
    log = w.d.find_element(By.ID, "job-log")
    w.wait("the recorded line", lambda: "request for /first" in log.text)
    # A line written after the log was opened arrives through the tail.
    time.sleep(0.5)
    requests.get(f"{w.base}/content/{guid}/second", headers={"Authorization": f"Key {w.key}"}, timeout=30)
    w.wait("the tailed line", lambda: "request for /second" in log.text, timeout=20)
    w.shot("content-logs", at=log)


def deploy_family(w):
    guid = w.guid
    second = w.ok("POST", f"v1/content/{guid}/bundles", data=static_archive("<h1>second</h1>"),
                  headers={"Authorization": f"Key {w.key}", "Content-Type": "application/gzip"})["id"]
    w.open(f"/halyard/#/apps/{guid}")
    w.wait("the new bundle", lambda: w.css(f"tr[data-bundle='{second}'] button"))
    w.button(f"Activate bundle {second}").click()
    w.wait("the progress page", lambda: w.route().startswith(f"/apps/{guid}/deploy/"))
    w.wait("the outcome", lambda: "The deployment finished." in w.text(), timeout=60)
    assert w.d.find_element(By.ID, "task-output").text.strip(), "no task output"
    assert not w.css("main progress"), "the progress bar outlived the task"
    assert w.d.find_element(By.CSS_SELECTOR, "main h1").text == "Deployed"
    assert w.ok("GET", f"v1/content/{guid}")["bundle_id"] == second
    w.aria_sound()
    w.narrow_fits()
    w.shot("deploy")

    # A build that fails: the server's message and its advice link. The
    # package index named cannot be reached (nothing listens on port 9),
    # wherever the walk runs.
    with tarfile.open(w.talker) as tar:
        files = {m.name: tar.extractfile(m).read().decode() for m in tar.getmembers() if m.isfile()}
    files["requirements.txt"] = "--index-url http://127.0.0.1:9/simple/\nno-such-package-for-the-walk==9.9\n"
    broken = w.ok("POST", "v1/content", json={"name": "broken"})["guid"]
    bundle = w.ok("POST", f"v1/content/{broken}/bundles", data=archive(files),
                  headers={"Authorization": f"Key {w.key}", "Content-Type": "application/gzip"})["id"]
    w.open(f"/halyard/#/apps/{broken}")
    w.wait("the bundle", lambda: w.css("tr[data-bundle] button"))
    w.button(f"Activate bundle {bundle}").click()
    w.wait("the failure", lambda: "The deployment failed: An error occurred while building your content." in w.text(),
           timeout=120)
    help_link = w.d.find_element(By.LINK_TEXT, "Troubleshooting advice for this error").get_attribute("href")
    assert help_link.endswith("/troubleshooting/#python-cannot-access-repo"), help_link
    assert w.d.find_element(By.CSS_SELECTOR, "main h1").text == "Deployment failed"
    w.shot("deploy-failed")


def refusal_family(w):
    """Private content opened signed out leads to sign-in and back; a viewer without access asks for it."""
    guid, task = w.deploy_static("private-site", "Private site", "<h1>private</h1>")
    w.wait_task(task)
    content = f"{w.base}/content/{guid}/"
    for user in (w.user, "vic"):
        w.d.delete_all_cookies()
        w.d.get(content)
        w.wait_route("/login")
        assert w.d.current_url.endswith(f"/halyard/#/login?url=%2Fcontent%2F{guid}%2F"), w.d.current_url
        w.wait("the sign-in form", lambda: w.css("input[type=password]"))
        w.sign_in(user=user)
        w.wait(f"{user} back at the content", lambda: w.d.current_url == content)
        if user == w.user:
            w.wait("the content", lambda: w.d.find_elements(By.TAG_NAME, "h1")
                   and w.d.find_element(By.TAG_NAME, "h1").text == "private")
    # vic sees the refusal, which offers the request.
    w.wait("the offer", lambda: w.d.find_elements(By.CSS_SELECTOR, "#way-on a"))
    assert w.d.find_element(By.TAG_NAME, "h1").text == "Unauthorized"
    w.shot("refused")
    w.d.find_element(By.CSS_SELECTOR, "#way-on a").click()
    w.wait_route(f"/apps/{guid}")
    w.wait("the request form", lambda: w.css("#request-access"))
    w.labelled_controls()
    w.button("Request access").click()
    w.wait("the sent request", lambda: "Your request is sent." in w.text())
    w.shot("access-requested")
    status, body = w.browser_get(f"content/{guid}/permissions-request")
    assert status == 200 and json.loads(body)["requested_role"] == "viewer", (status, body)

    # The owner follows the request mail's link, signs in on the way and
    # grants what was asked.
    target = w.wait("the request mail", lambda: request_link(guid))
    w.d.delete_all_cookies()
    w.open(f"/halyard/#{target}")
    w.wait_route("/login")
    w.wait("the sign-in form", lambda: w.css("input[type=password]"))
    w.sign_in()
    w.wait("the request on the access list", lambda: w.css("#access-request button"))
    assert "vic asks for viewer access" in w.d.find_element(By.ID, "access-request").text
    w.aria_sound()
    w.shot("access-request", at=w.d.find_element(By.ID, "access"))
    w.button("Grant viewer access to vic").click()
    w.wait("the granted request", lambda: "vic's request for viewer access is granted."
           in w.d.find_element(By.ID, "access-request").text)
    vic = user_guid(w, "vic")
    assert [(p["principal_guid"], p["role"]) for p in w.ok("GET", f"v1/content/{guid}/permissions")] == [(vic, "viewer")]


def request_link(guid):
    """The dashboard route that the access request mail for the item links to, once it has come."""
    new = os.path.join(os.environ["HLX_WALK_MAILDIR"], "new")
    for name in os.listdir(new) if os.path.isdir(new) else []:
        with open(os.path.join(new, name), "rb") as f:
            mail = email.message_from_binary_file(f, policy=email.policy.default)
        for part in mail.walk():
            if part.get_content_maintype() != "text":
                continue
            found = re.search(rf"#(/apps/{guid}/access[^\s\"<]*permission_request=\w+)", part.get_content())
            if found:
                return found.group(1)
    return None


def first_start_family(w):
    w.open("/")
    w.wait("the offer to sign up", lambda: w.css("#signup"))
    w.labelled_controls()
    w.shot("first-start")
    w.field("New user name").send_keys(w.user)
    w.field("Email").send_keys("first@example.com")
    w.field("New password").send_keys(w.password)
    w.field("New password again").send_keys(w.password + "x")
    w.button("Create account").click()
    w.wait("the differing passwords", lambda: "The two passwords differ." in w.text())
    w.field("New password again").clear()
    w.field("New password again").send_keys(w.password)
    w.button("Create account").click()
    w.wait_route("/content")
    w.wait("the empty list", lambda: w.css("#no-content"))
    assert "People" in w.d.find_element(By.ID, "nav").text
    # With a user, and self-registration off, the offer is gone.
    w.d.find_element(By.LINK_TEXT, "Sign out").click()
    w.wait_route("/login")
    w.wait("the form", lambda: w.css("input[type=password]"))
    assert not w.css("#signup")


def challenge_family(w):
    """On a server asking for a challenge: the account form, then a sign-in that shows one."""
    w.open("/")
    w.wait("the challenge", lambda: w.css(".challenge img"))
    picture = w.css(".challenge img")[0]
    assert picture.get_attribute("src").startswith("data:image/png;base64,")
    assert w.d.execute_script("return arguments[0].naturalWidth", picture) == 240
    assert w.css(".challenge audio")
    w.labelled_controls()
    w.field("New user name").send_keys(w.user)
    w.field("Email").send_keys("first@example.com")
    w.field("New password").send_keys(w.password)
    w.field("New password again").send_keys(w.password)
    w.button("Create account").click()
    w.wait("the made account", lambda: "Your account is made: sign in with it above." in w.text())
    w.shot("challenge")
    # A wrong answer is refused and a fresh challenge takes its place.
    first = picture.get_attribute("src")
    w.field("The digits shown").send_keys("0")
    w.sign_in()
    w.wait("the refusal", lambda: w.css("#signin-title ~ form .error"))
    w.wait("a new challenge", lambda: w.css(".challenge img")[0].get_attribute("src") != first)
    assert w.signed_in() == 401


def provider_family(w):
    """With an outside provider, the provider's button signs in and comes back."""
    w.open("/halyard/#/people")
    w.wait_route("/login")
    button = w.d.find_element(By.CSS_SELECTOR, "main a.button")
    assert button.text.startswith("Sign in with "), button.text
    assert not w.css("input[type=password]")
    w.shot("sign-in-provider")
    button.click()
    # The server's own page of the provider, then the provider, then back.
    w.wait("the provider's page", lambda: w.d.find_elements(By.CSS_SELECTOR, "form button"))
    w.d.find_element(By.CSS_SELECTOR, "form button").click()
    w.wait("back on the dashboard", lambda: "/halyard/" in w.d.current_url and w.route() == "/people", timeout=20)


def keys_family(w):
    w.open("/halyard/#/content")
    w.wait_route("/content")
    w.d.find_element(By.LINK_TEXT, "API keys").click()
    w.wait_route("/profile/keys")
    w.wait("the keys", lambda: w.css("main tbody tr"))
    before = len(w.css("main tbody tr"))
    w.labelled_controls()
    w.aria_sound()
    w.field("Name").send_keys("walk-key")
    w.button("Create key").click()
    w.wait("the new key", lambda: w.css("#new-key"))
    key = w.d.find_element(By.ID, "new-key").text
    assert len(key) == 32, key
    assert len(w.css("main tbody tr")) == before + 1
    mine = lambda: w.api("GET", "v1/user", headers={"Authorization": f"Key {key}"})
    assert mine().status_code == 200 and mine().json()["username"] == w.user
    w.narrow_fits()
    w.shot("api-keys")
    # Shown once: the list itself carries only the key's end.
    w.d.refresh()
    w.wait("the list again", lambda: len(w.css("main tbody tr")) == before + 1)
    assert key not in w.d.page_source
    w.d.find_element(By.CSS_SELECTOR, "button[aria-label='Delete key walk-key']").click()
    w.d.switch_to.alert.accept()
    w.wait("the deletion", lambda: len(w.css("main tbody tr")) == before)
    assert mine().status_code == 401

    # A publishing client's token, claimed through the page the server links to.
    claim = requests.post(f"{w.base}/__api__/tokens", json={"token": "Twalk0123456789", "public_key": "cHVibGlj"},
                          timeout=10).json()["token_claim_url"]
    w.d.get(claim)
    w.wait_route("/tokens/Twalk0123456789/activate")
    w.button("Connect").click()
    w.wait("the connected client", lambda: "is connected to your account" in w.text())


PEOPLE_HEADERS = ["User", "Email", "Role", "Status", "Last active", "Actions"]


def broken_words(w, selector):
    """The words in the elements at selector that are split across lines (a line break inside a text node's word)."""
    return w.d.execute_script("""
        const broken = [];
        for (const cell of document.querySelectorAll(arguments[0])) {
          const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            for (const m of node.data.matchAll(/\\S+/g)) {
              const r = document.createRange();
              r.setStart(node, m.index);
              r.setEnd(node, m.index + m[0].length);
              const tops = new Set([...r.getClientRects()].map((b) => Math.round(b.top)));
              if (tops.size > 1) broken.push(m[0]);
            }
          }
        }
        return broken;""", selector)


def people_table_at_1280(w):
    """At 1,280 px every row of the People table lines up, and no word in it breaks inside itself."""
    w.d.set_window_size(1280, 900)
    try:
        w.wait("the wider table", lambda: w.d.execute_script("return window.innerWidth") >= 1260)
        misaligned = w.d.execute_script("""
            return [...document.querySelectorAll('main tbody tr')].filter((tr) => {
              const cells = [...tr.cells];
              const top = cells[0].getBoundingClientRect().top, height = cells[0].getBoundingClientRect().height;
              return cells.some((td) => getComputedStyle(td).display !== 'table-cell'
                || Math.abs(td.getBoundingClientRect().top - top) > 1
                || Math.abs(td.getBoundingClientRect().height - height) > 1);
            }).map((tr) => tr.dataset.user);""")
        assert not misaligned, f"rows whose cells do not line up: {misaligned}"
        wide = w.d.execute_script("""
            const table = document.querySelector('main table'), panel = table.closest('.panel');
            return [table.getBoundingClientRect().right, panel.getBoundingClientRect().right,
                    document.documentElement.scrollWidth, window.innerWidth];""")
        assert wide[0] <= wide[1] and wide[2] <= wide[3], f"the table overflows its panel: {wide}"
        broken = broken_words(w, "main tbody td")
        assert not broken, f"words broken inside themselves: {broken}"
        w.shot("people-1280")
    finally:
        w.d.set_window_size(1200, 900)


def people_family(w):
    vic = user_guid(w, "vic")
    # An account whose long name and address fill their cells.
    w.ok("POST", "v1/users", json={"username": "maximilian.ostermann_wolfgang", "password": w.password,
                                   "email": "maximilian.ostermann.wolfgang@departments.example.com"})
    walkers = w.ok("POST", "v1/groups", json={"name": "walkers"})
    w.ok("POST", "v1/groups", json={"name": "sitters"})
    w.ok("POST", f"v1/groups/{walkers['guid']}/members", want=204, json={"user_guid": vic})
    # 202 groups: more than a page, every one reachable.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        made = list(pool.map(lambda i: w.api("POST", "v1/groups", json={"name": f"team-{i:03d}"}).status_code,
                             range(200)))
    assert set(made) <= {200}, set(made)
    for name in ("team-007", "team-199"):
        team = w.ok("GET", f"v1/groups?prefix={name}")["results"][0]
        w.ok("POST", f"v1/groups/{team['guid']}/members", want=204, json={"user_guid": vic})
    headers = lambda: [th.text for th in w.css("main thead th")]
    w.open("/halyard/#/content")
    w.wait_route("/content")
    w.d.find_element(By.LINK_TEXT, "People").click()
    w.wait_route("/people")
    w.wait("the users", lambda: w.css(f"tr[data-user='{vic}']"))
    w.labelled_controls()
    w.aria_sound()
    assert headers() == PEOPLE_HEADERS, headers()
    me = w.d.find_element(By.CSS_SELECTOR, f"tr[data-user='{user_guid(w, w.user)}']")
    assert not me.find_elements(By.TAG_NAME, "button"), "the administrator may lock themself"

    role = w.d.find_element(By.CSS_SELECTOR, "select[aria-label='Role of vic']")
    role.find_element(By.CSS_SELECTOR, "option[value='publisher']").click()
    w.wait("the new role", lambda: "vic is now publisher." in w.text())
    assert w.ok("GET", f"v1/users/{vic}")["user_role"] == "publisher"

    w.d.find_element(By.CSS_SELECTOR, "button[aria-label='Lock vic']").click()
    w.wait("the lock", lambda: "vic is locked." in w.text())
    assert w.ok("GET", f"v1/users/{vic}")["locked"] is True
    w.d.find_element(By.CSS_SELECTOR, "button[aria-label='Unlock vic']").click()
    w.wait("the unlock", lambda: "vic is unlocked." in w.text())
    assert w.ok("GET", f"v1/users/{vic}")["locked"] is False
    groups = lambda: [li.text for li in w.css("#groups li")]
    w.wait("the first page of groups", lambda: len(groups()) == 25 and groups()[0] == "sitters"
           and "Page 1 of 9 (202 in all)" in w.text())
    people_table_at_1280(w)
    w.narrow_fits()
    w.shot("people")
    # Page by page to the last group, each page's groups after the one before's.
    seen = groups()
    for n in range(2, 10):
        w.d.find_element(By.CSS_SELECTOR, "nav[aria-label='Pages of groups']").find_element(
            By.LINK_TEXT, "Next").click()
        w.wait(f"groups page {n}", lambda: f"Page {n} of 9 (202 in all)" in w.text() and groups()[0] not in seen)
        seen += groups()
    assert len(seen) == 202 and len(set(seen)) == 202 and seen[-1] == "walkers", seen[-3:]
    assert [th.text for th in w.css("main thead th")] == PEOPLE_HEADERS

    # The page the privilege requests link to: her groups in a few requests.
    w.open("/halyard/#/content")
    w.wait_route("/content")
    w.d.execute_script("performance.clearResourceTimings()")
    started = time.monotonic()
    w.open(f"/halyard/#/people/users/{vic}")
    w.wait("the user", lambda: w.css("main h1") and w.css("main h1")[0].text == "User vic")
    w.wait("vic's groups", lambda: groups() == ["team-007", "team-199", "walkers"])
    took = time.monotonic() - started
    asked = w.d.execute_script(
        "return performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('/__api__/'))")
    print(f"a user's page with 202 groups: {len(asked)} requests, {took * 1000:.0f} ms", flush=True)
    assert len([a for a in asked if "/v1/groups" in a]) == 1, asked
    assert len(asked) <= 4, asked
    assert headers() == PEOPLE_HEADERS, headers()

    # The page an outside provider's sign-in sends a user without a name to.
    w.open("/halyard/#/user-completion?url=%23%2Fprofile%2Fkeys")
    w.wait_route("/user-completion")
    w.field("First name").send_keys("Bossy")
    w.button("Save and continue").click()
    w.wait_route("/profile/keys")
    assert w.ok("GET", f"v1/users/{user_guid(w, w.user)}")["first_name"] == "Bossy"


def confirmation_family(w):
    """Accounts an administrator makes where no mail is sent: the People page hands out their links."""
    una = w.ok("POST", "v1/users", json={"username": "una", "email": "una@example.com", "password": w.password,
                                         "user_role": "publisher"})
    ned = w.ok("POST", "v1/users", json={"username": "ned", "email": "ned@example.com",
                                         "user_must_set_password": True})
    assert not una["confirmed"] and not ned["confirmed"], (una, ned)
    w.open("/halyard/#/people")
    w.wait("the link buttons", lambda: w.css("button[aria-label='Confirmation link for ned']"))
    assert not w.css(f"tr[data-user='{user_guid(w, 'vic')}'] button[aria-label^='Confirmation link']")
    links = {}
    for name in ("una", "ned"):
        w.d.find_element(By.CSS_SELECTOR, f"button[aria-label='Confirmation link for {name}']").click()
        w.wait(f"{name}'s link", lambda: w.css("#confirmation-link")
               and f"user={name}&" in w.css("#confirmation-link")[0].text)
        links[name] = w.css("#confirmation-link")[0].text
    assert links["una"].startswith(w.base + "/__login__?user=una&utoken="), links
    assert links["ned"].startswith(w.base + "/__login__?passwordreset=1&user=ned&utoken="), links
    w.narrow_fits()
    w.shot("people-confirmation-link")

    # Signed in with her password before she is confirmed, una is told why
    # nothing answers her and what to do, wherever she goes.
    w.d.find_element(By.LINK_TEXT, "Sign out").click()
    w.wait("the form", lambda: w.css("input[type=password]"))
    w.sign_in(user="una")
    w.wait("the unconfirmed screen", lambda: w.css("#unconfirmed"))
    for path in ("/halyard/#/content", "/halyard/#/login?url=%23%2Fcontent"):
        w.open(path)
        w.wait(f"the unconfirmed screen at {path}", lambda: w.css("#unconfirmed") and w.route() == "/login")
        text = w.text()
        assert "not confirmed yet" in text and "ask an administrator" in text, text
        assert not [b for b in w.css("main button") if b.text.strip() == "Continue"], text
    w.labelled_controls()
    w.shot("unconfirmed")

    # A link whose token is not hers is refused; hers confirms the account
    # and signs her in.
    w.d.get(links["una"][:-4] + "0000")
    w.wait("the link's page", lambda: w.css("#account-link"))
    w.button("Confirm and sign in").click()
    w.wait("the refused link", lambda: "ask for a new one" in w.text())
    w.d.get(links["una"])
    w.wait("the link's page", lambda: w.css("#account-link") and not w.css("#account-link .error"))
    w.button("Confirm and sign in").click()
    w.wait_route("/content")
    assert w.ok("GET", f"v1/users/{una['guid']}")["confirmed"] is True

    # ned chooses his first password through his.
    w.d.get(links["ned"])
    w.wait("the password link's page", lambda: w.css("#account-link") and "Choose your password" in w.text())
    w.labelled_controls()
    w.field("New password").send_keys(w.password)
    w.field("New password again").send_keys(w.password)
    w.button("Set password and sign in").click()
    w.wait_route("/content")
    assert w.ok("GET", f"v1/users/{ned['guid']}")["confirmed"] is True
    signed = requests.post(f"{w.base}/__login__", json={"username": "ned", "password": w.password}, timeout=10)
    assert signed.status_code == 200, signed.text

    # The administrator again, for the families after this one.
    w.d.find_element(By.LINK_TEXT, "Sign out").click()
    w.wait("the form", lambda: w.css("input[type=password]"))
    w.sign_in()
    w.wait("signed in", lambda: w.route() not in ("", "/login"))


def clone_item(db, name, count):
    """count copies of the stored item name in one transaction, each with a
    name and GUID of its own: an API call per item spends a commit or two
    each, seconds in all on a busy disk."""
    with sqlite3.connect(db, timeout=30) as conn:
        columns = [row[1] for row in conn.execute("PRAGMA table_info(apps)") if row[1] not in ("id", "guid", "name")]
        listed = ", ".join(columns)
        conn.executemany(f"INSERT INTO apps (guid, name, {listed}) SELECT ?, ?, {listed} FROM apps WHERE name = ?",
                         [(uuid.uuid4().bytes, f"bulk-{i:04d}", name) for i in range(1, count + 1)])
    conn.close()


def first_render_family(w):
    """With 1,000 items in the store, a fresh load of the list is shown within a second."""
    have = w.ok("GET", "v1/search/content?page_size=1")["total"]
    w.ok("POST", "v1/content", json={"name": "bulk-0000"})
    # The rest are copies of that one, when the walk is told where the
    # server's database is.
    db = os.environ.get("HLX_WALK_DB")
    if db:
        clone_item(db, "bulk-0000", 1000 - have - 1)
    else:
        # Two writers: more wait on SQLite's single writer lock on a loaded machine.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            made = list(pool.map(lambda i: w.api("POST", "v1/content", json={"name": f"bulk-{i:04d}"}).status_code,
                                 range(1, 1000 - have)))
        assert set(made) <= {200}, set(made)
    assert w.ok("GET", "v1/search/content?page_size=1")["total"] == 1000
    figures = []
    for _ in range(3):
        w.d.get(f"{w.base}/halyard/#/content")
        w.d.refresh()
        w.wait("the full list", lambda: len(rows(w)) == 25 and "(1000 in all)" in w.text())
        figures.append(int(w.d.execute_script("return document.getElementById('app').dataset.firstShown")))
    print(f"first render of the content list with 1000 items: {figures} ms", flush=True)
    assert max(figures) < 1000, figures


def delete_family(w):
    item = w.ok("POST", "v1/content", json={"name": "short-lived"})
    w.open(f"/halyard/#/apps/{item['guid']}")
    w.wait("the page", lambda: w.css("#delete"))
    assert "No job has run." in w.d.find_element(By.ID, "jobs").text and not w.css("#job-log")
    confirm = w.field("Type the content's name to delete it with its bundles and jobs")
    confirm.send_keys("wrong")
    w.button("Delete content").click()
    w.wait("the refused confirmation", lambda: "Type short-lived to confirm." in w.text())
    assert w.api("GET", f"v1/content/{item['guid']}").status_code == 200
    confirm.clear()
    confirm.send_keys("short-lived")
    w.button("Delete content").click()
    w.wait_route("/content")
    w.wait("the deletion", lambda: w.api("GET", f"v1/content/{item['guid']}").status_code == 404)


FAMILIES = [sign_in_family, content_list_family, content_page_family, viewer_content_family, variant_family, jobs_family,
            deploy_family, keys_family, people_family, confirmation_family, delete_family, first_render_family]


def main():
    w = Walk(*sys.argv[1:7])
    named = sys.argv[7:]
    alone = [first_start_family, challenge_family, provider_family, refusal_family]
    # Named families run in the order given: each may need the session the one before left.
    by_name = {f.__name__: f for f in FAMILIES + alone}
    families = [by_name[n] for n in named] if named else FAMILIES
    try:
        for family in families:
            started = time.monotonic()
            family(w)
            print(f"ok {family.__name__} {time.monotonic() - started:.2f}s", flush=True)
    except Exception as err:  # the reason, then the browser's console
        print(f"FAIL {type(err).__name__}: {err}", flush=True)
        print([line for line in traceback.format_exc().splitlines() if "dashboard_walk.py" in line], flush=True)
        for entry in w.d.get_log("browser"):
            print("console:", entry.get("message"), flush=True)
        w.shot("failure")
        return 1
    finally:
        w.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
