"""A worker under the loads that once mixed versions or brought it down, on 127.0.0.1 only, with
every crowd and loop bounded in count and time. Prints Markdown rows.

- 60 requests for a 31 MB script with gzip, each spelled another way (/./big.js, /././big.js, ...)
  and each socket closed at once;
- 300 clients that ask for a 40 MB script with gzip and never read;
- 200 clients that ask for a 7.9 MB page with live reload on and never read;
  for each: a normal request's latency (one every 20 ms throughout, p50 and p99), and the worker's
  memory at its highest over what it held idle;
- a file rewritten in place, again and again, while it is asked for thousands of times (a 40 KB
  page plain and compressed, a 4 MB script compressed): how many replies were one whole version,
  mixed, cut short or "try again", and whether every reply is the file's bytes once it is quiet.
"""
import argparse
import gzip
import os
import random
import resource
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--program", required=True)
p.add_argument("--seconds", type=int, default=12)
args = p.parse_args()

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def script(size):
    parts, n, i = [], 0, 0
    while n < size:
        line = f"function prototype_{i}(e) {{ return e.value * {i % 7} + '{random.random():.6f}'; }}\n"
        parts.append(line)
        n += len(line)
        i += 1
    return "".join(parts)[:size].encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Worker:
    def __init__(self, site):
        self.port = free_port()
        self.process = subprocess.Popen([args.program, "--serve", site, str(self.port)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.process.stdout.readline()
        # Its answers are read, so that a build that writes them at once is not held up here.
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        time.sleep(0.5)

    def memory_mb(self):
        try:
            with open(f"/proc/{self.process.pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        return int(line.split()[1]) / 1024
        except OSError:
            return 0.0
        return 0.0

    def stop(self):
        self.process.kill()
        self.process.wait()


def get(port, target, headers="", timeout=30):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{headers}\r\n".encode())
        reply = b""
        while chunk := s.recv(1 << 20):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def watch(worker, seconds):
    """A normal request every 20 ms and the worker's memory every 100 ms, for `seconds`."""
    latencies, memory = [], []
    end = time.time() + seconds
    def sample_memory():
        while time.time() < end:
            memory.append(worker.memory_mb())
            time.sleep(0.1)
    t = threading.Thread(target=sample_memory)
    t.start()
    while time.time() < end:
        started = time.perf_counter()
        try:
            head, _ = get(worker.port, "/small.html", timeout=30)
            ok = head.startswith("HTTP/1.1 200")
        except OSError:
            ok = False
        latencies.append(time.perf_counter() - started if ok else 30.0)
        time.sleep(0.02)
    t.join()
    latencies.sort()
    return statistics.median(latencies), latencies[int(len(latencies) * 0.99) - 1], max(memory)


def crowd(worker, requests, never_read):
    sockets = []
    for target, headers in requests:
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            s.connect(("127.0.0.1", worker.port))
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}\r\n".encode())
            if never_read:
                sockets.append(s)
            else:
                s.close()
        except OSError:
            pass
    return sockets


def loads(site):
    rows = []
    cases = [
        ("60 spellings of a 31 MB script with gzip, each closed at once", "big.js", False,
         [("/" + "./" * (i + 1) + "big.js", "Accept-Encoding: gzip\r\n") for i in range(60)], False),
        ("300 clients ask for a 40 MB script with gzip and never read", "huge.js", False,
         [("/huge.js", "Accept-Encoding: gzip\r\n")] * 300, True),
        ("200 clients ask for a 7.9 MB page with live reload on and never read", "page.html", True,
         [("/page.html", "")] * 200, True),
    ]
    for label, _, live, requests, never_read in cases:
        worker = Worker(site)
        if live:
            worker.command("live-reload on")
        time.sleep(0.5)
        idle = worker.memory_mb()
        held = crowd(worker, requests, never_read)
        median, p99, highest = watch(worker, args.seconds)
        for s in held:
            s.close()
        worker.stop()
        rows.append(f"| {label} | {median * 1000:.1f} ms | {p99 * 1000:.1f} ms | {highest - idle:.0f} MB |")
    return rows


def rewrites(site):
    rows = []
    for name, size, headers, count in [("page.js", 40000, "", 2000), ("page.js", 40000, "Accept-Encoding: gzip\r\n", 2000),
                                       ("four.js", 4 << 20, "Accept-Encoding: gzip\r\n", 300)]:
        a, b = script(size), script(size)
        with open(os.path.join(site, name), "wb") as f:
            f.write(a)
        worker = Worker(site)
        stop = [False]
        def writer():
            fd = os.open(os.path.join(site, name), os.O_WRONLY)
            i = 0
            while not stop[0] and i < 1_000_000:
                os.pwrite(fd, a if i % 2 else b, 0)  # one write of the whole file, in place
                i += 1
                if i % 50 == 0:
                    time.sleep(0.6)
            os.close(fd)
        t = threading.Thread(target=writer)
        t.start()
        whole = mixed = short = retry = 0
        end = time.time() + 60
        for _ in range(count):
            if time.time() > end:
                break
            head, body = get(worker.port, "/" + name, headers)
            if " 503 " in head.split("\r\n")[0]:
                retry += 1
                continue
            fields = dict(line.split(": ", 1) for line in head.split("\r\n")[1:] if ": " in line)
            if "Content-Length" in fields and len(body) != int(fields["Content-Length"]):
                short += 1
                continue
            if fields.get("Content-Encoding") == "gzip":
                try:
                    body = gzip.decompress(body)
                except Exception:
                    short += 1
                    continue
            if body in (a, b):
                whole += 1
            else:
                mixed += 1
        stop[0] = True
        t.join()
        time.sleep(1.2)
        with open(os.path.join(site, name), "rb") as f:
            now = f.read()
        current = True
        for asks in ("", "Accept-Encoding: gzip\r\n"):
            head, body = get(worker.port, "/" + name, asks)
            if "Content-Encoding: gzip" in head:
                body = gzip.decompress(body)
            current = current and body == now
        worker.stop()
        how = "compressed" if headers else "plain"
        rows.append(f"| {name} ({size // 1024} KB), {how}, rewritten in a loop | {whole + mixed + short + retry} | {whole} | "
                    f"{mixed} | {short} | {retry} | {'yes' if current else 'NO'} |")
    return rows


site = tempfile.mkdtemp(prefix="plorin-versions-")
try:
    with open(os.path.join(site, "small.html"), "w") as f:
        f.write("<!DOCTYPE html><html><body>" + "<p>prototype page</p>" * 100 + "</body></html>\n")
    with open(os.path.join(site, "big.js"), "wb") as f:
        f.write(script(31 << 20))
    with open(os.path.join(site, "huge.js"), "wb") as f:
        f.write(script(40 << 20))
    with open(os.path.join(site, "page.html"), "wb") as f:
        f.write(b"<!DOCTYPE html><html><body>" + script(7_900_000) + b"</body></html>\n")
    time.sleep(1)
    print("| load | normal request p50 | p99 | memory at its highest, over idle |")
    print("|---|---|---|---|")
    for row in loads(site):
        print(row)
    print()
    print("| file | replies | one whole version | mixed | cut short | 503 (try again) | every reply current once quiet |")
    print("|---|---|---|---|---|---|---|")
    for row in rewrites(site):
        print(row)
finally:
    shutil.rmtree(site, ignore_errors=True)
