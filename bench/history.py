"""Every export kept, measured on 127.0.0.1 only, every loop bounded, for one build of the program:
an export of about 50 MB (167 pages of about 20 KB, each with its own picture of about 280 KB, one
stylesheet and one script every page loads) served with --versions:
  - keeping the first version (everything copied), and start.html p50/p99 while it runs;
  - one 20 KB page changed: from the change to "version kept" (the folder is first left quiet for
    half a second), the bytes it added to the store, start.html p99 meanwhile;
  - 20 versions, each with another page changed: what the store takes against the export;
  - the changes since the first version (changes.json), worked out and then again, and a page's
    notice;
  - the compare view of a changed page in headless Chromium at 1200x800, until both versions show.
Prints a Markdown table's rows."""
import argparse
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from cdp import Browser  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--program", required=True)
args = p.parse_args()

PAGES = 167
random.seed(7)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def page_name(n):
    return f"页面 {n:03d}"


def write_page(site, n, version):
    filler, i = "", 0
    while len(filler.encode()) < 19 * 1024:
        i += 1
        filler += f"<li>第 {i} 项 · 第 {version} 版</li>"
    text = (f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{page_name(n)}</title>"
            "<link rel='stylesheet' href='files/common.css'><script src='files/app.js'></script></head>"
            f"<body><h1>{page_name(n)}</h1><img src='images/{n:03d}.png' width='200' height='120'><ul>{filler}</ul></body></html>")
    with open(os.path.join(site, page_name(n) + ".html"), "w", encoding="utf-8") as f:
        f.write(text)


def store_bytes(app):
    total = 0
    for folder, _, files in os.walk(os.path.join(app, "plorin.versions")):
        total += sum(os.path.getsize(os.path.join(folder, f)) for f in files)
    return total


def folder_bytes(site):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(site) for f in files)


def get(port, path):
    started = time.perf_counter()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}") as reply:
        reply.read()
    return (time.perf_counter() - started) * 1000


