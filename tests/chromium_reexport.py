"""Pins across real re-exports, end to end in two headless Chromium browsers as two colleagues, one
at a desk and one on a phone, on an export made by the re-export simulator (tests/reexport.py): a
player, pages of widgets with generated ids, each page's data file with the tool's persistent ids.
Each colleague pins a remark on a widget of the same page; the designer re-exports (every file
written anew over two seconds) with a widget inserted above, which renumbers every generated id
after it: both pins stay on their widgets, at a desk and on a phone alike, and neither is 旧版.
A re-export with the same bytes reloads nothing. One widget's text changed: its remark is 旧版,
with what the widget said before; the other is not. One widget removed: its remark is listed apart
on both screens, a look-alike offered, and placed again by a tap. On the phone, in comment mode,
the player's pages panel still turns the page.
    chromium_reexport.py PROGRAM WORK"""
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from cdp import Browser  # noqa: E402
import reexport  # noqa: E402
from review_worker import start_review_worker  # noqa: E402

program, work = sys.argv[1], sys.argv[2]
app, site = os.path.join(work, "app"), os.path.join(work, "演示 原型")
os.makedirs(app)
model = reexport.make(site, pages=4, widgets=24)
PAGE = model["pages"][1]["name"]  # 书架
OTHER = model["pages"][2]["name"]

log_path = os.path.join(work, "log")
worker, port = start_review_worker(program, app, site, log_path)
base = f"http://127.0.0.1:{port}"
worker.stdin.write("live-reload on\n")
worker.stdin.flush()
browsers = []


def fail(why):
    print(f"FAILED: {why}")
    print("--- request log:")
    print(open(log_path).read()[-2000:])
    raise SystemExit(1)


def quoted(name):
    return urllib.parse.quote(name)


def remarks():
    with urllib.request.urlopen(f"{base}/.plorin/remarks?page=/{quoted(PAGE)}.html") as reply:
        return json.load(reply)["remarks"]


def in_frame(page, expression):
    return page.evaluate(f"document.getElementById('page').contentWindow.eval({json.dumps(expression)})")


def widget_box(page, gid):
    """Where a widget of the page in the player's frame is, in the window."""
    return page.evaluate(f"""(() => {{
        const frame = document.getElementById('page'), f = frame.getBoundingClientRect();
        const el = frame.contentDocument.getElementById({json.dumps(gid)});
        if (!el) return null;
        const r = el.getBoundingClientRect();
        return [f.left + frame.clientLeft + r.left, f.top + frame.clientTop + r.top, r.width, r.height]; }})()""")


def label_of(page, gid):
    return in_frame(page, f"(document.getElementById({json.dumps(gid)}) || {{}}).getAttribute ? "
                          f"document.getElementById({json.dumps(gid)}).getAttribute('data-label') : null")


def pins(page):
    return page.with_class("pin")


def toggle_text(page):
    found = page.with_class("toggle")
    return page.text(found[0]) if len(found) == 1 else ""


def gid_at(index):
    """The generated id the top-level widget at INDEX of the page has in the export as it is now."""
    top = reexport.top_widgets(reexport.load(site), PAGE)[index]
    return next(gid for widget, path, gid in reexport.numbered(reexport.load(site))[PAGE] if path == (top["oid"],))


def pin_inside(page, gid):
    """Whether one of the page's pins points into the widget (a pin's point is its lower left corner)."""
    box = widget_box(page, gid)
    if not box:
        return False
    for pin in pins(page):
        x, y, w, h = page.box(pin)
        if box[0] - 1 <= x <= box[0] + box[2] + 1 and box[1] - 1 <= y + h <= box[1] + box[3] + 1:
            return True
    return False


def pin_at(page, gid, fy):
    """The pin whose point is inside the widget at FY of its height, or None."""
    box = widget_box(page, gid)
    if not box:
        return None
    for pin in pins(page):
        x, y, w, h = page.box(pin)
        if box[0] - 1 <= x <= box[0] + box[2] + 1 and abs(y + h - box[1] - box[3] * fy) < 3:
            return pin
    return None


def settled(page):
    return page.evaluate("document.readyState") == "complete" and in_frame(page, "document.readyState") == "complete"


