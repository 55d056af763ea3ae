#!/usr/bin/env python3
"""Live reload on a large export, measured on 127.0.0.1: how long watching takes to set up, what
it costs while nothing changes, how soon pages hear of a change, and whether open event streams
slow anyone else. Prints a Markdown section for bench/RESULTS.md.

    live_reload.py PROGRAM WORK_FOLDER
"""
import os
import select
import socket
import statistics
import subprocess
import sys
import time

program, work = sys.argv[1], sys.argv[2]
site = os.path.join(work, "site")
FOLDERS, FILES_PER_FOLDER = 500, 20
os.makedirs(site, exist_ok=True)
page = "<!DOCTYPE html><html><body>" + "<p>prototype page</p>" * 100 + "</body></html>\n"
with open(os.path.join(site, "start.html"), "w") as f:
    f.write(page)
for folder in range(FOLDERS):
    path = os.path.join(site, f"pages-{folder // 50:02d}", f"screen-{folder:03d}")
    os.makedirs(path, exist_ok=True)
    for i in range(FILES_PER_FOLDER):
        with open(os.path.join(path, f"part-{i:02d}.js"), "w") as f:
            f.write(f"var part{i} = {folder};\n")

worker = subprocess.Popen([program, "--serve", site, "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, bufsize=1)
first = worker.stdout.readline()
port = int(first.rsplit(":", 1)[1])
worker.stdout.readline()
worker.stdout.readline()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024


def open_stream():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /.plorin/live-reload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return s


def read_until(sockets, text, timeout):
    """Reads every socket until each has `text` or the time is up; returns arrival times."""
    buffers = {s: b"" for s in sockets}
    arrived = {}
    deadline = time.monotonic() + timeout
    while len(arrived) < len(sockets) and time.monotonic() < deadline:
        ready, _, _ = select.select([s for s in sockets if s not in arrived], [], [], 0.05)
        for s in ready:
            data = s.recv(65536)
            buffers[s] += data
            if text in buffers[s] or not data:
                arrived[s] = time.monotonic()
    return arrived, buffers


def get_start_page_ms():
    started = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
    return (time.perf_counter() - started) * 1000


results = {}
started = time.perf_counter()
worker.stdin.write("live-reload on\n")
worker.stdin.flush()
assert worker.stdout.readline().strip() == "live reload: on"
results["setup"] = (time.perf_counter() - started) * 1000

before = [get_start_page_ms() for _ in range(200)]
streams = [open_stream() for _ in range(1000)]
read_until(streams, b"retry:", 10)
during = [get_start_page_ms() for _ in range(200)]
results["rss_streams"] = rss_mib(worker.pid)

cpu_before = cpu_seconds(worker.pid)
time.sleep(10)
results["idle_cpu"] = (cpu_seconds(worker.pid) - cpu_before) / 10 * 100

# One file written: how soon every open page hears of it.
changed = time.monotonic()
with open(os.path.join(site, "pages-03", "screen-150", "part-07.js"), "a") as f:
    f.write("// changed\n")
arrived, _ = read_until(streams, b"event: reload", 10)
delays = sorted((t - changed) * 1000 for t in arrived.values())
results["told"] = len(arrived)
results["first_ms"], results["last_ms"] = delays[0], delays[-1]

# A re-export: every one of the 10,000 files written again.
sample = streams[:20]
for s in sample:
    s.setblocking(True)
cpu_before = cpu_seconds(worker.pid)
export_started = time.monotonic()
for folder in range(FOLDERS):
    path = os.path.join(site, f"pages-{folder // 50:02d}", f"screen-{folder:03d}")
    for i in range(FILES_PER_FOLDER):
        with open(os.path.join(path, f"part-{i:02d}.js"), "w") as f:
            f.write(f"var part{i} = {folder + 1};\n")
export_ended = time.monotonic()
_, buffers = read_until(sample, b"\x01never", 3)
reloads = [b.count(b"event: reload") for b in buffers.values()]
results["export_s"] = export_ended - export_started
results["export_reloads"] = statistics.median(reloads)
results["export_cpu"] = cpu_seconds(worker.pid) - cpu_before

for s in streams:
    s.close()
worker.kill()
worker.wait()

print(f"""- setting up the watch on {FOLDERS * FILES_PER_FOLDER:,} files in {FOLDERS + 10} folders ("live-reload on" to "live reload: on"): {results['setup']:.1f} ms
- CPU while nothing changes, live reload on, 1,000 pages listening: {results['idle_cpu']:.2f} % of a core (10 s)
- one file changed: all {results['told']} listening pages told after {results['first_ms']:.0f}–{results['last_ms']:.0f} ms (the half-second quiet included)
- a re-export writing all {FOLDERS * FILES_PER_FOLDER:,} files over {results['export_s']:.1f} s: {results['export_reloads']:.0f} reload per page; the worker spent {results['export_cpu'] * 1000:.0f} ms of CPU on its notifications
- start page (8 KB, new connection each), median of 200: {statistics.median(before):.2f} ms with no page listening, {statistics.median(during):.2f} ms with 1,000 listening
- resident memory with 1,000 pages listening: {results['rss_streams']:.1f} MiB""")
