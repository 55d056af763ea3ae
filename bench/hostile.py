"""Measures how a server holds up on a hostile or clumsy network, on 127.0.0.1 only, and prints
Markdown rows. Every crowd and loop is bounded in count and time and ends by itself.

- latency of 20 normal requests (fresh connections, one after another) while 1,000 connections
  hold the server with a request header that grows by one byte every 2 s (reconnecting when the
  server drops them, as a real attacker would), and while 300 clients ask for a 200 MB file and
  never read;
- the worker's private memory idle, and once a mixed load (a small page, a 10,000-entry listing,
  a 1 MB file over 100 connections) has ended.
"""
import argparse
import re
import resource
import socket
import statistics
import subprocess
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, action="append", required=True)
p.add_argument("--name", action="append", required=True)
p.add_argument("--worker-pid", type=int, required=True)
p.add_argument("--load-seconds", type=int, default=30)
args = p.parse_args()

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def normal_latencies(port, count=20):
    samples = []
    for _ in range(count):
        started = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(b"GET /small.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        samples.append(time.perf_counter() - started)
        assert reply.startswith(b"HTTP/1.1 200"), reply[:40]
        time.sleep(0.05)
    samples.sort()
    return statistics.median(samples), samples[-1]  # of 20, the 99th percentile is the slowest


def connect(port, receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


class SlowHeaders:
    """Holds `count` connections that each send one more header byte every 2 s."""

    def __init__(self, port, count=1000):
        self.port, self.count, self.stop = port, count, threading.Event()
        self.sockets = []
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        for _ in range(self.count):
            self.sockets.append(self.opened())
        self.thread.start()
        time.sleep(3)

    def opened(self):
        try:
            s = connect(self.port)
            s.send(b"GET /small.html HTTP/1.1\r\nX-Slow: ")
            return s
        except OSError:
            return None

    def run(self):
        deadline = time.monotonic() + 120
        while not self.stop.wait(2) and time.monotonic() < deadline:
            for i, s in enumerate(self.sockets):
                try:
                    if s is None or s.send(b"a") != 1:
                        raise OSError
                except OSError:
                    if s:
                        s.close()
                    self.sockets[i] = self.opened()

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.sockets:
            if s:
                s.close()


def stalled_downloads(port, count=300):
    crowd = []
    for _ in range(count):
        s = connect(port, receive_buffer=4096)
        s.send(b"GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        crowd.append(s)
    time.sleep(3)
    return crowd


def private_kib(pid):
    """Memory written by the worker itself (its heap and stacks): smaps' Private_Dirty. Clean
    private pages are the program's own code and libraries as read from disk."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        text = f.read()
    return int(re.search(r"^Private_Dirty:\s+(\d+)", text, re.M).group(1))


idle = private_kib(args.worker_pid)
rows = {}
for name, port in zip(args.name, args.port):
    crowd = SlowHeaders(port)
    crowd.start()
    slow = normal_latencies(port)
    crowd.close()
    time.sleep(3)
    crowd = stalled_downloads(port)
    stalled = normal_latencies(port)
    for s in crowd:
        s.close()
    time.sleep(3)
    rows[name] = (slow, stalled)

worker_port = args.port[args.name.index("worker")]
lua = "/tmp/plorin-mixed.lua"
with open(lua, "w") as f:
    f.write('local paths = {"/small.html", "/list/", "/one.bin"}\nlocal i = 0\n'
            'request = function() i = i + 1 return wrk.format("GET", paths[i % 3 + 1]) end\n')
subprocess.run(["wrk", "-t1", "-c100", f"-d{args.load_seconds}s", "-s", lua, f"http://127.0.0.1:{worker_port}/"],
               capture_output=True, timeout=args.load_seconds + 60)
loaded = private_kib(args.worker_pid)
time.sleep(10)  # idle connections time out, then the worker gives memory back
after = private_kib(args.worker_pid)

print("| measure | " + " | ".join(args.name) + " |")
print("|---|" + "---|" * len(args.name))
print("| normal request with 1,000 slow-header connections held, median / p99 ms | "
      + " | ".join(f"{rows[n][0][0]*1000:.1f} / {rows[n][0][1]*1000:.1f}" for n in args.name) + " |")
print("| normal request with 300 stalled 200 MB downloads held, median / p99 ms | "
      + " | ".join(f"{rows[n][1][0]*1000:.1f} / {rows[n][1][1]*1000:.1f}" for n in args.name) + " |")
print()
print(f"Worker's private (dirty) memory: idle {idle / 1024:.1f} MiB; at the end of {args.load_seconds} s of 100 connections "
      f"mixing a small page, a 10,000-entry listing and a 1 MB file: {loaded / 1024:.1f} MiB; "
      f"10 s after the load ended: {after / 1024:.1f} MiB ({after / idle:.1f}x idle).")
print()
worst = max(max(rows["worker"][0][1], rows["worker"][1][1]), 0)
print(f"Targets: p99 under 100 ms in both crowds: {worst*1000:.1f} ms ({'met' if worst < 0.1 else 'NOT met'}); "
      f"memory after load at most 3x idle: {after / idle:.1f}x ({'met' if after <= 3 * idle else 'NOT met'}).")