def pin_on(page, colleague, gid, name, text, tap):
    """In comment mode, a click (or a tap) on the widget, a name and a remark."""
    act = page.tap if tap else page.click
    act(*page.centre(page.with_class("toggle")[0]))
    if not page.wait_for(lambda: toggle_text(page).startswith("退出批注"), 5):
        fail(f"{colleague}: comment mode did not come on")
    box = widget_box(page, gid)
    act(box[0] + box[2] * 0.3, box[1] + box[3] * 0.6)
    if not page.wait_for(lambda: page.with_class("card"), 5):
        fail(f"{colleague}: no box for the remark")
    fields = [n for n in page.nodes() if n.get("localName") in ("input", "textarea")]
    act(*page.centre(next(n for n in fields if n["localName"] == "input")))
    page.type(name)
    act(*page.centre(next(n for n in fields if n["localName"] == "textarea")))
    page.type(text)
    page.key("Enter")
    if not page.wait_for(lambda: any(r["text"] == text for r in remarks()) and not page.with_class("card"), 5):
        fail(f"{colleague}: the remark was not sent")
    page.key("Escape")
    if not page.wait_for(lambda: toggle_text(page).startswith("批注 "), 5):
        fail(f"{colleague}: Escape did not end comment mode")
    return next(r for r in remarks() if r["text"] == text)


def reexport_again(*arguments):
    subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "reexport.py"), "again", site, "--spread", "2",
                    *arguments], check=True)


