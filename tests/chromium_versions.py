"""Every export kept, end to end in headless Chromium, as colleagues: one at a desk on an open server,
one invited to a private server of the same folder on a phone, and a stranger. After a re-export
(a page changed, a page added, the stylesheet every page loads changed) each colleague's page says
how many pages changed since they last looked; the list names the changed page and the new one,
and the stylesheet once with the pages it touches; the compare view shows the old and new text in
their places (side by side at a desk, one above the other on a phone) and a difference mode where
what did not change stays dark; the old version opens whole, its player working; a 旧版 remark
opens its page as it was, with its pin; after looking, the notice is gone; a stranger gets the
closed door everywhere.
    chromium_versions.py PROGRAM WORK"""
import base64
import json
import os
import struct
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from cdp import Browser  # noqa: E402
import player_fixture  # noqa: E402
from review_worker import start_review_worker  # noqa: E402

program, work = sys.argv[1], sys.argv[2]
app, site = os.path.join(work, "app"), os.path.join(work, "演示 原型")
os.makedirs(app)
player_fixture.write(site)
time.sleep(1.1)
HOME, DETAIL, CART = player_fixture.PAGES
NEW = "活动"

log_path = os.path.join(work, "log")
open_worker, open_port = start_review_worker(program, app, site, log_path, ["--versions"])
private_worker, private_port = start_review_worker(program, app, site, log_path + "-private",
                                                   ["--versions", "--private", "张三"])
line = private_worker.stdout.readline()
while line and not line.startswith("张三: "):
    line = private_worker.stdout.readline()
key = urllib.parse.parse_qs(urllib.parse.urlparse(line.split(": ", 1)[1].strip()).query)["key"][0]
open_base = f"http://127.0.0.1:{open_port}"
private_base = f"http://127.0.0.1:{private_port}"
browsers = []


def fail(why):
    print(f"FAILED: {why}")
    print("--- request log:")
    print(open(log_path).read()[-3000:])
    raise SystemExit(1)


def quoted(name):
    return urllib.parse.quote(name)


def fetch(url, data=None, headers=None):
    request = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(request) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def versions():
    status, body = fetch(f"{open_base}/.plorin/versions.json")
    return json.loads(body)["versions"] if status == 200 else []


def wait(condition, seconds, why):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    fail(why)


def notice_text(page):
    found = page.with_class("notice")
    return page.text(found[0]) if found else ""


def press(page, node, phone):
    x, y = page.centre(node)
    (page.tap if phone else page.click)(x, y)


def link_named(page, text):
    for node in page.nodes():
        if node.get("nodeName") in ("A", "BUTTON") and page.text(node).strip() == text:
            return node
    return None


def frame_text(page, index):
    return page.evaluate(f"document.querySelectorAll('iframe')[{index}].contentDocument.body.innerText")


def frame_box(page, index):
    return page.evaluate(f"(() => {{ const r = document.querySelectorAll('iframe')[{index}].getBoundingClientRect();"
                         " return [r.left, r.top, r.width, r.height]; })()")


def screenshot_pixels(page):
    """The window's pixels as rows of (r, g, b), from Chromium's PNG."""
    png = base64.b64decode(page.send("Page.captureScreenshot", {"format": "png"})["data"])
    at, chunks, width, height, kind = 8, b"", 0, 0, 0
    while at < len(png):
        length, name = struct.unpack(">I4s", png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        if name == b"IHDR":
            width, height, _, kind = struct.unpack(">IIBB", data[:10])
        elif name == b"IDAT":
            chunks += data
        at += 12 + length
    step = 4 if kind == 6 else 3
    raw, rows, previous = zlib.decompress(chunks), [], bytearray(width * step)
    stride = width * step
    for y in range(height):
        kind_of_filter, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - step] if x >= step else 0
            up, corner = previous[x], previous[x - step] if x >= step else 0
            if kind_of_filter == 1:
                line[x] = (line[x] + left) & 255
            elif kind_of_filter == 2:
                line[x] = (line[x] + up) & 255
            elif kind_of_filter == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind_of_filter == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        previous = line
    return rows


