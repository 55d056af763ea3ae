"""Review remarks at the server, on 127.0.0.1 only, with every loop bounded: a folder holding 1,000
remarks (100 of them on the page asked for, with two replies each), the time for a page's remarks
in one request (median and p99 of 300, from a fresh connection each); and how soon another open
page hears of a new remark (the event on its stream after the POST was answered, median of 20).
Prints Markdown rows for the program given."""
import argparse
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import time

p = argparse.ArgumentParser()
p.add_argument("--program", required=True)
args = p.parse_args()

top = tempfile.mkdtemp(prefix="plorin-review-bench-")
app, site = os.path.join(top, "app"), os.path.join(top, "site")
os.makedirs(app)
os.makedirs(site)
shutil.copy(args.program, app)
open(os.path.join(site, "start.html"), "w").write("<html><body><div id='hero'>原型</div></body></html>")
program = os.path.join(app, os.path.basename(args.program))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
worker = subprocess.Popen([program, "--serve", site, str(port), "--review"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
while not worker.stdout.readline().startswith("review: on"):
    pass


def exchange(request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply


def post(body):
    data = json.dumps(body).encode()
    return exchange(b"POST /.plorin/remarks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                    + f"Content-Length: {len(data)}\r\n\r\n".encode() + data)


# The database the worker made, filled as a month of reviews would: 1,000 remarks in the folder.
post({"page": "/start.html", "text": "first", "name": "张三",
      "anchor": {"selector": "#hero", "fx": 0.5, "fy": 0.5, "px": 10, "py": 10, "vw": 800, "vh": 600}})
db = sqlite3.connect(os.path.join(app, "plorin.review"), timeout=10)
folder = db.execute("SELECT folder FROM remarks LIMIT 1").fetchone()[0]
now = int(time.time() * 1000)
anchor = json.dumps({"selector": "#hero", "fx": 0.5, "fy": 0.5, "px": 10, "py": 10, "vw": 800, "vh": 600})
with db:
    for i in range(999):
        page = "/start.html" if i < 99 else f"/page-{i % 40}.html"
        cursor = db.execute("INSERT INTO remarks(folder, page, anchor, author, author_kind, body, state, created, version)"
                            " VALUES(?, ?, ?, ?, 0, ?, ?, ?, 0)",
                            (folder, page, anchor, f"同事{i % 12}", "这里的间距和设计稿不一致，请对照第三版调整。" * 3, i % 3 == 0, now + i))
        if page == "/start.html":
            for r in range(2):
                db.execute("INSERT INTO replies(remark, author, author_kind, body, created) VALUES(?, '设计师', 2, '已改', ?)",
                           (cursor.lastrowid, now + i))
db.close()

request = b"GET /.plorin/remarks?page=%2Fstart.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
size = len(exchange(request))
times = []
for _ in range(300):
    started = time.perf_counter()
    exchange(request)
    times.append(time.perf_counter() - started)
times.sort()

# Another open page's stream, and new remarks posted one after another: from the POST sent to the
# event read on the other stream (the browser's own work to show it is not counted).
heard = []
stream = socket.create_connection(("127.0.0.1", port), timeout=10)
stream.sendall(b"GET /.plorin/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
stream.recv(65536)
for i in range(20):
    answered = time.perf_counter()
    post({"page": "/start.html", "text": f"new {i}", "name": "李四",
          "anchor": {"selector": "#hero", "fx": 0.5, "fy": 0.5, "px": 10, "py": 10, "vw": 800, "vh": 600}})
    got = b""
    while b"event: remarks" not in got:
        got += stream.recv(65536)
    heard.append(time.perf_counter() - answered)
    time.sleep(2.1)  # thirty remarks a minute from one address
stream.close()
worker.kill()
shutil.rmtree(top)
print(f"| a page's remarks in one request, 100 of 1,000 in the folder with 2 replies each ({size / 1024:.0f} KB): median / p99 "
      f"| {statistics.median(times) * 1000:.2f} / {times[int(len(times) * 0.99) - 1] * 1000:.2f} ms |")
print(f"| a new remark heard on another open page's stream, from the moment it was posted: median / slowest of 20 "
      f"| {statistics.median(heard) * 1000:.2f} / {max(heard) * 1000:.2f} ms |")
