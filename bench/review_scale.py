"""Review at the size of a real project, on 127.0.0.1 only, every loop bounded, for one build of the
program: a page with a list of 400 items and 300 remarks pinned on them (against the same page with
none), opened in headless Chromium at a desktop's size:
  - a scroll step (scrollBy 40 px, then two frames), p95 of 60;
  - long tasks in the 3 s after the page loaded, in all;
  - the bytes an open page receives for one new remark posted elsewhere (the event, and what the
    page then reads), from the worker's own log;
  - the page start.html, p99 of 200 requests made while 5 open pages hear of a burst of 20 remarks
    (posted from 20 addresses of 127.0.0.0/8);
and, with the folder at its caps (5,000 remarks of 2,000 characters on one page), the worker's
memory with 20 readers that ask for that page's list and never read, and start.html meanwhile.
Prints one JSON object."""
import argparse
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from cdp import Browser  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--program", required=True)
args = p.parse_args()

ANCHOR = {"fx": 0.5, "fy": 0.5, "px": 10, "py": 10, "vw": 1200, "vh": 800}
LIST_PAGE = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>清单</title>"
             "<style>body{margin:0;font:16px sans-serif} li{height:36px;border-bottom:1px solid #ddd}</style></head>"
             "<body><h1 id='heading'>订单列表</h1><ul id='items'>"
             + "".join(f"<li>第 {i} 个订单 · 待发货</li>" for i in range(1, 401)) + "</ul></body></html>")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, top, name):
        self.app, self.site = os.path.join(top, name, "app"), os.path.join(top, name, "site")
        os.makedirs(self.app)
        os.makedirs(self.site)
        shutil.copy(args.program, self.app)
        for page in ("list.html", "empty.html"):
            open(os.path.join(self.site, page), "w").write(LIST_PAGE)
        open(os.path.join(self.site, "start.html"), "w").write("<html><body><h1>原型</h1></body></html>")
        self.log = os.path.join(top, name, "log")
        self.port = free_port()
        self.process = subprocess.Popen([os.path.join(self.app, os.path.basename(args.program)), "--serve", self.site,
                                         str(self.port), "--review"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(self.log, "w"), text=True)
        while not self.process.stdout.readline().startswith("review: on"):
            pass
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()

    def exchange(self, request, source="127.0.0.1"):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30, source_address=(source, 0)) as s:
            s.sendall(request)
            reply = b""
            while chunk := s.recv(1 << 20):
                reply += chunk
        return reply

    def post(self, body, source="127.0.0.1"):
        data = json.dumps(body).encode()
        return self.exchange(b"POST /.plorin/remarks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             b"Connection: close\r\n" + f"Content-Length: {len(data)}\r\n\r\n".encode() + data, source)

    def fill(self, page, count, text, replies=0):
        """Remarks as a month of reviews leaves them, written into the database the worker made."""
        anchor = dict(ANCHOR, selector="#heading")
        self.post({"page": f"/{page}", "text": "first", "name": "张三", "anchor": anchor})
        db = sqlite3.connect(os.path.join(self.app, "plorin.review"), timeout=10)
        folder = db.execute("SELECT folder FROM remarks LIMIT 1").fetchone()[0]
        now = int(time.time() * 1000)
        with db:
            for i in range(1, count):
                anchor = json.dumps(dict(ANCHOR, selector=f"#items > li:nth-of-type({i % 400 + 1})"))
                cursor = db.execute("INSERT INTO remarks(folder, page, anchor, author, author_kind, body, state, created, version)"
                                    " VALUES(?, ?, ?, ?, 0, ?, 0, ?, 0)", (folder, f"/{page}", anchor, f"同事{i % 12}", text, now + i))
                for _ in range(replies):
                    db.execute("INSERT INTO replies(remark, author, author_kind, body, created) VALUES(?, '设计师', 2, '已改', ?)",
                               (cursor.lastrowid, now + i))
        db.close()
        self.process.stdin.write("remarks changed\n")
        self.process.stdin.flush()

    def logged_bytes(self):
        """(bytes, requests) of review replies in the log so far."""
        total = count = 0
        for line in open(self.log, encoding="utf-8", errors="replace"):
            if "/.plorin/remarks" in line and '"GET ' in line:
                total += int(line.rsplit(" ", 1)[1]) if line.rsplit(" ", 1)[1].strip().isdigit() else 0
                count += 1
        return total, count

    def rss_mb(self):
        for line in open(f"/proc/{self.process.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return 0

    def stop(self):
        self.process.kill()


def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def page_figures(browser, server, page):
    tab = browser.open(f"http://127.0.0.1:{server.port}/{page}")
    tab.evaluate("window.__long = 0; new PerformanceObserver(l => l.getEntries().forEach(e => window.__long += e.duration))"
                 ".observe({type: 'longtask', buffered: true}); 1")
    time.sleep(3)
    long_tasks = tab.evaluate("window.__long")
    # Runtime.evaluate with awaitPromise, for the scroll steps.
    result = tab.send("Runtime.evaluate", {"expression": """(async () => {
        const times = [];
        for (let i = 0; i < 60; i++) {
            const t = performance.now();
            window.scrollBy(0, 40);
            await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
            times.push(performance.now() - t);
        }
        return times; })()""", "awaitPromise": True, "returnByValue": True})
    steps = result["result"]["value"]
    return tab, p(steps, 0.95), long_tasks


def start_page_times(server, count, stop=None):
    times = []
    for _ in range(count):
        t = time.perf_counter()
        server.exchange(b"GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        times.append(time.perf_counter() - t)
        if stop and stop.is_set():
            break
    return times


top = tempfile.mkdtemp(prefix="plorin-review-scale-")
figures = {}
browser = None
try:
    server = Server(top, "page")
    server.fill("list.html", 300, "这一行的状态颜色和设计稿不一致，请对照第三版调整。", replies=1)
    browser = Browser(os.path.join(top, "profile"))
    tab, figures["scroll_p95_ms_300"], figures["long_tasks_ms_300"] = page_figures(browser, server, "list.html")
    empty_tab, figures["scroll_p95_ms_none"], figures["long_tasks_ms_none"] = page_figures(browser, server, "empty.html")
    empty_tab.go("about:blank")

    # One new remark posted elsewhere: what the open page then receives.
    time.sleep(1)
    before, _ = server.logged_bytes()
    server.post({"page": "/list.html", "text": "新的一条", "name": "李四", "anchor": dict(ANCHOR, selector="#heading")},
                source="127.0.0.9")
    time.sleep(2)
    after, _ = server.logged_bytes()
    figures["bytes_per_new_remark"] = after - before

    # Five open pages hear of a burst of 20 remarks while start.html is asked.
    tabs = [tab] + [browser.open(f"http://127.0.0.1:{server.port}/list.html") for _ in range(4)]
    time.sleep(2)
    quiet = start_page_times(server, 100)
    done = threading.Event()
    timed = []
    asker = threading.Thread(target=lambda: timed.extend(start_page_times(server, 200, done)))
    asker.start()
    for i in range(20):
        server.post({"page": "/list.html", "text": f"连续的第 {i} 条", "name": "王五", "anchor": dict(ANCHOR, selector="#heading")},
                    source=f"127.0.0.{20 + i}")
    time.sleep(1)
    done.set()
    asker.join()
    figures["start_p99_ms_quiet"] = p(quiet, 0.99) * 1000
    figures["start_p99_ms_burst"] = p(timed, 0.99) * 1000
    browser.close()
    browser = None
    server.stop()

    # At the caps: 5,000 remarks of 2,000 characters on one page; 20 readers that never read.
    capped = Server(top, "caps")
    capped.fill("list.html", 5000, "很" * 2000)
    idle_rss = capped.rss_mb()
    readers = []
    for _ in range(20):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", capped.port))
        s.sendall(b"GET /.plorin/remarks?page=%2Flist.html HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n")
        readers.append(s)
    time.sleep(8)
    figures["caps_rss_mb_idle"] = idle_rss
    figures["caps_rss_mb_20_readers"] = capped.rss_mb()
    t = time.perf_counter()
    capped.exchange(b"GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    figures["caps_start_ms_with_readers"] = (time.perf_counter() - t) * 1000
    list_reply = capped.exchange(b"GET /.plorin/remarks?page=%2Flist.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    figures["caps_list_mb"] = len(list_reply) / 1e6
    for s in readers:
        s.close()
    capped.stop()
finally:
    if browser:
        browser.close()
    shutil.rmtree(top, ignore_errors=True)
print(json.dumps(figures))
