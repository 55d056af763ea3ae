"""What a re-export costs with the worker serving the folder, on 127.0.0.1 only, every loop bounded.
Prints Markdown.

An export made by the tests' re-export simulator (tests/reexport.py): a player, PAGES pages each
with its HTML, its stylesheet and its data file, notes and shared files. Each round re-exports it,
every file written anew with one page's text changed, as fast as Python writes, into a folder no
worker serves and into the served one (the worker with live reload, review and versions on), in
turns; the served one idle, then with three colleagues' pages open (their event streams, and a
reload of what they loaded when told). Also: how soon the export is told after its last write,
what the worker's CPU did meanwhile, and what each kept version adds to the program database.
"""
import argparse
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
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import reexport  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--program", required=True)
p.add_argument("--pages", type=int, default=1150)
p.add_argument("--rounds", type=int, default=7)
args = p.parse_args()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Worker:
    def __init__(self, app, site):
        self.port = free_port()
        self.lines = []
        self.process = subprocess.Popen([os.path.join(app, "Plorin_Server"), "--serve", site, str(self.port), "--review",
                                         "--versions"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.process.stdin.write("live-reload on\n")
        self.process.stdin.flush()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append((time.monotonic(), line.strip()))

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for when, line in self.lines:
                if line == text:
                    return when
            time.sleep(0.02)
        return None

    def stop(self):
        self.process.kill()
        self.process.wait()


class Colleague(threading.Thread):
    """A page open in a browser: its event stream, and on a reload event the page and what it loaded."""

    def __init__(self, port, page):
        super().__init__(daemon=True)
        self.port, self.page, self.reloads, self.stopping = port, page, 0, False
        self.start()

    def get(self, path):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(f"GET {urllib.parse.quote(path)} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            while s.recv(65536):
                pass

    def run(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=600) as s:
            s.sendall(b"GET /.plorin/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
            while not self.stopping:
                data = s.recv(65536)
                if not data:
                    return
                if b"event: reload" in data:
                    self.reloads += 1
                    for path in ("/" + self.page + ".html", "/data/styles.css", "/data/document.js", f"/files/{self.page}/data.js"):
                        self.get(path)


def database_bytes(app):
    database = os.path.join(app, "plorin.review")
    with sqlite3.connect(database) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        pages, size = db.execute("PRAGMA page_count").fetchone()[0], db.execute("PRAGMA page_size").fetchone()[0]
        rows = db.execute("SELECT COUNT(*) FROM version_entries").fetchone()[0]
    return pages * size, rows


def main():
    top = tempfile.mkdtemp(prefix="plorin-reexport-")
    try:
        app, served, plain = os.path.join(top, "app"), os.path.join(top, "served", "原型"), os.path.join(top, "plain", "原型")
        os.makedirs(app)
        shutil.copy2(args.program, os.path.join(app, "Plorin_Server"))
        model = reexport.make(served, pages=args.pages)
        reexport.make(plain, pages=args.pages)
        files_count = len(reexport.export_files(model))
        worker = Worker(app, served)
        if not worker.wait_for("version kept: 1", 120):
            raise SystemExit("the worker kept no first version")
        page = model["pages"][1]["name"]
        kept = 1
        results = {}
        db_before, rows_before = database_bytes(app)
        for crowd in (0, 3):
            colleagues = [Colleague(worker.port, model["pages"][i]["name"]) for i in range(crowd)]
            times = {"plain": [], "served": []}
            told_after, cpu_during = [], []
            for n in range(args.rounds):
                reexport.edit_text(model, page, 3, f"第 {kept + 1} 次改的文字")
                files = reexport.export_files(model)
                for target in (("plain", "served") if n % 2 == 0 else ("served", "plain")):
                    folder = plain if target == "plain" else served
                    cpu_before = cpu_seconds(worker.process.pid)
                    started = time.monotonic()
                    reexport.write_files(folder, files, 0, n)
                    ended = time.monotonic()
                    times[target].append(ended - started)
                    if target == "served":
                        cpu_during.append(cpu_seconds(worker.process.pid) - cpu_before)
                        kept += 1
                        when = worker.wait_for(f"version kept: {kept}", 60)
                        if when is None:
                            raise SystemExit(f"version {kept} was not kept")
                        told_after.append(when - ended)
                    time.sleep(0.3)
            for colleague in colleagues:
                colleague.stopping = True
            results[crowd] = (times, told_after, cpu_during, sum(c.reloads for c in colleagues))
        db_after, rows_after = database_bytes(app)
        versions_added = kept - 1
        worker.stop()

        print(f"An export of {files_count} files ({args.pages} pages), re-exported {args.rounds} times in each case with "
              f"one page's text changed; medians.\n")
        print("| worker | into an unserved folder | into the served folder | ratio | told after the last write "
              "| worker CPU during the writing | reloads seen by the colleagues |")
        print("|---|---|---|---|---|---|---|")
        for crowd, (times, told, cpu, reloads) in results.items():
            plain_s, served_s = statistics.median(times["plain"]), statistics.median(times["served"])
            who = "idle" if crowd == 0 else f"{crowd} colleagues' pages open"
            print(f"| {who} | {plain_s:.2f} s | {served_s:.2f} s | {served_s / plain_s:.2f}× | "
                  f"{statistics.median(told):.2f} s (at most {max(told):.2f} s) | {statistics.median(cpu):.2f} s | "
                  f"{reloads} of {args.rounds * crowd} |")
        print(f"\nThe program database grew {(db_after - db_before) / versions_added / 1024:.1f} KB a kept version "
              f"({versions_added} versions, {(rows_after - rows_before) / versions_added:.1f} rows each).")
    finally:
        shutil.rmtree(top, ignore_errors=True)


main()
