"""Review remarks end to end in two headless Chromium browsers on one server, used as people use
them: comment mode, a click on an element places a pin, a remark typed through an input method
(Chinese), the other browser sees it at once; the designer's reply and resolve (written as the
window writes them) reach the pages; a re-export that moves the element keeps the pin on it, one
that removes it lists the remark apart, to be placed again by a click; a page under script-src
'self' gets the review too; the
prototype's own clicks work while comment mode is off, and reach it not while it is on.
    chromium_review.py PROGRAM WORK"""
import json
import os
import sqlite3
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from cdp import Browser  # noqa: E402
from review_worker import start_review_worker  # noqa: E402

program, work = sys.argv[1], sys.argv[2]
app, site = os.path.join(work, "app"), os.path.join(work, "site")
os.makedirs(app)
os.makedirs(site)
database = os.path.join(app, "plorin.review")

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>{title}</title>
<style>body {{ margin: 0; font: 16px sans-serif; }} #hero {{ position: absolute; left: {x}px; top: {y}px;
width: 300px; height: 120px; background: #cde; }} #go {{ position: absolute; left: 20px; top: 20px; }}</style></head>
<body><button id="go" onclick="document.title='clicked'">Go</button>{hero}</body></html>
"""


def export(x=100, y=150, hero=True, title="v1"):
    with open(os.path.join(site, "start.html"), "w") as f:
        f.write(PAGE.format(title=title, x=x, y=y, hero='<div id="hero">主视觉</div>' if hero else ""))


export()
with open(os.path.join(site, "csp.html"), "w") as f:
    f.write('<!DOCTYPE html><html><head><meta http-equiv="Content-Security-Policy" content="script-src \'self\'">'
            '<title>csp</title></head><body><p id="text">受保护的页面</p></body></html>')
time.sleep(0.4)

worker, port = start_review_worker(program, app, site, os.path.join(work, "log"))
base = f"http://127.0.0.1:{port}"
browsers = []


def fail(why):
    print(f"FAILED: {why}")
    raise SystemExit(1)


def remarks():
    with urllib.request.urlopen(base + "/.plorin/remarks?page=/start.html") as reply:
        return json.load(reply)["remarks"]


def toggle(page):
    buttons = page.with_class("toggle")
    return buttons[0] if buttons else None


def pins(page):
    return page.with_class("pin")


try:
    a_browser, b_browser = Browser(os.path.join(work, "profile-a")), Browser(os.path.join(work, "profile-b"))
    browsers += [a_browser, b_browser]
    a = a_browser.open(base + "/start.html")
    b = b_browser.open(base + "/start.html")
    for page in (a, b):
        if not page.wait_for(lambda: toggle(page) is not None and "批注 0" in page.text(toggle(page)), 10):
            fail("the review button did not come")

    # Off, the prototype's own clicks are its own.
    a.click(40, 30)
    if a.evaluate("document.title") != "clicked":
        fail("the prototype's button did not work with comment mode off")
    a.evaluate("document.title = 'v1'")

    # Comment mode: the click goes to the pin, not to the prototype.
    a.click(*a.centre(toggle(a)))
    if "退出批注" not in a.text(toggle(a)):
        fail("comment mode did not come on")
    a.click(40, 30)
    if a.evaluate("document.title") == "clicked":
        fail("a click in comment mode reached the prototype")
    if not a.wait_for(lambda: a.with_class("card"), 5):
        fail("the click placed no pin")
    a.key("Escape")
    if not a.wait_for(lambda: not a.with_class("card"), 5):
        fail("Escape did not cancel")

    # A click on the element, a name, and the remark through an input method.
    hero = a.element_box("#hero")
    a.click(hero[0] + hero[2] * 0.25, hero[1] + hero[3] * 0.5)
    if not a.wait_for(lambda: a.with_class("card"), 5):
        fail("no box for the remark")
    card = a.with_class("card")[0]
    fields = [n for n in a.nodes() if n.get("localName") in ("input", "textarea")]
    name = next(n for n in fields if n["localName"] == "input")
    text = next(n for n in fields if n["localName"] == "textarea")
    a.click(*a.centre(name))
    a.type("张三")
    a.click(*a.centre(text))
    a.compose("yanse")
    a.key("Enter", key_code=229)  # the input method's Enter: it confirms the composition only
    a.type("颜色太浅")
    time.sleep(0.3)
    if remarks():
        fail("the Enter that confirmed the composition sent the remark")
    a.key("Enter", shift=True)
    a.type("第二行")
    sent = time.monotonic()
    a.key("Enter")
    if not a.wait_for(lambda: len(remarks()) == 1, 5):
        fail("the remark was not sent")
    made = remarks()[0]
    if made["text"] != "颜色太浅\n第二行" or made["author"] != "张三" or made["anchor"]["selector"] != "#hero":
        fail(f"the remark is not what was typed where it was clicked: {made}")
    if abs(made["anchor"]["fx"] - 0.25) > 0.02 or abs(made["anchor"]["fy"] - 0.5) > 0.02:
        fail(f"the pin is not where the click was: {made['anchor']}")

    # The other browser sees it, within a second, without a reload.
    if not b.wait_for(lambda: len(pins(b)) == 1, 3):
        fail("the other browser did not see the new remark")
    seen_after = time.monotonic() - sent
    print(f"the other browser showed the remark {seen_after * 1000:.0f} ms after Enter")
    if "批注 1" not in b.text(toggle(b)):
        fail("the other browser's count did not change")

    # The designer answers and resolves it from the window: the database, then the worker told.
    with sqlite3.connect(database, timeout=5) as db:
        db.execute("INSERT INTO replies(remark, author, author_kind, body, created) VALUES(?, '设计师', 2, '已改深', ?)",
                   (made["id"], int(time.time() * 1000)))
        db.execute("UPDATE remarks SET state = 1 WHERE id = ?", (made["id"],))
    worker.stdin.write("remarks changed\n")
    worker.stdin.flush()
    if not b.wait_for(lambda: "批注 0" in b.text(toggle(b)), 3):
        fail("the designer's resolve did not reach the page")
    b.click(*b.centre(pins(b)[0]))
    if not b.wait_for(lambda: b.with_class("card") and "已改深" in b.text(b.with_class("card")[0]), 5):
        fail("the designer's reply is not in the thread")
    thread = b.text(b.with_class("card")[0])
    if "已解决" not in thread or "设计师" not in thread:
        fail(f"the thread does not say who answered and that it is resolved: {thread}")

    # A re-export moves the element: the pin stays on it.
    time.sleep(1.1)
    export(x=500, y=300, title="v2")
    time.sleep(0.5)
    a.reload()
    if not a.wait_for(lambda: len(pins(a)) == 1, 5):
        fail("no pin after the re-export")
    hero = a.element_box("#hero")
    pin = a.box(pins(a)[0])
    # The pin's point is its lower left corner.
    if abs(pin[0] - (hero[0] + hero[2] * 0.25)) > 3 or abs(pin[1] + pin[3] - (hero[1] + hero[3] * 0.5)) > 3:
        fail(f"the pin did not follow its element: pin {pin}, element {hero}")
    if "lost" in a.classes(pins(a)[0]):
        fail("the pin's element was found but it is marked changed")

    # One that removes it: nothing is drawn on a guess. The remark is listed as without its place,
    # with what its element said, and pinned again by a click.
    export(hero=False, title="v3")
    time.sleep(0.5)
    a.reload()
    lost_button = lambda: next((n for n in a.with_class("unplaced") if "找不到原来的位置" in a.text(n)), None)  # noqa: E731
    if not a.wait_for(lambda: lost_button() is not None and not pins(a), 5):
        fail(f"a remark whose element went is not listed apart, or still has a pin: {len(pins(a))} pins")
    if remarks()[0]["place"]["state"] != "unplaced":
        fail(f"the server did not find the element gone: {remarks()[0]['place']}")
    a.click(*a.centre(lost_button()))
    if not a.wait_for(lambda: a.with_class("lost-list") and "颜色太浅" in a.text(a.with_class("lost-list")[0]), 5):
        fail("the list of remarks without their place did not open")
    again = next(n for n in a.nodes() if n.get("localName") == "button" and a.text(n) == "重新放置")
    a.click(*a.centre(again))
    if "退出批注" not in a.text(toggle(a)):
        fail("placing a remark again did not turn comment mode on")
    a.click(40, 30)
    if not a.wait_for(lambda: remarks()[0]["place"] == {"state": "attached", "gid": "go", "suggestion": ""}, 5):
        fail(f"the remark was not placed again where clicked: {remarks()[0]['place']}")
    if not a.wait_for(lambda: len(pins(a)) == 1 and lost_button() is None, 5):
        fail(f"the remark placed again shows no pin, or is still listed without its place: {len(pins(a))} {lost_button() and a.text(lost_button())} {remarks()[0]}")
    if a.evaluate("document.title") == "clicked":
        fail("the click that placed the remark again reached the prototype")

    # A page that forbids inline scripts loads the review from the server's own path.
    c = a_browser.open(base + "/csp.html")
    if not c.wait_for(lambda: toggle(c) is not None, 10):
        fail("a page under script-src 'self' got no review")

    # The designer's list opens a remark at its pin.
    a.go(base + f"/start.html#plorin-remark={made['id']}")
    if not a.wait_for(lambda: a.with_class("card") and "颜色太浅" in a.text(a.with_class("card")[0]), 5):
        fail("the remark named in the address was not opened")
    if not a.with_class("highlighted"):
        fail("the remark named in the address is not highlighted")
    print("PASSED: remarks pinned, typed through an input method, seen live by another browser, answered, "
          "kept on a moved element, listed apart and placed again when its element went, and on a page that forbids "
          "inline scripts")
finally:
    for browser in browsers:
        browser.close()
    worker.kill()
