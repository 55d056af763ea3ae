"""Makes docs/review-page.png: a prototype page with pins, one thread open, as the README shows it; and
docs/review-player.png: the same inside a player export (tests/player_fixture.py), the page in its frame.
(docs/review-list.png, the window's list, comes from test_window's Remarks.DISABLED_ListForTheReadme.)
    python3 docs/review-screenshots.py build/Plorin_Server"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from cdp import Browser  # noqa: E402
import player_fixture  # noqa: E402

top = tempfile.mkdtemp()
app, site = os.path.join(top, "app"), os.path.join(top, "site")
os.makedirs(app)
os.makedirs(site)
shutil.copy(sys.argv[1], app)
open(os.path.join(site, "start.html"), "w").write("""<!DOCTYPE html><html><head><meta charset="utf-8"><title>订单确认</title>
<style>body{margin:0;font:15px "Noto Sans CJK SC",sans-serif;background:#f4f6f8}header{background:#23395d;color:#fff;padding:18px 32px;font-size:20px}
.card{background:#fff;margin:24px 32px;padding:20px 24px;border-radius:8px;box-shadow:0 1px 3px rgba(0,0,0,.1)}
.row{display:flex;justify-content:space-between;padding:8px 0;border-bottom:1px solid #eee}#pay{background:#9fc3e8;color:#fff;border:0;border-radius:6px;
padding:12px 40px;font-size:16px;margin:8px 32px}</style></head><body><header id="top">订单确认</header>
<div class="card" id="items"><div class="row"><span>无线耳机 × 1</span><span>¥399</span></div><div class="row"><span>保护套 × 2</span><span>¥58</span></div>
<div class="row" id="total"><b>合计</b><b>¥457</b></div></div><button id="pay">立即支付</button></body></html>""")
time.sleep(0.4)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
worker = subprocess.Popen([os.path.join(app, os.path.basename(sys.argv[1])), "--serve", site, str(port), "--review"],
                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1)


def remark(selector, fx, fy, text, name, path="", page="/start.html"):
    body = json.dumps({"page": page, "text": text, "name": name,
                       "anchor": {"selector": selector, "fx": fx, "fy": fy, "px": 0, "py": 0, "vw": 900, "vh": 640}})
    body = body if not path else json.dumps({"text": text, "name": name})
    with socket.create_connection(("127.0.0.1", port)) as s:
        data = body.encode()
        s.sendall(f"POST /.plorin/remarks{path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                  f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        return json.loads(s.makefile("rb").read().split(b"\r\n\r\n", 1)[1])


first = remark("#pay", 0.9, 0.3, "支付按钮的颜色太浅，和禁用状态分不清。", "王敏")
remark("", 0, 0, "同意，建议用主色 #3d7ec4。", "李强", f"/{first['id']}/replies")
remark("#total", 0.95, 0.5, "合计金额要再醒目一些。", "张伟")
remark("#top", 0.3, 0.5, "标题栏高度和首页不一致", "李强")


def picture(address, pins, size, name):
    """The page at `address` in a browser of `size`, once its pins are there, the first one's thread open."""
    browser = Browser(os.path.join(top, "profile-" + name), *size)
    try:
        page = browser.open(address)
        page.wait_for(lambda: len(page.with_class("pin")) == pins, 10)
        page.click(*page.centre(page.with_class("pin")[0]))
        page.wait_for(lambda: page.with_class("card"), 5)
        time.sleep(0.5)
        shot = page.send("Page.captureScreenshot", {"format": "png"})["data"]
        open(os.path.join(os.path.dirname(__file__), name), "wb").write(base64.b64decode(shot))
    finally:
        browser.close()


try:
    picture(f"http://127.0.0.1:{port}/start.html", 3, (900, 640), "review-page.png")
    # A player: the one button counts the page in the frame, whose pins stand on its elements.
    player_fixture.write(site)
    home = "/" + urllib.parse.quote(player_fixture.PAGES[0]) + ".html"
    remark("#next", 0.8, 0.4, "按钮文字太长，换成“下一步”。", "王敏", page=home)
    remark("#items > li:nth-of-type(7)", 0.5, 0.5, "这一项的版本号是旧的。", "张伟", page=home)
    picture(f"http://127.0.0.1:{port}/start.html#p={urllib.parse.quote(player_fixture.PAGES[0])}", 2, (1200, 720),
            "review-player.png")
finally:
    worker.kill()
    shutil.rmtree(top)