try:
    desk_browser = Browser(os.path.join(work, "profile-desk"))
    phone_browser = Browser(os.path.join(work, "profile-phone"))
    browsers += [desk_browser, phone_browser]
    desk = desk_browser.open(f"{base}/start.html#p={quoted(PAGE)}")
    phone = phone_browser.open(f"{base}/start.html#p={quoted(PAGE)}", phone=True)
    for page in (desk, phone):
        if not page.wait_for(lambda: settled(page) and toggle_text(page) == "批注 0", 10):
            fail("the player did not show the page with one control")

    # Each colleague pins a remark on a widget of the page: the desk on its fourth, the phone on its
    # eighth (after a repeater's twins).
    desk_gid, phone_gid = gid_at(3), gid_at(7)
    desk_remark = pin_on(desk, "the desk", desk_gid, "张三", "封面太暗", tap=False)
    phone_remark = pin_on(phone, "the phone", phone_gid, "李四", "这行字太小", tap=True)
    if desk_remark["place"] != {"state": "attached", "gid": desk_gid, "suggestion": ""} or desk_remark["old"]:
        fail(f"the desk's remark was not made on its widget: {desk_remark}")
    if phone_remark["place"]["gid"] != phone_gid or phone_remark["old"]:
        fail(f"the phone's remark was not made on its widget: {phone_remark}")
    desk_label, phone_label = label_of(desk, desk_gid), label_of(desk, phone_gid)
    for page, who in ((desk, "desk"), (phone, "phone")):
        if not page.wait_for(lambda: pin_inside(page, desk_gid) and pin_inside(page, phone_gid), 5):
            fail(f"the {who} does not show both pins on their widgets")

    # The same bytes written anew: nothing reloads, nothing moves.
    for page in (desk, phone):
        in_frame(page, "window.marker = 1")
        page.evaluate("window.marker = 1")
    reexport_again()
    time.sleep(2.5)
    for page, who in ((desk, "desk"), (phone, "phone")):
        if in_frame(page, "window.marker") != 1 or page.evaluate("window.marker") != 1:
            fail(f"a re-export with the same bytes reloaded the {who}'s page")

    # A widget inserted above both: every generated id after it moves on by one.
    reexport_again("--insert", f"{PAGE}:1")
    desk_gid, phone_gid, first_gid = gid_at(4), gid_at(8), desk_gid
    for page, who in ((desk, "desk"), (phone, "phone")):
        if not page.wait_for(lambda: in_frame(page, "window.marker") is None and settled(page), 8):
            fail(f"the {who}'s page did not reload after the export")
        if not page.wait_for(lambda: pin_inside(page, desk_gid) and pin_inside(page, phone_gid) and not pin_inside(page, first_gid), 8):
            fail(f"the {who}'s pins did not stay on their widgets after the ids moved: {[r['place'] for r in remarks()]}")
    if label_of(desk, desk_gid) != desk_label or label_of(desk, phone_gid) != phone_label:
        fail("the widgets the pins are on are not the ones they were made on")
    if any(r["old"] for r in remarks()):
        fail(f"a remark turned old though its widget did not change: {remarks()}")

    # The desk's widget says something else now: that remark is 旧版, with what it said before.
    in_frame(desk, "window.marker = 1")
    reexport_again("--text", f"{PAGE}:4:新的封面文字")
    if not desk.wait_for(lambda: [r["old"] for r in remarks()] == [True, False], 8):
        fail(f"旧版 does not follow the remarks' own widgets: {[(r['text'], r['old']) for r in remarks()]}")
    # The page reloads for its new text, maybe after the remark turned old: the pin is looked for on
    # the page as it is after that reload, where the click made it.
    if not desk.wait_for(lambda: in_frame(desk, "window.marker") is None and settled(desk)
                         and pin_at(desk, desk_gid, 0.6) is not None, 8):
        fail("the desk's page did not reload with the pin where it was made")
    desk_pin = pin_at(desk, desk_gid, 0.6)
    desk.click(*desk.centre(desk_pin))
    if not desk.wait_for(lambda: desk.with_class("card") and "旧版" in desk.text(desk.with_class("card")[0]), 5):
        fail("the thread of the changed widget's remark does not say 旧版")
    if "新的封面文字" in desk.text(desk.with_class("card")[0]) or "原来是：" not in desk.text(desk.with_class("card")[0]):
        fail(f"the thread does not show what the widget said before: {desk.text(desk.with_class('card')[0])}")
    desk.key("Escape")

    # The phone's widget removed: listed apart on both screens, with nothing drawn on a guess.
    reexport_again("--remove", f"{PAGE}:8")
    for page, who in ((desk, "desk"), (phone, "phone")):
        lost = lambda: next((n for n in page.with_class("unplaced") if "1 条批注找不到原来的位置" in page.text(n)), None)  # noqa: E731
        if not page.wait_for(lambda: lost() is not None and len(pins(page)) == 1, 8):
            fail(f"the {who} does not list the remark whose widget went apart: {len(pins(page))} pins")
    lost_button = next(n for n in phone.with_class("unplaced") if "找不到" in phone.text(n))
    phone.tap(*phone.centre(lost_button))
    if not phone.wait_for(lambda: phone.with_class("lost-list") and "这行字太小" in phone.text(phone.with_class("lost-list")[0]), 5):
        fail("the phone's list of remarks without their place did not open")
    card = phone.box(phone.with_class("lost-list")[0])
    if card[0] < 0 or card[0] + card[2] > 390:
        fail(f"the list does not fit the phone: {card}")
    again = next(n for n in phone.nodes() if n.get("localName") == "button" and phone.text(n) == "重新放置")
    phone.tap(*phone.centre(again))
    new_gid = gid_at(9)
    box = widget_box(phone, new_gid)
    phone.tap(box[0] + box[2] / 2, box[1] + box[3] / 2)
    if not phone.wait_for(lambda: next(r for r in remarks() if r["text"] == "这行字太小")["place"]["gid"] == new_gid, 5):
        fail(f"the remark was not placed again where tapped: {remarks()}")
    for page, who in ((desk, "desk"), (phone, "phone")):
        if not page.wait_for(lambda: len(pins(page)) == 2 and pin_inside(page, new_gid), 8):
            fail(f"the {who} does not show the remark placed again")

    # On the phone, in comment mode, the player's own pages panel turns the page.
    phone.tap(*phone.centre(phone.with_class("toggle")[0]))
    if not phone.wait_for(lambda: toggle_text(phone) == "退出批注（2）", 5):
        fail(f"comment mode does not show the page's count: {toggle_text(phone)!r}")
    panel = next(n for n in phone.nodes() if n.get("localName") == "button" and phone.text(n) == "页面")
    phone.tap(*phone.centre(panel))
    if not phone.wait_for(lambda: phone.evaluate("document.body.classList.contains('pages')"), 5):
        fail("the player's pages button did not open its panel in comment mode")
    link = next(n for n in phone.nodes() if n.get("localName") == "a" and phone.text(n) == OTHER)
    phone.tap(*phone.centre(link))
    if not phone.wait_for(lambda: urllib.parse.unquote(in_frame(phone, "location.pathname")) == f"/{OTHER}.html", 5):
        fail("a tap on the player's pages panel in comment mode did not turn the page")
    time.sleep(0.5)
    if len(remarks()) != 2 or phone.with_class("card"):
        fail("a tap on the player's pages panel made a remark")
    print("PASSED: two colleagues' pins stayed on their widgets at a desk and on a phone across a re-export that "
          "renumbered every generated id, the same bytes reloaded nothing, a changed widget's remark said 旧版 with "
          "what it said before, a removed widget's remark was listed apart and placed again by a tap, and the "
          "player's pages panel turned the page in comment mode on the phone")
finally:
    for browser in browsers:
        browser.close()
    worker.kill()