def bright_share(rows, left, top, width, height):
    """The share of pixels in a box of the window that are not dark."""
    scale = len(rows[0]) / 1200
    box = [rows[y][x] for y in range(int(top * scale), int((top + height) * scale))
           for x in range(int(left * scale), int((left + width) * scale))]
    return sum(1 for r, g, b in box if r + g + b > 120) / max(1, len(box))


try:
    wait(lambda: len(versions()) == 1, 15, "the export the servers started with was not kept")
    # A remark made on the first export, which the next one makes old.
    status, body = fetch(f"{open_base}/.plorin/remarks", json.dumps({
        "page": f"/{HOME}.html", "text": "标题再大一点", "name": "李四",
        "anchor": {"gid": "items", "selector": "#items", "fx": 0.1, "fy": 0.5, "px": 40, "py": 300, "vw": 1000, "vh": 800}}).encode(),
        {"Content-Type": "application/json"})
    if status != 201:
        fail(f"the remark was not made: {status} {body}")
    remark_id = json.loads(body)["id"]

    desk_browser = Browser(os.path.join(work, "profile-desk"))
    phone_browser = Browser(os.path.join(work, "profile-phone"))
    stranger_browser = Browser(os.path.join(work, "profile-stranger"))
    browsers += [desk_browser, phone_browser, stranger_browser]
    desk = desk_browser.open(f"{open_base}/start.html#p={quoted(HOME)}")
    phone = phone_browser.open(f"{private_base}/start.html?key={key}#p={quoted(HOME)}", phone=True)
    time.sleep(1.5)
    for page, who in ((desk, "the open server's colleague"), (phone, "the invited colleague")):
        if notice_text(page):
            fail(f"{who} was told of changes on a first visit: {notice_text(page)!r}")

    # The designer exports again: one page's text, a new page, the stylesheet every page loads
    # (with nothing that shows, so that the difference is the text alone).
    time.sleep(1.1)
    player_fixture.write_page(site, HOME, version=2)
    player_fixture.write_file(os.path.join(site, NEW + ".html"),
                              player_fixture.PAGE.format(name=NEW, next=HOME, file=HOME, items="<li>新活动</li>"))
    with open(os.path.join(site, "files", "common.css"), "a") as f:
        f.write("/* 第 2 版 */\n")
    wait(lambda: len(versions()) == 2, 15, f"the new export was not kept as one version: {versions()}")
    first, second = versions()

    # An open page hears of it at once, without a reload.
    if not desk.wait_for(lambda: notice_text(desk).startswith("自你上次查看以来，有 "), 10):
        fail(f"the open page did not show the notice: {notice_text(desk)!r}")
    if notice_text(desk) != "自你上次查看以来，有 2 个页面变了，另有 1 个共用文件改了（影响 4 个页面）查看变化×":
        fail(f"the notice counts the wrong pages: {notice_text(desk)!r}")
    phone.reload()
    if not phone.wait_for(lambda: "有 2 个页面变了，另有 1 个共用文件改了" in notice_text(phone), 10):
        fail(f"the invited colleague was not told: {notice_text(phone)!r}")

    # The changes, as the desk colleague opens them.
    press(desk, link_named(desk, "查看变化"), False)
    if not desk.wait_for(lambda: desk.evaluate("location.pathname") == "/.plorin/changes"
                         and "改动的页面" in desk.evaluate("document.body.innerText"), 10):
        fail("查看变化 did not open the list of changes")
    listed = desk.evaluate("document.body.innerText")
    expected = [f"改动的页面（1）\n{HOME}", f"新增的页面（1）\n{NEW}", "多个页面共用的文件（1）\n样式表 common.css",
                "影响 4 个页面"]
    for text in expected:
        if text not in listed:
            fail(f"the list of changes lacks {text!r}:\n{listed}")
    own, _, shared = listed.partition("多个页面共用的文件")
    for name in (DETAIL, CART):
        if f"\n{name}" in own:
            fail(f"{name} is listed as changed although only the shared stylesheet changed for it:\n{listed}")
        if f"\n{name}" not in shared:
            fail(f"the shared stylesheet does not lead to {name}, a page it touches:\n{listed}")

    # The compare view: the old text on the left, the new on the right.
    press(desk, link_named(desk, "对比"), False)
    if not desk.wait_for(lambda: "第 2 版" in frame_text(desk, 1) and "第 1 版" in frame_text(desk, 0), 10):
        fail("the compare view does not show the two versions of the page")
    old_box, new_box = frame_box(desk, 0), frame_box(desk, 1)
    if not old_box[0] < new_box[0] or abs(old_box[1] - new_box[1]) > 2:
        fail(f"at a desk the two versions are not side by side: {old_box} {new_box}")
    # Scrolled together.
    desk.evaluate("document.querySelectorAll('iframe')[1].contentWindow.scrollTo(0, 600)")
    if not desk.wait_for(lambda: desk.evaluate("document.querySelectorAll('iframe')[0].contentWindow.scrollY") == 600, 5):
        fail("scrolling one version does not scroll the other")
    desk.evaluate("document.querySelectorAll('iframe')[1].contentWindow.scrollTo(0, 0)")
    desk.wait_for(lambda: desk.evaluate("document.querySelectorAll('iframe')[0].contentWindow.scrollY") == 0, 5)

    # The difference: the picture did not change and stays dark; the items' text did and lights up.
    press(desk, link_named(desk, "差异"), False)
    time.sleep(0.8)
    frame = frame_box(desk, 1)
    picture = desk.evaluate("(() => { const r = document.querySelectorAll('iframe')[1].contentDocument"
                            ".getElementById('picture').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()")
    items = desk.evaluate("(() => { const r = document.querySelectorAll('iframe')[1].contentDocument"
                          ".getElementById('items').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()")
    pixels = screenshot_pixels(desk)
    unchanged = bright_share(pixels, frame[0] + picture[0], frame[1] + picture[1], picture[2], picture[3])
    changed = bright_share(pixels, frame[0] + items[0], frame[1] + items[1], min(items[2], 400), 120)
    if unchanged > 0.001 or changed < 0.002:
        fail(f"the difference mode does not light up what changed alone: picture {unchanged:.4f}, items {changed:.4f}")

    # The slider: the new version over the old, cut where the slider stands.
    press(desk, link_named(desk, "滑块"), False)
    cut = desk.evaluate("getComputedStyle(document.querySelector('.side.new')).clipPath")
    if "inset" not in cut:
        fail(f"the slider does not cut the new version over the old: {cut!r}")
    halves = desk.evaluate("(() => { const s = document.querySelector('.stage').getBoundingClientRect(), y = s.top + s.height / 2;"
                           " return [s.left + s.width / 4, s.left + s.width * 3 / 4].map(x => document.elementFromPoint(x, y).title); })()")
    if halves != ["旧版", "新版"]:
        fail(f"the slider does not start with both versions showing: {halves}")

    # On a phone the two are one above the other.
    phone.go(f"{private_base}/.plorin/compare?page=/{quoted(HOME)}.html&from={first['id']}")
    if not phone.wait_for(lambda: "第 2 版" in frame_text(phone, 1) and "第 1 版" in frame_text(phone, 0), 10):
        fail("the compare view on a phone does not show both versions")
    old_box, new_box = frame_box(phone, 0), frame_box(phone, 1)
    if not (old_box[1] + old_box[3] <= new_box[1] + 1 and old_box[2] > 300):
        fail(f"on a phone the versions are not one above the other: {old_box} {new_box}")

    # The old version opened whole: its player works and its links stay in that version.
    desk.go(f"{open_base}/.plorin/versions/{first['id']}/start.html#p={quoted(HOME)}")
    if not desk.wait_for(lambda: "第 1 版" in desk.evaluate("document.getElementById('page').contentDocument.body.innerText"), 10):
        fail("the old version's player does not show its page")
    press(desk, [n for n in desk.nodes() if n.get("nodeName") == "A" and desk.text(n) == CART][0], False)
    if not desk.wait_for(lambda: desk.evaluate("document.getElementById('page').contentWindow.location.pathname")
                         == f"/.plorin/versions/{first['id']}/{quoted(CART)}.html", 10):
        fail("a link inside the old version left it")

    # A 旧版 remark opens its page as it was, with its pin, beside the page as it is.
    desk.go(f"{open_base}/{quoted(HOME)}.html#plorin-remark={remark_id}")
    if not desk.wait_for(lambda: link_named(desk, "看当时的页面") is not None, 10):
        fail("the 旧版 remark does not offer its page as it was")
    then = link_named(desk, "看当时的页面")
    attributes = dict(zip(then["attributes"][::2], then["attributes"][1::2]))
    desk.go(attributes["href"])
    if not desk.wait_for(lambda: "第 1 版" in frame_text(desk, 0) and "第 2 版" in frame_text(desk, 1), 10):
        fail(f"the remark's page as it was is not beside the page as it is: {desk.evaluate('document.body.innerText')!r}")
    if not desk.wait_for(lambda: desk.evaluate("!!document.querySelectorAll('iframe')[0].contentDocument.querySelector('plorin-pin')"), 5):
        fail("the page as it was has no pin")
    pin = desk.evaluate("(() => { const d = document.querySelectorAll('iframe')[0].contentDocument;"
                        " const p = d.querySelector('plorin-pin').getBoundingClientRect(), h = d.getElementById('items').getBoundingClientRect();"
                        " return [p.left + 11 - h.left, p.top + 26 - h.top, h.width, h.height]; })()")
    if abs(pin[0] - 0.1 * pin[2]) > 2 or abs(pin[1] - 0.5 * pin[3]) > 2:
        fail(f"the pin is not where the remark was made: {pin}")
    if not desk.wait_for(lambda: f"plorin-remark={remark_id}" in desk.evaluate(
            "document.querySelectorAll('iframe')[1].contentWindow.location.href"), 5):
        fail("the page as it is does not open the remark")

    # Looked: the notice is gone for the desk colleague, and stays gone.
    desk.go(f"{open_base}/start.html#p={quoted(DETAIL)}")
    time.sleep(1.5)
    if notice_text(desk):
        fail(f"the notice is still there after looking: {notice_text(desk)!r}")
    # The invited colleague closes it on the phone; it does not come back on the next page.
    phone.go(f"{private_base}/start.html#p={quoted(HOME)}")
    if not phone.wait_for(lambda: "有 2 个页面变了" in notice_text(phone), 10):
        fail("the invited colleague's notice went before they looked")
    press(phone, link_named(phone, "×"), True)
    if not phone.wait_for(lambda: not notice_text(phone), 5):
        fail("closing the notice did not close it")
    phone.go(f"{private_base}/start.html#p={quoted(CART)}")
    time.sleep(1.5)
    if notice_text(phone):
        fail("the notice came back after the invited colleague had looked")

    # A stranger gets the closed door on every version and every view.
    closed = fetch(f"{private_base}/start.html")
    for path in (f"/.plorin/versions/{first['id']}/start.html", f"/.plorin/changes?since={first['id']}",
                 f"/.plorin/compare?page=/{quoted(HOME)}.html&from={first['id']}", "/.plorin/versions.json",
                 f"/.plorin/changes.json?since={first['id']}"):
        if fetch(private_base + path) != closed or closed[0] != 403:
            fail(f"a stranger was let in at {path}")
    stranger = stranger_browser.open(f"{private_base}/.plorin/compare?page=/{quoted(HOME)}.html&from={first['id']}")
    time.sleep(1)
    if stranger.evaluate("document.querySelectorAll('iframe').length") or "第 1 版" in stranger.evaluate("document.body.innerText"):
        fail("a stranger's browser shows a version")
    print("PASSED: each colleague told how many pages changed since they last looked, the changes listed with a shared "
          "stylesheet once, the two versions compared side by side, one above the other on a phone, in a difference "
          "mode and with a slider, scrolled together, the old version opened whole, a 旧版 remark opened as it was with "
          "its pin, the notice gone after looking, and a stranger refused everywhere")
finally:
    for browser in browsers:
        browser.close()
    open_worker.kill()
    private_worker.kill()
