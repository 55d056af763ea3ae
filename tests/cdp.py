"""A small client of the Chrome DevTools Protocol over --remote-debugging-pipe, for the browser tests:
headless Chromium with a profile of its own, driven as a person would use it (mouse clicks at
places on the screen, typed text, an input method's composition), and its DOM read through
closed shadow roots, as the developer tools show them. Standard library only."""
import fcntl
import json
import os
import select
import subprocess
import time


class Browser:
    def __init__(self, profile, width=1200, height=800):
        to_chrome, self._commands = self._pipe()
        self._answers, from_chrome = self._pipe()

        def pipes_at_3_and_4():
            os.dup2(to_chrome, 3)
            os.dup2(from_chrome, 4)

        self.process = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-extensions", "--remote-debugging-pipe", f"--user-data-dir={profile}",
             f"--window-size={width},{height}", "about:blank"],
            preexec_fn=pipes_at_3_and_4, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome)
        os.close(from_chrome)
        self._next = 0
        self._pending = b""
        self.events = []

    @staticmethod
    def _pipe():
        # Well above 4, so that moving them to 3 and 4 in the child never overwrites one another.
        r, w = os.pipe()
        high = (fcntl.fcntl(r, fcntl.F_DUPFD_CLOEXEC, 20), fcntl.fcntl(w, fcntl.F_DUPFD_CLOEXEC, 20))
        os.close(r)
        os.close(w)
        return high

    def send(self, method, params=None, session=None, timeout=30):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            for answer in self._read(deadline - time.monotonic()):
                if answer.get("id") == self._next:
                    if "error" in answer:
                        raise RuntimeError(f"{method}: {answer['error']}")
                    return answer.get("result", {})
                self.events.append(answer)
            if time.monotonic() > deadline:
                raise TimeoutError(method)

    def _read(self, timeout):
        ready, _, _ = select.select([self._answers], [], [], max(0.0, min(timeout, 1.0)))
        if not ready:
            return []
        chunk = os.read(self._answers, 1 << 20)
        if not chunk:
            raise RuntimeError("Chromium went away")
        self._pending += chunk
        *whole, self._pending = self._pending.split(b"\0")
        return [json.loads(message) for message in whole if message]

    def open(self, url, phone=False):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        for domain in ("Page", "Runtime", "DOM"):
            page.send(f"{domain}.enable")
        if phone:
            # A phone held upright: its width, a touch screen, and taps rather than clicks.
            page.send("Emulation.setDeviceMetricsOverride", {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
            page.send("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
        page.go(url)
        return page

    def close(self):
        try:
            self.send("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Page:
    def __init__(self, browser, session):
        self.browser, self.session = browser, session

    def send(self, method, params=None, timeout=30):
        return self.browser.send(method, params, self.session, timeout)

    def go(self, url):
        self.send("Page.navigate", {"url": url})
        self.wait_for(lambda: self.evaluate("document.readyState") == "complete", 20)

    def reload(self):
        self.send("Page.reload", {"ignoreCache": True})
        time.sleep(0.3)
        self.wait_for(lambda: self.evaluate("document.readyState") == "complete", 20)

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")

    def wait_for(self, condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if condition():
                    return True
            except (RuntimeError, KeyError, TypeError):
                pass
            time.sleep(0.05)
        return False

    # ---- as a person would: clicks, keys and text ----

    def click(self, x, y):
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                   "buttons": 1 if kind == "mousePressed" else 0, "clickCount": 1})

    def tap(self, x, y):
        point = [{"x": x, "y": y}]
        self.send("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": point})
        self.send("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})

    def press(self, text):
        """Text typed key by key, as a keyboard sends it: each key goes down, types, and comes up."""
        for c in text:
            params = {"key": c, "text": c, "unmodifiedText": c, "windowsVirtualKeyCode": ord(c.upper()) if c.isalnum() and c.isascii() else 0}
            if c == ".":
                params.update(code="Period", windowsVirtualKeyCode=190)
            elif c == ",":
                params.update(code="Comma", windowsVirtualKeyCode=188)
            self.send("Input.dispatchKeyEvent", dict(params, type="keyDown"))
            self.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": c, "code": params.get("code", ""),
                                                 "windowsVirtualKeyCode": params["windowsVirtualKeyCode"]})

    def type(self, text):
        self.send("Input.insertText", {"text": text})

    def compose(self, text):
        """Text an input method holds before it is confirmed (pinyin on its way to Chinese)."""
        self.send("Input.imeSetComposition", {"text": text, "selectionStart": len(text), "selectionEnd": len(text)})

    def key(self, key, code=None, key_code=None, shift=False):
        codes = {"Enter": 13, "Escape": 27, "Tab": 9}
        params = {"key": key, "code": code or key, "windowsVirtualKeyCode": key_code or codes.get(key, 0),
                  "modifiers": 8 if shift else 0}
        if key == "Enter":
            params["text"] = "\r"
        self.send("Input.dispatchKeyEvent", dict(params, type="keyDown"))
        self.send("Input.dispatchKeyEvent", dict(params, type="keyUp"))

    # ---- the DOM, through closed shadow roots ----

    def nodes(self):
        """Every element, with its shadow roots' (open or closed) elements, as (node, path) pairs."""
        root = self.send("DOM.getDocument", {"depth": -1, "pierce": True})["root"]
        found = []

        def walk(node):
            found.append(node)
            for child in node.get("children", []) + node.get("shadowRoots", []):
                walk(child)
            if "contentDocument" in node:
                walk(node["contentDocument"])

        walk(root)
        return found

    @staticmethod
    def classes(node):
        attributes = node.get("attributes", [])
        for name, value in zip(attributes[::2], attributes[1::2]):
            if name == "class":
                return value.split()
        return []

    def with_class(self, name):
        return [n for n in self.nodes() if name in self.classes(n)]

    @staticmethod
    def text(node):
        if node.get("nodeType") == 3:
            return node.get("nodeValue", "")
        return "".join(Page.text(child) for child in node.get("children", []))

    def centre(self, node):
        quad = self.send("DOM.getBoxModel", {"nodeId": node["nodeId"]})["model"]["border"]
        return (quad[0] + quad[4]) / 2, (quad[1] + quad[5]) / 2

    def box(self, node):
        quad = self.send("DOM.getBoxModel", {"nodeId": node["nodeId"]})["model"]["border"]
        return quad[0], quad[1], quad[4] - quad[0], quad[5] - quad[1]

    def element_box(self, selector):
        return self.evaluate(f"(() => {{ const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();"
                             " return [r.left, r.top, r.width, r.height]; })()")
