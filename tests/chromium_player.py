"""Review inside a player, end to end in two headless Chromium browsers, as two colleagues: one at
a desktop, one on a phone. The export is a player (tests/player_fixture.py) that shows each page in
a frame named in the address's fragment, with a notes frame, a hidden helper frame and shortcuts
on "." and ",". One control, on top, counts the remarks of the page in the frame; a click in
comment mode pins a remark on that page's element and the player does not turn; keys typed in the
boxes reach neither page nor player; the pin shows wherever the player shows that page again, for
both colleagues, and follows the frame's scrolling; a new export reloads only what loaded what
changed, once, and waits for a box with text in it; the designer's link opens the remark inside
the player.
    chromium_player.py PROGRAM WORK"""
import json
import os
import re
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from cdp import Browser  # noqa: E402
import player_fixture  # noqa: E402
from review_worker import start_review_worker  # noqa: E402

program, work = sys.argv[1], sys.argv[2]
app, site = os.path.join(work, "app"), os.path.join(work, "演示 原型")
os.makedirs(app)
player_fixture.write(site)
time.sleep(1.1)  # times of changes are kept in seconds: the export is older than what follows

log_path = os.path.join(work, "log")
worker, port = start_review_worker(program, app, site, log_path)
base = f"http://127.0.0.1:{port}"
worker.stdin.write("live-reload on\n")
worker.stdin.flush()
browsers = []
HOME, DETAIL, CART = player_fixture.PAGES


def fail(why):
    print(f"FAILED: {why}")
    print("--- request log:")
    print(open(log_path).read()[-3000:])
    raise SystemExit(1)


def quoted(name):
    return urllib.parse.quote(name)


def remarks(name):
    with urllib.request.urlopen(f"{base}/.plorin/remarks?page=/{quoted(name)}.html") as reply:
        return json.load(reply)["remarks"]


def player_url(name):
    return f"{base}/start.html#p={quoted(name)}"


def in_frame(page, expression):
    return page.evaluate(f"document.getElementById('page').contentWindow.eval({json.dumps(expression)})")


def shown_page(page):
    return page.evaluate("document.getElementById('page').contentWindow.location.pathname")


def frame_box(page, selector):
    """Where an element of the page in the frame is, in the window."""
    return page.evaluate(f"""(() => {{
        const frame = document.getElementById('page'), f = frame.getBoundingClientRect();
        const r = frame.contentDocument.querySelector({json.dumps(selector)}).getBoundingClientRect();
        return [f.left + frame.clientLeft + r.left, f.top + frame.clientTop + r.top, r.width, r.height]; }})()""")


def toggles(page):
    return page.with_class("toggle")


def count_text(page):
    found = toggles(page)
    return page.text(found[0]) if len(found) == 1 else None


def pins(page):
    return page.with_class("pin")


def loads_of(path):
    """How often the log has a GET of `path` (as the browser spells it) answered 200."""
    return len(re.findall(r'"GET ' + re.escape(path) + r' HTTP/1\.1" 200', open(log_path).read()))


def settle(page):
    page.wait_for(lambda: page.evaluate("document.readyState") == "complete"
                  and in_frame(page, "document.readyState") == "complete", 10)