class Timing(threading.Thread):
    """start.html asked again and again, one request at a time, until stopped (bounded)."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.times, self.stop = port, [], False

    def run(self):
        while not self.stop and len(self.times) < 100000:
            self.times.append(get(self.port, "/start.html"))
            time.sleep(0.002)

    def done(self):
        self.stop = True
        self.join()
        times = sorted(self.times) or [0]
        return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


def wait_for_line(process, prefix, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if line.startswith(prefix):
            return line
    raise SystemExit(f"no {prefix!r} within {seconds} s")


top = tempfile.mkdtemp()
try:
    app, site = os.path.join(top, "app"), os.path.join(top, "原型")
    os.makedirs(app)
    os.makedirs(os.path.join(site, "images"))
    os.makedirs(os.path.join(site, "files"))
    shutil.copy(args.program, app)
    for n in range(1, PAGES + 1):
        write_page(site, n, 1)
        with open(os.path.join(site, "images", f"{n:03d}.png"), "wb") as f:
            f.write(random.randbytes(280 * 1024))
    open(os.path.join(site, "files", "common.css"), "w").write("body { font: 16px sans-serif; }\n" * 200)
    open(os.path.join(site, "files", "app.js"), "w").write("var x = 1;\n" * 2000)
    open(os.path.join(site, "start.html"), "w").write("<html><body><h1>原型</h1></body></html>")
    export_bytes = folder_bytes(site)
    time.sleep(2.2)  # the export is older than the version: its files are trusted by size and time later

    port = free_port()
    worker = subprocess.Popen([os.path.join(app, os.path.basename(args.program)), "--serve", site, str(port)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    wait_for_line(worker, "prototypes directory", 20)
    timing = Timing(port)
    timing.start()
    time.sleep(0.3)
    started = time.perf_counter()
    worker.stdin.write("versions on\n")
    worker.stdin.flush()
    wait_for_line(worker, "version kept: ", 300)
    first_keep = time.perf_counter() - started
    first_p50, first_p99 = timing.done()
    rows = [f"| the export: {PAGES} pages, {export_bytes / 1e6:.1f} MB | |",
            f"| keeping the first version (everything copied) | {first_keep:.2f} s |",
            f"| start.html meanwhile, p50 / p99 | {first_p50:.1f} / {first_p99:.1f} ms |"]

    time.sleep(2.2)
    before = store_bytes(app)
    timing = Timing(port)
    timing.start()
    started = time.perf_counter()
    write_page(site, 1, 2)
    wait_for_line(worker, "version kept: ", 60)
    second_keep = time.perf_counter() - started
    _, second_p99 = timing.done()
    page_bytes = os.path.getsize(os.path.join(site, page_name(1) + ".html"))
    rows += [f"| one page of {page_bytes / 1024:.0f} KB changed: from the change to the version kept (0.5 s of it the folder left quiet) | {second_keep:.2f} s |",
             f"| bytes it added to the store | {store_bytes(app) - before:,} B |",
             f"| start.html meanwhile, p99 | {second_p99:.1f} ms |"]

    for n in range(2, 20):
        write_page(site, n, 2)
        wait_for_line(worker, "version kept: ", 60)
    rows.append(f"| 20 versions, each with a page changed: the store / the export | {store_bytes(app) / 1e6:.1f} MB / {export_bytes / 1e6:.1f} MB |")

    versions = __import__("json").loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/.plorin/versions.json").read())["versions"]
    first = versions[0]["id"]
    worked_out = get(port, f"/.plorin/changes.json?since={first}")
    again = statistics.median(get(port, f"/.plorin/changes.json?since={first}") for _ in range(20))
    notice = []
    for _ in range(20):
        request = urllib.request.Request(f"http://127.0.0.1:{port}/.plorin/notice", data=b'{"seen":%d}' % first,
                                         headers={"Content-Type": "application/json"})
        started = time.perf_counter()
        urllib.request.urlopen(request).read()
        notice.append((time.perf_counter() - started) * 1000)
    rows += [f"| the changes since the first version, {PAGES} pages: worked out / again (median of 20) | {worked_out:.1f} / {again:.1f} ms |",
             f"| a page's notice, median of 20 | {statistics.median(notice):.1f} ms |"]

    browser = Browser(os.path.join(top, "profile"))
    try:
        page = browser.open("about:blank")
        loads, inside = [], []
        for _ in range(5):
            started = time.perf_counter()
            page.send("Page.navigate", {"url": f"http://127.0.0.1:{port}/.plorin/compare?page=/{urllib.parse.quote(page_name(1))}.html&from={first}"})
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    shown = page.evaluate("(() => { const f = document.querySelectorAll('iframe'); return f.length === 2 &&"
                                          " f[0].contentDocument && f[0].contentDocument.readyState === 'complete' &&"
                                          " f[1].contentDocument.readyState === 'complete' &&"
                                          " f[0].contentDocument.body.innerText.includes('第 1 版') &&"
                                          " f[1].contentDocument.body.innerText.includes('第 2 版'); })()")
                except RuntimeError:
                    shown = False
                if shown:
                    break
                time.sleep(0.005)
            loads.append((time.perf_counter() - started) * 1000)
            inside.append(page.evaluate("(() => { const f = document.querySelectorAll('iframe');"
                                        " return Math.max(f[0].contentWindow.performance.timing.loadEventEnd,"
                                        " f[1].contentWindow.performance.timing.loadEventEnd) - performance.timing.navigationStart; })()"))
        rows.append(f"| the compare view in Chromium, until both versions have loaded, median of 5: as the browser counts it / "
                    f"as the test sees it | {statistics.median(inside):.0f} / {statistics.median(loads):.0f} ms |")
    finally:
        browser.close()
    worker.kill()
    print("\n".join(rows))
finally:
    shutil.rmtree(top, ignore_errors=True)