try:
    desk_browser = Browser(os.path.join(work, "profile-desk"))
    phone_browser = Browser(os.path.join(work, "profile-phone"))
    browsers += [desk_browser, phone_browser]
    desk = desk_browser.open(player_url(HOME))
    phone = phone_browser.open(player_url(HOME), phone=True)

    # One control, on top, counting the page in the frame; the notes and helper frames show nothing.
    for page in (desk, phone):
        settle(page)
        if not page.wait_for(lambda: count_text(page) == "批注 0", 10):
            fail(f"not one control counting the page in the frame: {[page.text(t) for t in toggles(page)]}")
    notes_button = next(n for n in desk.nodes() if "notes-toggle" in n.get("attributes", [])[1::2])
    desk.click(*desk.centre(notes_button))
    if not desk.wait_for(lambda: desk.evaluate("document.body.classList.contains('notes')"), 5):
        fail("the notes panel did not open")
    time.sleep(0.5)
    if len(toggles(desk)) != 1:
        fail(f"with the notes panel open there are {len(toggles(desk))} controls")

    # Comment mode: a click on the page's button pins a remark there, and the player stays put.
    desk.click(*desk.centre(toggles(desk)[0]))
    if not desk.wait_for(lambda: count_text(desk).startswith("退出批注"), 5):
        fail("comment mode did not come on")
    button = frame_box(desk, "#next")
    desk.click(button[0] + button[2] * 0.25, button[1] + button[3] * 0.5)
    if not desk.wait_for(lambda: desk.with_class("card"), 5):
        fail("the click on the page in the frame opened no box")
    time.sleep(0.3)
    if urllib.parse.unquote(shown_page(desk)) != f"/{HOME}.html":
        fail(f"the click in comment mode turned the player to {shown_page(desk)}")
    pin = desk.box(pins(desk)[0])
    if abs(pin[0] - (button[0] + button[2] * 0.25)) > 3 or abs(pin[1] + pin[3] - (button[1] + button[3] * 0.5)) > 3:
        fail(f"the new pin is not where the click was: pin {pin}, button {button}")
    if "highlighted" in desk.classes(pins(desk)[0]):
        fail("a new pin is shown highlighted before anything was selected")

    # A name typed key by key: "." and "," reach neither the page nor the player.
    fields = [n for n in desk.nodes() if n.get("localName") in ("input", "textarea")]
    name = next(n for n in fields if n["localName"] == "input")
    text = next(n for n in fields if n["localName"] == "textarea")
    desk.click(*desk.centre(name))
    desk.press("J.Smith,")
    if desk.evaluate("turned") != 0 or desk.evaluate("keysSeen.length") != 0:
        fail(f"keys typed in the name box reached the player: {desk.evaluate('keysSeen')}")
    if in_frame(desk, "keysSeen.length") != 0:
        fail(f"keys typed in the name box reached the page: {in_frame(desk, 'keysSeen')}")
    desk.key("Backspace", key_code=8)
    desk.click(*desk.centre(text))
    desk.press("按钮.太小")
    desk.key("Enter")
    if not desk.wait_for(lambda: len(remarks(HOME)) == 1, 5):
        fail("the remark was not sent")
    made = remarks(HOME)[0]
    if made["author"] != "J.Smith" or made["text"] != "按钮.太小" or made["anchor"]["selector"] != "#next":
        fail(f"the remark is not what was typed where it was clicked: {made}")
    if in_frame(desk, "keysSeen.length") != 0 or desk.evaluate("turned") != 0:
        fail("keys typed in the remark box reached the page or the player")
    if not desk.wait_for(lambda: count_text(desk).startswith("退出批注"), 2):
        fail("comment mode went off by itself")
    # The player turns its page while comment mode is on: it stays on, for that page.
    desk.evaluate(f"go({json.dumps(DETAIL)})")
    if not desk.wait_for(lambda: urllib.parse.unquote(shown_page(desk)) == f"/{DETAIL}.html"
                         and in_frame(desk, "document.readyState") == "complete", 5):
        fail("the player did not turn its page")
    time.sleep(0.5)
    if not count_text(desk).startswith("退出批注"):
        fail("comment mode went off as the player turned its page")
    heading = frame_box(desk, "#heading")
    desk.click(heading[0] + 10, heading[1] + heading[3] / 2)
    if not desk.wait_for(lambda: desk.with_class("card"), 5):
        fail("a click on the page the player turned to opened no box")
    desk.key("Escape")
    desk.evaluate(f"go({json.dumps(HOME)})")
    desk.wait_for(lambda: urllib.parse.unquote(shown_page(desk)) == f"/{HOME}.html"
                  and in_frame(desk, "document.readyState") == "complete", 5)
    time.sleep(0.5)
    desk.key("Escape")
    if not desk.wait_for(lambda: count_text(desk) == "批注 1", 5):
        fail(f"the control does not count the page's remark: {count_text(desk)}")

    # The phone sees it, at once, on that page; on another page, the player shows neither pin nor count.
    if not phone.wait_for(lambda: len(pins(phone)) == 1 and count_text(phone) == "批注 1", 5):
        fail("the colleague on the phone did not see the new remark")
    phone.evaluate(f"go({json.dumps(CART)})")
    if not phone.wait_for(lambda: count_text(phone) == "批注 0" and not pins(phone), 5):
        fail("the remark of one page shows on another")
    phone.evaluate(f"go({json.dumps(HOME)})")
    if not phone.wait_for(lambda: count_text(phone) == "批注 1" and len(pins(phone)) == 1, 5):
        fail("back on the page, its pin did not come back")

    # On the phone: scrolling the frame carries the pin with the page; a tap in comment mode pins.
    settle(phone)
    time.sleep(0.3)
    before = phone.box(pins(phone)[0])
    in_frame(phone, "window.scrollBy(0, 120)")
    if not phone.wait_for(lambda: abs(phone.box(pins(phone)[0])[1] - (before[1] - 120)) < 3, 3):
        fail(f"the pin did not follow the frame's scrolling: {before} then {phone.box(pins(phone)[0])}")
    phone.tap(*phone.centre(toggles(phone)[0]))
    if not phone.wait_for(lambda: count_text(phone).startswith("退出批注"), 5):
        fail("a tap did not turn comment mode on")
    heading = frame_box(phone, "#items li:nth-of-type(8)")
    phone.tap(heading[0] + 20, heading[1] + heading[3] / 2)
    if not phone.wait_for(lambda: phone.with_class("card"), 5):
        fail("a tap on the page in the frame opened no box")
    card = phone.box(phone.with_class("card")[0])
    if card[0] < 0 or card[0] + card[2] > 390:
        fail(f"the box does not fit the phone: {card}")
    fields = [n for n in phone.nodes() if n.get("localName") in ("input", "textarea")]
    phone.tap(*phone.centre(next(n for n in fields if n["localName"] == "input")))
    phone.type("李四")
    phone.tap(*phone.centre(next(n for n in fields if n["localName"] == "textarea")))
    phone.type("这一项看不清")
    # Live reload waits for a box with text in it.
    time.sleep(0.2)
    phone.evaluate("window.marker = 1")
    in_frame(phone, "window.marker = 1")
    page_loads = loads_of(f"/{quoted(HOME)}.html")
    player_fixture.write_page(site, HOME, version=2)
    if not phone.wait_for(lambda: any("新的导出" in phone.text(n) for n in phone.with_class("note")), 5):
        fail("no note that a new export waits")
    if in_frame(phone, "window.marker") != 1:
        fail("a new export reloaded the page with a box of text open")
    phone.key("Enter")
    if not phone.wait_for(lambda: len(remarks(HOME)) == 2, 5):
        fail("the remark typed while the export waited was lost")
    if not phone.wait_for(lambda: in_frame(phone, "window.marker") is None, 5):
        fail("the page did not reload once the box was sent")
    settle(phone)
    if phone.evaluate("window.marker") != 1:
        fail("the player reloaded for a change to one of its pages")
    # The desk's page reloaded too, once; the player there kept its place.
    if not desk.wait_for(lambda: loads_of(f"/{quoted(HOME)}.html") >= page_loads + 2, 5):
        fail("the changed page did not reload in both browsers")
    time.sleep(1.0)
    if loads_of(f"/{quoted(HOME)}.html") != page_loads + 2:
        fail(f"the changed page loaded {loads_of(f'/{quoted(HOME)}.html') - page_loads} times for two browsers")

    # A page that did not load what changed stays; one that did reloads.
    desk.evaluate("window.marker = 1")
    in_frame(desk, "window.marker = 1")
    time.sleep(1.1)
    player_fixture.write_page(site, CART, version=2)
    time.sleep(1.5)
    if in_frame(desk, "window.marker") != 1 or desk.evaluate("window.marker") != 1:
        fail("a change to another page reloaded what was open")
    # Neither remark speaks of an earlier export: their own elements did not change.
    if any(r["old"] for r in remarks(HOME)):
        fail(f"a remark turned old though its element did not change: {[r['old'] for r in remarks(HOME)]}")
    with open(os.path.join(site, "player", "player.css"), "a") as f:
        f.write("#bar { background: #334; }\n")
    if not desk.wait_for(lambda: desk.evaluate("window.marker") is None, 5):
        fail("a change to the player's stylesheet did not reload the player")
    settle(desk)
    if urllib.parse.unquote(shown_page(desk)) != f"/{HOME}.html":
        fail(f"the player did not keep its place: {shown_page(desk)}")

    # The button the first remark is on says something else now: that one is 旧版, the other not.
    home_file = os.path.join(site, HOME + ".html")
    with open(home_file, encoding="utf-8") as f:
        changed = f.read().replace(f">去{DETAIL}</button>", ">下一页</button>")
    with open(home_file, "w", encoding="utf-8") as f:
        f.write(changed)
    if not desk.wait_for(lambda: [r["old"] for r in remarks(HOME)] == [True, False], 5):
        fail(f"旧版 does not follow the remarks' own elements: {[r['old'] for r in remarks(HOME)]}")
    settle(desk)

    # The designer's link opens the remark inside the player, highlighted.
    first = remarks(HOME)[0]
    desk.go(f"{base}/start.html?plorin-remark={first['id']}#p={quoted(HOME)}")
    if not desk.wait_for(lambda: desk.with_class("card") and "按钮.太小" in desk.text(desk.with_class("card")[0]), 10):
        fail("the remark named in the player's address was not opened")
    if not desk.with_class("highlighted"):
        fail("the remark named in the address is not highlighted")
    if not desk.wait_for(lambda: any("旧版" in desk.text(n) for n in desk.with_class("badge")), 3):
        fail("the thread of a remark whose element changed does not say 旧版")
    if not any(f"原来是：去{DETAIL}" in desk.text(n) for n in desk.with_class("note")):
        fail("the thread does not show what the element said before")
    print("PASSED: one control counting the page in the player's frame, remarks pinned there by a click and a tap, "
          "keys kept from page and player, seen by both colleagues, following the frame's scrolling, a new export "
          "reloading only what loaded it, once, and waiting for a box with text, and the remark opened inside the player")
finally:
    for browser in browsers:
        browser.close()
    worker.kill()
